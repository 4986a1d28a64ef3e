// SPDX-License-Identifier: MIT
// encrypt-pass: the library's record, from a shell. One password from
// standard input (a terminal, asked for with echo off, or all of a pipe or
// file), or, with --lines, one record for each line of standard input, in
// order, made on several threads.
#include <fcntl.h>
#include <getopt.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <encrypt_pass.hpp>
#include <exception>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "key_file.h"
#include "password_input.h"
#include "secret_buffer.h"

namespace {

using encrypt_pass::padding_mode;
using encrypt_pass_cli::read_status;
using encrypt_pass_cli::secret_buffer;

// Longer than any password a key takes (an 8192-bit key takes 1024 bytes),
// so that hostile input is refused in bounded memory.
constexpr std::size_t kMaxPassword = 65536;
// A password and its line end, CR LF.
constexpr std::size_t kMaxLine = kMaxPassword + 2;
constexpr int kMaxJobs = 1024;
// Smaller RSA keys are within reach of factoring: a warning, not a refusal,
// since the key is the server's to change.
constexpr std::size_t kWeakKeyBits = 2048;
// Standard input read at a time in --lines.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: encrypt-pass --key FILE --kvnopub JSON [--padding pkcs1|oaep|none] [--allow-empty]\n"
    "       encrypt-pass --key FILE --kvnopub JSON [--padding pkcs1|oaep|none] --lines [--jobs "
    "N]\n";

// --help: kUsage, then this.
constexpr char kHelp[] =
    "       encrypt-pass --help | --version\n"
    "Encrypts a password read from standard input with an RSA public key and prints\n"
    "its encrypted-password record, one line of JSON.\n"
    "\n"
    "  --key FILE       the server's RSA public key, PEM (\"BEGIN PUBLIC KEY\"); a key\n"
    "                   under 2048 bits is taken with a warning\n"
    "  --kvnopub JSON   the key's version, one JSON number or string, copied into the\n"
    "                   record as it is: --kvnopub 7, --kvnopub '\"2024-05\"'\n"
    "  --padding MODE   pkcs1 (the default), oaep (SHA-1), or none (a password\n"
    "                   exactly as long as the key)\n"
    "  --allow-empty    make a record of an empty password too (it is refused)\n"
    "  --lines          each line of standard input is a password, an empty one too:\n"
    "                   one record a line, in the same order\n"
    "  --jobs N         threads for --lines (default: the CPUs this process may use)\n"
    "\n"
    "The password is never an argument. From a terminal it is asked for with echo\n"
    "off, one line; otherwise it is all of standard input. One line end, LF or\n"
    "CR LF, is dropped from it, and from each line of --lines.\n"
    "Exit status: 0 every record made; 1 a failure, the reason on standard error\n"
    "(with --lines, the records of the lines before the failing one are written);\n"
    "2 a usage error.\n";

struct options {
  std::string key_file;
  std::string kvnopub;
  bool has_key = false;
  bool has_kvnopub = false;
  padding_mode padding = padding_mode::pkcs1;
  bool allow_empty = false;
  bool lines = false;
  int jobs = 0;  // 0: the CPUs this process may use
};

// A failure to make a record: its reason, for "encrypt-pass: <reason>".
struct failure {
  std::string reason;
};

void write_all(int fd, std::string_view data, const char *name) {
  while (!data.empty()) {
    const ssize_t wrote = write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw failure{std::string(name) + ": " + std::strerror(errno)};
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// |text| on standard output, and the process's end: 0, or 1 where it could
// not be written.
[[noreturn]] void print_and_exit(const std::string &text) {
  try {
    write_all(STDOUT_FILENO, text, "standard output");
  } catch (const failure &f) {
    std::fprintf(stderr, "encrypt-pass: %s\n", f.reason.c_str());
    std::exit(kExitFailure);
  }
  std::exit(0);
}

// An argument as a message shows it: control characters escaped, so that
// the message stays one line.
std::string shown(const std::string &text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

[[noreturn]] void usage_error(const std::string &reason) {
  std::fprintf(stderr, "encrypt-pass: %s\n%sTry 'encrypt-pass --help' for more information.\n",
               reason.c_str(), kUsage);
  std::exit(kExitUsage);
}

int available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return std::min(CPU_COUNT(&set), kMaxJobs);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min(n, static_cast<unsigned>(kMaxJobs)));
}

// The record holds --kvnopub as it is given, so the command takes exactly
// one JSON number or string: anything else would make a record that no JSON
// parser reads, two lines for one record, or members of its own. Nothing
// around it either, not even white space, which JSON would allow.
void check_kvnopub(const std::string &value) {
  std::string problem;
  if (value.empty()) {
    problem = "is empty";
  } else if (std::isspace(static_cast<unsigned char>(value.front())) != 0 ||
             std::isspace(static_cast<unsigned char>(value.back())) != 0) {
    problem = "has white space around it";
  } else {
    try {
      const nlohmann::json parsed = nlohmann::json::parse(value);
      if (!parsed.is_number() && !parsed.is_string()) {
        problem = parsed.is_null() ? std::string("is JSON null")
                                   : std::string("is a JSON ") + parsed.type_name();
        problem += ", not a number or a string";
      }
    } catch (const nlohmann::json::out_of_range &) {
      problem = "is a number beyond a double's range";
    } catch (const nlohmann::json::exception &) {
      problem = "is not JSON";
    }
  }
  if (problem.empty()) return;
  usage_error("--kvnopub '" + shown(value) + "' " + problem +
              ": give one JSON number or string: --kvnopub 7, --kvnopub '\"2024-05\"'");
}

// The long options that |given| ("--k", "--k=v": "--" and a name)
// abbreviates.
std::string matching_options(const struct option *options, const std::string &given) {
  const std::string name = given.substr(2, given.find('=') - 2);
  std::string matches;
  for (const struct option *o = options; o->name != nullptr; ++o) {
    if (std::string(o->name).compare(0, name.size(), name) == 0) {
      matches += std::string(matches.empty() ? "" : " ") + "'--" + o->name + "'";
    }
  }
  return matches;
}

options parse_options(int argc, char **argv) {
  enum : int { kKey = 1000, kKvnopub, kPadding, kAllowEmpty, kLines, kJobs, kHelpOption, kVersion };
  static const struct option long_options[] = {
      {"key", required_argument, nullptr, kKey},
      {"kvnopub", required_argument, nullptr, kKvnopub},
      {"padding", required_argument, nullptr, kPadding},
      {"allow-empty", no_argument, nullptr, kAllowEmpty},
      {"lines", no_argument, nullptr, kLines},
      {"jobs", required_argument, nullptr, kJobs},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  options o;
  bool jobs_given = false;
  opterr = 0;  // its messages are ours, below
  for (;;) {
    const int c = getopt_long(argc, argv, ":", long_options, nullptr);
    if (c == -1) break;
    const std::string given = argv[optind - 1];
    switch (c) {
      case kKey:
        o.key_file = optarg;
        o.has_key = true;
        break;
      case kKvnopub:
        o.kvnopub = optarg;
        check_kvnopub(o.kvnopub);
        o.has_kvnopub = true;
        break;
      case kPadding: {
        const std::string mode = optarg;
        if (mode == "pkcs1") {
          o.padding = padding_mode::pkcs1;
        } else if (mode == "oaep") {
          o.padding = padding_mode::oaep;
        } else if (mode == "none") {
          o.padding = padding_mode::none;
        } else {
          usage_error("--padding is pkcs1, oaep or none, not '" + shown(mode) + "'");
        }
        break;
      }
      case kAllowEmpty:
        o.allow_empty = true;
        break;
      case kLines:
        o.lines = true;
        break;
      case kJobs: {
        char *end = nullptr;
        errno = 0;
        const long n = std::strtol(optarg, &end, 10);
        if (std::isdigit(static_cast<unsigned char>(optarg[0])) == 0 || errno != 0 ||
            *end != '\0' || n < 1 || n > kMaxJobs) {
          usage_error("--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs) +
                      ", not '" + shown(optarg) + "'");
        }
        o.jobs = static_cast<int>(n);
        jobs_given = true;
        break;
      }
      case kHelpOption:
        print_and_exit(std::string(kUsage) + kHelp);
      case kVersion:
        print_and_exit(std::string("encrypt-pass ") + ENCRYPT_PASS_VERSION_STRING + "\n" +
                       OpenSSL_version(OPENSSL_VERSION) + "\n");
      case ':':
        usage_error("option '" + shown(given) + "' requires an argument");
      default:
        if (optopt >= kKey) {
          usage_error("option '" + shown(given) + "' takes no argument");
        } else if (optopt != 0) {
          usage_error("invalid option -- '" + shown(std::string(1, static_cast<char>(optopt))) +
                      "'");
        }
        if (given.compare(0, 2, "--") == 0) {
          const std::string matches = matching_options(long_options, given);
          if (matches.find(' ') != std::string::npos) {
            usage_error("option '" + shown(given) + "' is ambiguous; possibilities: " + matches);
          }
        }
        usage_error("unrecognized option '" + shown(given) + "'");
    }
  }
  if (optind < argc) {
    usage_error("unexpected argument '" + shown(argv[optind]) +
                "': the password is read from standard input, never from the command line");
  }
  if (!o.has_key) usage_error("--key FILE is required");
  if (!o.has_kvnopub) usage_error("--kvnopub JSON is required");
  if (jobs_given && !o.lines) usage_error("--jobs is for --lines");
  if (o.allow_empty && o.lines) {
    usage_error(
        "--allow-empty is for one password: --lines makes a record of every line, an "
        "empty one too");
  }
  if (o.lines && isatty(STDIN_FILENO)) {
    usage_error("--lines reads passwords from a pipe or a file, not from a terminal");
  }
  if (o.lines && o.jobs == 0) o.jobs = available_cpus();
  return o;
}

// OpenSSL's reasons for a failure ("error:CODE:LIBRARY:FUNCTION:REASON"
// each), the reasons alone, or |fallback| where it gave none.
std::string openssl_reasons(const encrypt_pass::error &e, const std::string &fallback) {
  std::string text;
  for (const std::string &line : e.openssl_errors()) {
    std::size_t at = 0;
    for (int colons = 0; at < line.size() && colons < 4; ++at) {
      if (line[at] == ':') ++colons;
    }
    const std::string reason = at < line.size() ? line.substr(at) : line;
    if (text.find(reason) != std::string::npos) continue;
    text += (text.empty() ? "" : "; ") + reason;
  }
  return text.empty() ? fallback : text;
}

// Refuses, before any password is read, a key that no record can be made
// with, and a version too long for the record.
void check_key(const options &o, const std::string &key) {
  // The library reads a C string: a NUL byte would end the key early.
  if (key.find('\0') != std::string::npos) {
    throw failure{encrypt_pass_cli::refused_key_reason(o.key_file, key, "")};
  }
  encrypt_pass::set_padding(padding_mode::pkcs1);
  std::size_t modulus_bytes = 0;
  try {
    modulus_bytes = encrypt_pass::public_encrypt("", key).size();
  } catch (const encrypt_pass::error &e) {
    throw failure{encrypt_pass_cli::refused_key_reason(o.key_file, key, openssl_reasons(e, ""))};
  }
  if (modulus_bytes * 8 < kWeakKeyBits) {
    std::fprintf(stderr,
                 "encrypt-pass: warning: %s: a %zu-bit key, which can be factored: its records "
                 "are not safe (use %zu bits or more)\n",
                 o.key_file.c_str(), modulus_bytes * 8, kWeakKeyBits);
  }
  try {
    encrypt_pass::generate_epwd("", key, o.kvnopub);
  } catch (const encrypt_pass::error &) {
    if (modulus_bytes > 1024) {
      throw failure{o.key_file + ": a " + std::to_string(modulus_bytes * 8) +
                    "-bit key: records take keys of at most 8192 bits"};
    }
    throw failure{"--kvnopub is too long: the record would be longer than 2047 characters"};
  }
}

// The record of |password|, or the reason there is none.
std::string make_record(std::string_view password, const std::string &key, const options &o,
                        std::string &reason) {
  if (password.find('\0') != std::string_view::npos) {
    reason = "the password holds a NUL byte";
    return {};
  }
  try {
    return encrypt_pass::generate_epwd(password, key, o.kvnopub);
  } catch (const encrypt_pass::error &e) {
    reason = "no record: " + openssl_reasons(e, "the library made none");
  } catch (const std::bad_alloc &) {
    reason = "out of memory";
  }
  return {};
}

// |length| less one line end, LF or CR LF, at its end.
std::size_t without_line_end(const char *text, std::size_t length) {
  if (length > 0 && text[length - 1] == '\n') {
    --length;
    if (length > 0 && text[length - 1] == '\r') --length;
  }
  return length;
}

const char kTooLong[] = "the password is longer than 65536 bytes";
static_assert(kMaxPassword == 65536, "kTooLong names it");

void one_record(const options &o, const std::string &key) {
  secret_buffer password(kMaxLine);
  std::size_t length = 0;
  const bool terminal = isatty(STDIN_FILENO) != 0;
  const read_status status =
      terminal ? encrypt_pass_cli::read_terminal_line(STDIN_FILENO, "Password: ", password, length)
               : encrypt_pass_cli::read_all(STDIN_FILENO, password, length);
  if (status == read_status::failed) {
    throw failure{std::string("standard input: ") + std::strerror(errno)};
  }
  if (status == read_status::ok) length = without_line_end(password.data(), length);
  if (status == read_status::too_long || length > kMaxPassword) throw failure{kTooLong};
  if (length == 0 && !o.allow_empty) {
    throw failure{"the password is empty (--allow-empty makes a record of it)"};
  }
  std::string reason;
  const std::string record = make_record(std::string_view(password.data(), length), key, o, reason);
  password.wipe(0, password.capacity());
  if (!reason.empty()) throw failure{reason};
  write_all(STDOUT_FILENO, record + "\n", "standard output");
}

// --lines reads standard input into two batches in turn: while the threads
// make the records of one, the main thread reads the next and then writes
// the records of the first and wipes its lines.
struct batch {
  batch() : input(kMaxLine + kChunk) {}
  // A chunk of input, and room for the longest line and its newline carried
  // over from the batch before.
  secret_buffer input;
  std::size_t filled = 0;  // bytes in input
  std::size_t used = 0;    // bytes of the lines taken
  std::vector<std::string_view> lines;
  bool ends = false;     // the input ends with these lines
  std::string too_long;  // the line after them is too long to take
  std::vector<std::string> records;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{0};
  std::mutex failure_lock;
  std::string reason;  // first_failed's

  // Zeroes what was read into |input| (nothing is ever written past
  // |filled|), and forgets it.
  void wipe_input() {
    input.wipe(0, filled);
    filled = used = 0;
  }

  void wipe() {
    wipe_input();
    lines.clear();
    records.clear();
  }
};

class line_reader {
 public:
  // Starts |b| with |carry|, what the batch before did not take.
  void start(batch &b, std::string_view carry) {
    b.wipe();
    if (!carry.empty()) std::memcpy(b.input.data(), carry.data(), carry.size());
    b.filled = carry.size();
  }

  // Reads into |b| what standard input has ready; with |wait|, first until
  // |b| holds a whole line, the input ends or |b| is full.
  void read_more(batch &b, bool wait) {
    for (;;) {
      if (at_end_ || b.filled == b.input.capacity()) return;
      if (!wait || std::memchr(b.input.data(), '\n', b.filled) != nullptr) {
        struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0) return;
      }
      const ssize_t got =
          read(STDIN_FILENO, b.input.data() + b.filled, b.input.capacity() - b.filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw failure{std::string("standard input: ") + std::strerror(errno)};
      if (got == 0) at_end_ = true;
      b.filled += static_cast<std::size_t>(got);
    }
  }

  // Takes the whole lines of |b|, at most |most| of them.
  void split(batch &b, std::size_t most) const {
    b.lines.clear();
    b.too_long.clear();
    std::size_t pos = 0;
    // The line from |pos| to |end|, its line end included.
    auto take = [&](std::size_t end) {
      const std::size_t length = without_line_end(b.input.data() + pos, end - pos);
      if (length > kMaxPassword) {
        b.too_long = kTooLong;
        return false;
      }
      b.lines.emplace_back(b.input.data() + pos, length);
      return true;
    };
    while (b.lines.size() < most) {
      const void *newline = std::memchr(b.input.data() + pos, '\n', b.filled - pos);
      if (newline == nullptr) {
        // The rest is an unfinished line: the last one at the end of the
        // input, one too long if it cannot fit any more.
        if (at_end_ && pos < b.filled) {
          if (take(b.filled)) pos = b.filled;
        } else if (b.filled - pos > kMaxLine - 1) {
          take(b.filled);
        }
        break;
      }
      const std::size_t end =
          static_cast<std::size_t>(static_cast<const char *>(newline) - b.input.data());
      if (!take(end + 1)) break;
      pos = end + 1;
    }
    b.used = pos;
    b.ends = at_end_ && pos == b.filled;
  }

  bool at_end() const { return at_end_; }

 private:
  bool at_end_ = false;
};

void make_records(batch &b, const std::string &key, const options &o) {
  const std::size_t n = b.lines.size();
  for (std::size_t i = b.next++; i < n && i < b.first_failed.load(); i = b.next++) {
    std::string why;
    try {
      b.records[i] = make_record(b.lines[i], key, o, why);
    } catch (const std::exception &) {
      why = "out of memory";
    }
    if (!why.empty()) {
      const std::lock_guard<std::mutex> hold(b.failure_lock);
      if (i < b.first_failed.load()) {
        b.first_failed.store(i);
        b.reason = std::move(why);
      }
    }
  }
}

// Threads that make the records of one batch at a time.
class record_pool {
 public:
  record_pool(std::size_t threads, const std::string &key, const options &o) : key_(key), o_(o) {
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error &) {
        break;  // fewer threads, the same records
      }
    }
  }
  record_pool(const record_pool &) = delete;
  record_pool &operator=(const record_pool &) = delete;
  ~record_pool() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread &thread : threads_) thread.join();
  }

  void submit(batch &b) {
    b.records.assign(b.lines.size(), std::string());
    b.next = 0;
    b.first_failed = b.lines.size();
    b.reason.clear();
    if (threads_.empty()) {
      make_records(b, key_, o_);
      return;
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      current_ = &b;
      ++generation_;
      busy_ = threads_.size();
    }
    work_.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return busy_ == 0; });
  }

 private:
  void run() {
    std::uint64_t seen = 0;
    for (;;) {
      batch *b = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock_);
        work_.wait(hold, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        b = current_;
      }
      make_records(*b, key_, o_);
      const std::lock_guard<std::mutex> hold(lock_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  const std::string &key_;
  const options &o_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  batch *current_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void write_records(const batch &b, std::size_t count, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    out += b.records[i];
    out += '\n';
  }
  write_all(STDOUT_FILENO, out, "standard output");
}

void line_records(const options &o, const std::string &key) {
  const std::size_t most = std::max<std::size_t>(4096, static_cast<std::size_t>(o.jobs) * 512);
  batch slots[2];
  // After the batches: its threads stop before the batches are wiped.
  record_pool pool(static_cast<std::size_t>(o.jobs), key, o);
  line_reader reader;
  std::string out;
  std::size_t lines_before = 0;  // lines of the batches written
  reader.start(slots[0], {});
  reader.read_more(slots[0], true);
  reader.split(slots[0], most);
  pool.submit(slots[0]);
  for (int current = 0;; current = 1 - current) {
    batch &running = slots[current];
    batch &next = slots[1 - current];
    const bool more = !running.ends && running.too_long.empty();
    // What is ready now, read while the threads work; never a wait here, so
    // that a program that writes a line and waits for its record gets it.
    if (more) {
      reader.start(next, std::string_view(running.input.data() + running.used,
                                          running.filled - running.used));
      reader.read_more(next, false);
      reader.split(next, most);
    }
    pool.wait();
    // Its passwords are done with (the unfinished line is in |next|).
    running.wipe_input();
    const std::size_t made = running.first_failed.load();
    if (made < running.lines.size() || !running.too_long.empty()) {
      write_records(running, made, out);
      const std::string why = made < running.lines.size() ? running.reason : running.too_long;
      throw failure{"line " + std::to_string(lines_before + made + 1) + ": " + why};
    }
    const bool next_ready = more && (!next.lines.empty() || next.ends || !next.too_long.empty());
    if (next_ready) pool.submit(next);
    write_records(running, made, out);
    lines_before += made;
    running.wipe();
    if (!more) return;
    if (!next_ready) {
      reader.read_more(next, true);
      reader.split(next, most);
      pool.submit(next);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // No core file and no ptrace or /proc/PID/mem for other processes of the
  // same user: the process holds passwords.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  const options o = parse_options(argc, argv);
  try {
    std::string key;
    std::string reason;
    if (!encrypt_pass_cli::read_key_file(o.key_file, key, reason)) throw failure{reason};
    check_key(o, key);
    encrypt_pass::set_padding(o.padding);
    if (o.lines) {
      line_records(o, key);
    } else {
      one_record(o, key);
    }
  } catch (const failure &f) {
    std::fprintf(stderr, "encrypt-pass: %s\n", f.reason.c_str());
    return kExitFailure;
  } catch (const std::bad_alloc &) {
    std::fputs("encrypt-pass: out of memory\n", stderr);
    return kExitFailure;
  }
  return 0;
}
