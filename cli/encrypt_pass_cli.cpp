// SPDX-License-Identifier: MIT
// encrypt-pass: the library's record, from a shell. One password from
// standard input (a terminal, asked for with echo off, or all of a pipe or
// file), or, with --lines, one record for each line of standard input, in
// order, made on several threads.
#include <getopt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <encrypt_pass.hpp>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "key_file.h"
#include "kvnopub.h"
#include "line_records.h"
#include "messages.h"
#include "password_input.h"
#include "record_output.h"
#include "records.h"
#include "secret_buffer.h"

namespace {

using encrypt_pass::padding_mode;
using encrypt_pass_cli::failure;
using encrypt_pass_cli::kMaxLine;
using encrypt_pass_cli::kMaxPassword;
using encrypt_pass_cli::read_status;
using encrypt_pass_cli::record_maker;
using encrypt_pass_cli::secret_buffer;
using encrypt_pass_cli::shown;

constexpr int kMaxJobs = 1024;
// Smaller RSA keys are within reach of factoring: a warning, not a refusal,
// since the key is the server's to change.
constexpr int kWeakKeyBits = 2048;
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
    "  --allow-empty    make a record of an empty password too (without it, one is\n"
    "                   refused)\n"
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
    encrypt_pass_cli::print_message(f.reason);
    std::exit(kExitFailure);
  }
  std::exit(0);
}

[[noreturn]] void usage_error(const std::string &reason) {
  encrypt_pass_cli::print_message(reason);
  std::fprintf(stderr, "%sTry 'encrypt-pass --help' for more information.\n", kUsage);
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

// |value| between single quotes for a message, shown.
std::string quoted(const std::string &value) { return "'" + shown(value) + "'"; }

// The record holds --kvnopub as it is given, so the command takes exactly
// one JSON number or string, nothing around it: anything else would make a
// record that no JSON parser reads, two lines for one record, or members of
// its own.
void check_kvnopub(const std::string &value) {
  const std::string problem = encrypt_pass_cli::kvnopub_problem(value);
  if (problem.empty()) return;
  usage_error("--kvnopub " + quoted(value) + " " + problem +
              ": give one JSON number or string: --kvnopub 7, --kvnopub '\"2024-05\"'");
}

// |given| ("--name=value") as a message shows it: the value left out, since
// it may be a password (--password=...).
std::string without_value(const std::string &given) {
  const std::size_t equals = given.find('=');
  return shown(equals == std::string::npos ? given : given.substr(0, equals) + "=...");
}

// The edits (insertions, deletions, substitutions) from |a| to |b|.
std::size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "; did you mean '--padding'?" where |given| is a misspelling of an
// option (two edits at most), else "": the only way a message names an
// unknown option, which may be a password typed as one (--hunter2).
std::string suggestion(const struct option *options, const std::string &given) {
  const std::string name = given.substr(2, given.find('=') - 2);
  if (name.compare(0, 4, "pass") == 0) {
    return "; the password is read from standard input, never from the command line";
  }
  for (const struct option *o = options; o->name != nullptr; ++o) {
    if (edit_distance(name, o->name) <= 2)
      return std::string("; did you mean '--") + o->name + "'?";
  }
  return "";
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
  bool help = false;
  bool version = false;
  bool seen[kVersion - kKey + 1] = {};
  opterr = 0;  // its messages are ours, below
  for (;;) {
    const int c = getopt_long(argc, argv, ":", long_options, nullptr);
    if (c == -1) break;
    const std::string given = argv[optind - 1];
    if (c >= kKey && c <= kVersion) {
      // Given twice, one of the two would be dropped without a word.
      if (seen[c - kKey]) {
        usage_error("--" + std::string(long_options[c - kKey].name) + " is given twice");
      }
      seen[c - kKey] = true;
    }
    switch (c) {
      case kKey:
        o.key_file = optarg;
        if (o.key_file.empty()) usage_error("--key '': the file name is empty");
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
          usage_error("--padding is pkcs1, oaep or none, not " + quoted(mode));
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
                      ", not " + quoted(optarg));
        }
        o.jobs = static_cast<int>(n);
        jobs_given = true;
        break;
      }
      case kHelpOption:
        help = true;
        break;
      case kVersion:
        version = true;
        break;
      case ':':
        usage_error("option '" + shown(given) + "' requires an argument");
      default:
        if (optopt >= kKey) {
          usage_error("option '" + without_value(given) + "' takes no argument");
        } else if (optopt != 0 || given.compare(0, 2, "--") != 0) {
          usage_error(
              "a short option (not shown, in case it is the password): the options are long "
              "ones, such as --key");
        }
        if (given.compare(0, 2, "--") == 0) {
          const std::string matches = matching_options(long_options, given);
          if (matches.find(' ') != std::string::npos) {
            usage_error("option '" + without_value(given) +
                        "' is ambiguous; possibilities: " + matches);
          }
        }
        usage_error("an unrecognized option (not shown, in case it is the password)" +
                    suggestion(long_options, given));
    }
  }
  if (optind < argc) {
    // Not shown: it may be the password, which a log of this message would
    // keep.
    usage_error(
        "an argument that is not an option (not shown, in case it is the password): "
        "the password is read from standard input, never from the command line");
  }
  // After the checks above: a stray argument or an option given twice is
  // refused with them too.
  if (help && version) usage_error("--help and --version: one at a time");
  if ((help || version) && optind > 2) {
    usage_error(std::string(help ? "--help" : "--version") + " stands alone");
  }
  if (help) print_and_exit(std::string(kUsage) + kHelp);
  if (version) {
    print_and_exit(std::string("encrypt-pass ") + ENCRYPT_PASS_VERSION_STRING + "\n" +
                   OpenSSL_version(OPENSSL_VERSION) + "\n");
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

// ": " and what OpenSSL's error queue says, its reasons alone, or "" where
// it says nothing; the queue emptied.
std::string queued_reasons() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    const char *reason = ERR_reason_error_string(code);
    const std::string one = reason != nullptr ? reason : "error " + std::to_string(code);
    if (text.find(one) == std::string::npos) text += (text.empty() ? "" : "; ") + one;
  }
  return text.empty() ? text : ": " + text;
}

