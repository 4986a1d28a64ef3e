// SPDX-License-Identifier: MIT
#include "line_records.h"

#include <malloc.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_output.h"
#include "secret_buffer.h"

namespace encrypt_pass_cli {

namespace {

// Standard input read at a time.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// A record thread's stack: OpenSSL's RSA keeps its numbers on the heap, and
// the default (the stack limit, 8 MiB) would be reserved for each thread.
constexpr std::size_t kThreadStack = std::size_t{512} << 10;
// What a thread must find free before it is started, for its OpenSSL state
// (a few KiB) with room to spare.
constexpr std::size_t kThreadRoom = std::size_t{64} << 10;

// Standard input is read into two batches in turn: while the threads make
// the records of one, the main thread reads the next and then writes the
// records of the first and wipes its lines.
struct batch {
  explicit batch(std::size_t most) : input(kMaxLine + kChunk) {
    // Allocated once, so that running out of memory is only ever a line's.
    lines.reserve(most);
    records.reserve(most);
  }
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
  // |too_long|: the reason for a line longer than a password may be.
  explicit line_reader(std::string too_long) : too_long_(std::move(too_long)) {}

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
        b.too_long = too_long_;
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

 private:
  bool at_end_ = false;
  std::string too_long_;
};

void make_records(batch &b, const record_maker &maker) {
  const std::size_t n = b.lines.size();
  for (std::size_t i = b.next++; i < n && i < b.first_failed.load(); i = b.next++) {
    std::string why;
    try {
      b.records[i] = maker.make(b.lines[i], why);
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

// Where the process's address space is limited (ulimit -v), every thread
// allocates from the main thread's arena: an arena of a thread's own
// reserves 64 MiB of address space, and where that reservation fails glibc
// tries it again at each allocation and maps each one apart, which runs the
// space out over a run. So --jobs 8 needs what --jobs 1 needs and the
// threads' stacks. Unlimited, each thread keeps an arena of its own, which
// is twice as fast on 8 threads.
void fit_address_space() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    mallopt(M_ARENA_MAX, 1);
  }
}

// Threads that make the records of one batch at a time.
class record_pool {
 public:
  record_pool(std::size_t threads, const record_maker &maker) : maker_(maker) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;  // no threads: the same records
    pthread_attr_setstacksize(&attr, kThreadStack);
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      pthread_t thread;
      if (pthread_create(&thread, &attr, &record_pool::start, this) != 0) break;
      // One thread at a time, each with its OpenSSL state before the next;
      // one that found no room for it has ended: fewer threads, the same
      // records.
      bool started = false;
      {
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [&] { return starting_ != kWaiting; });
        started = starting_ == kStarted;
        starting_ = kWaiting;
      }
      if (!started) {
        pthread_join(thread, nullptr);
        break;
      }
      threads_.push_back(thread);
    }
    pthread_attr_destroy(&attr);
  }
  record_pool(const record_pool &) = delete;
  record_pool &operator=(const record_pool &) = delete;
  ~record_pool() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    work_.notify_all();
    for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
  }

  void submit(batch &b) {
    b.records.assign(b.lines.size(), std::string());
    b.next = 0;
    b.first_failed = b.lines.size();
    b.reason.clear();
    if (threads_.empty()) {
      make_records(b, maker_);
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
  static void *start(void *pool) {
    auto *self = static_cast<record_pool *>(pool);
    // OpenSSL's error state for this thread, made now, where there is room
    // for it, or the thread ends: OpenSSL 3.6 and 4.0 make it at a thread's
    // first error, and where that first error is a failed allocation,
    // making the state fails too and reports that failure, without end,
    // until the stack overflows. (Its stack is mapped by now: the room is
    // what is left after it.) This narrows that to what the room does not
    // foresee; the rest is OpenSSL's to mend.
    void *room = std::malloc(kThreadRoom);
    const bool fits = room != nullptr;
    std::free(room);
    if (fits) ERR_clear_error();
    {
      const std::lock_guard<std::mutex> hold(self->lock_);
      self->starting_ = fits ? kStarted : kNoRoom;
    }
    self->done_.notify_one();
    if (fits) self->run();
    return nullptr;
  }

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
      make_records(*b, maker_);
      const std::lock_guard<std::mutex> hold(lock_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  const record_maker &maker_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  batch *current_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t busy_ = 0;
  // The thread being started: waiting for it, started, or ended for want
  // of room.
  enum { kWaiting, kStarted, kNoRoom } starting_ = kWaiting;
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
};

std::string records_written(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " record" : " records") +
         " written, none from line " + std::to_string(count + 1) + " on";
}

void write_records(const batch &b, std::size_t count, record_output &out) {
  try {
    for (std::size_t i = 0; i < count; ++i) out.add(b.records[i]);
    out.flush();
  } catch (const output_failure &f) {
    throw failure{"standard output: " + f.error + ": " + records_written(f.records)};
  }
}

void run(const record_maker &maker, int jobs, record_output &out) {
  const std::size_t most = std::max<std::size_t>(4096, static_cast<std::size_t>(jobs) * 512);
  batch first(most);
  batch second(most);
  batch *slots[2] = {&first, &second};
  // After the batches: its threads stop before the batches are wiped.
  record_pool pool(static_cast<std::size_t>(jobs), maker);
  line_reader reader(maker.too_long());
  std::size_t lines_before = 0;  // lines of the batches written
  reader.start(first, {});
  reader.read_more(first, true);
  reader.split(first, most);
  pool.submit(first);
  for (int current = 0;; current = 1 - current) {
    batch &running = *slots[current];
    batch &next = *slots[1 - current];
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
      std::string why = made < running.lines.size() ? running.reason : running.too_long;
      if (why == "out of memory" && jobs > 1) why += " (fewer --jobs need less)";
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

void line_records(const record_maker &maker, int jobs) {
  fit_address_space();
  record_output out(STDOUT_FILENO);
  try {
    run(maker, jobs, out);
  } catch (const std::bad_alloc &) {
    // Before the first line: the batches themselves.
    throw failure{"out of memory" + std::string(jobs > 1 ? " (fewer --jobs need less)" : "") +
                  ": " + records_written(out.written())};
  }
}

}  // namespace encrypt_pass_cli