// OpenSSL's configuration (OPENSSL_CONF, where it is set), for a message
// about OpenSSL itself.
std::string openssl_configuration() {
  const char *conf = std::getenv("OPENSSL_CONF");
  return conf != nullptr ? " (OPENSSL_CONF=" + shown(conf) + ")"
                         : std::string(" (its configuration file: openssl version -d)");
}

// The key's records, or the reason there can be none, before any password is
// read: a file that is not one public key, a key the library does not take,
// a version too long for the record.
record_maker checked_key(const options &o, std::string key) {
  namespace cli = encrypt_pass_cli;
  // First what the file holds: a private key, DER among its PEM text too.
  std::string problem = cli::key_file_problem(o.key_file, key);
  if (!problem.empty()) throw failure{problem};
  // The library reads a C string: a NUL byte would end the key early.
  if (key.find('\0') != std::string::npos) {
    throw failure{cli::refused_key_reason(o.key_file, key, "")};
  }
  const int bits = cli::rsa_key_bits(key);
  encrypt_pass::set_padding(o.padding);
  std::size_t modulus_bytes = 0;
  try {
    // The one password that every padding takes: none takes the key's size
    // in zero bytes, the others nothing.
    modulus_bytes = static_cast<std::size_t>((bits + 7) / 8);
    const std::string probe(o.padding == padding_mode::none ? modulus_bytes : 0, '\0');
    modulus_bytes = encrypt_pass::public_encrypt(probe, key).size();
  } catch (const encrypt_pass::error &e) {
    unsigned char byte;
    if (bits > 0 && RAND_bytes(&byte, 1) != 1) {
      // The key is one: OpenSSL is what fails, its random source.
      throw failure{"OpenSSL has no random numbers for the padding" + openssl_configuration() +
                    queued_reasons()};
    }
    throw failure{cli::refused_key_reason(o.key_file, key, cli::openssl_reasons(e, ""))};
  }
  if (bits < kWeakKeyBits) {
    cli::print_message("warning: " + shown(o.key_file) + ": " + cli::a_bits_key(bits) +
                       ", under 2048 bits, within reach of factoring: others may decrypt its "
                       "records (use " +
                       std::to_string(kWeakKeyBits) + " bits or more)");
  }
  if (modulus_bytes > 1024) {
    throw failure{shown(o.key_file) + ": " + cli::a_bits_key(bits) +
                  ": records take keys of at most 8192 bits"};
  }
  // The record: 58 characters, both lengths and both texts.
  const std::size_t base64_size = (modulus_bytes + 2) / 3 * 4;
  const std::size_t length = 58 + std::to_string(base64_size).size() +
                             std::to_string(modulus_bytes).size() + base64_size + o.kvnopub.size();
  if (length > 2047) {
    throw failure{"--kvnopub is too long: the record would be " + std::to_string(length) +
                  " bytes, and a record is at most 2047"};
  }
  return record_maker(std::move(key), o.kvnopub, o.padding, modulus_bytes, bits);
}

void one_record(const options &o, const record_maker &maker) {
  secret_buffer password(kMaxLine);
  std::size_t length = 0;
  const bool terminal = isatty(STDIN_FILENO) != 0;
  const read_status status =
      terminal ? encrypt_pass_cli::read_terminal_line(STDIN_FILENO, "Password: ", password, length)
               : encrypt_pass_cli::read_all(STDIN_FILENO, password, length);
  if (status == read_status::not_foreground) {
    throw failure{
        "standard input: the terminal belongs to another job: run encrypt-pass in the "
        "foreground (it was started in the background with SIGTTIN ignored, so it cannot wait "
        "for its turn)"};
  }
  if (status == read_status::hung_up) {
    throw failure{"standard input: the terminal hung up before the password was entered"};
  }
  if (status == read_status::failed) {
    throw failure{std::string("standard input: ") + std::strerror(errno)};
  }
  if (status == read_status::ok) {
    length = encrypt_pass_cli::without_line_end(password.data(), length);
  }
  if (status == read_status::too_long || length > kMaxPassword) {
    throw failure{maker.too_long()};
  }
  if (length == 0 && !o.allow_empty) {
    throw failure{"the password is empty (--allow-empty makes a record of it)"};
  }
  std::string reason;
  const std::string record = maker.make(std::string_view(password.data(), length), reason);
  password.wipe(0, password.capacity());
  if (!reason.empty()) throw failure{reason};
  encrypt_pass_cli::record_output out(STDOUT_FILENO);
  try {
    out.add(record);
    out.flush();
  } catch (const encrypt_pass_cli::output_failure &f) {
    throw failure{"standard output: " + f.error};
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
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
      throw failure{"OpenSSL cannot start" + openssl_configuration() + queued_reasons()};
    }
    std::string key;
    std::string reason;
    if (!encrypt_pass_cli::read_key_file(o.key_file, key, reason)) throw failure{reason};
    const record_maker maker = checked_key(o, std::move(key));
    if (o.lines) {
      encrypt_pass_cli::line_records(maker, o.jobs);
    } else {
      one_record(o, maker);
    }
  } catch (const failure &f) {
    encrypt_pass_cli::print_message(f.reason);
    return kExitFailure;
  } catch (const std::bad_alloc &) {
    encrypt_pass_cli::print_message("out of memory");
    return kExitFailure;
  }
  return 0;
}
