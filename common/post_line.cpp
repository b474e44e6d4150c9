#include "post_line.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace post {

namespace {

// set once by the first failed write; read by every thread between sends
std::atomic<int> stdout_errno{0};

#if defined(POST_PER_LINE)
// the earlier design, kept for the benchmarks: one stdio call per line
constexpr bool EVERY_LINE_ALONE = true;
#else
constexpr bool EVERY_LINE_ALONE = false;
#endif

// decided before the region starts and only read inside it
bool lines_at_once = EVERY_LINE_ALONE;

// glibc's stdio lock sleeps in the kernel at the first collision, and a futex
// sleep and wake cost many lines' worth of time; so a writer that finds
// stdout's lock taken backs off and tries again a few times before it sleeps.
// Tuned on a 15-core EPYC VM, where one pause takes about 34 ns: a retry
// sooner than a few microseconds only adds traffic on the lock's cache line.
constexpr int STDOUT_TRIES = 12;
constexpr unsigned STDOUT_BACKOFF_MIN = 64;  // pauses between two tries
constexpr unsigned STDOUT_BACKOFF_MAX = 1024;

void Cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the wait loop from vanishing
#endif
}

void Lock_stdout() {
  unsigned backoff = STDOUT_BACKOFF_MIN;
  for (int attempt = 0; attempt < STDOUT_TRIES; ++attempt) {
    if (ftrylockfile(stdout) == 0) return;
    for (unsigned pause = 0; pause < backoff; ++pause) Cpu_relax();
    backoff = std::min(2 * backoff, STDOUT_BACKOFF_MAX);
  }
  flockfile(stdout);
}

void Keep_error(int error) {
  int expected = 0;
  // relaxed: the flag carries nothing but itself; the region's end orders the last read
  stdout_errno.compare_exchange_strong(expected, error, std::memory_order_relaxed);
}

char* Append(char* at_p, const char* text) {
  size_t length = std::strlen(text);
  std::memcpy(at_p, text, length);
  return at_p + length;
}

// 0 when every byte went out, else the errno that stopped it; the caller
// holds stdout's lock.
int Write_stdout(const char* bytes, size_t length) {
#if defined(POST_PER_LINE)
  // stdio, as the earlier design wrote; stdout's lock is recursive, so it takes it again
  if (std::fwrite(bytes, 1, length, stdout) == length) return 0;
  return errno != 0 ? errno : EIO;
#else
  while (length > 0) {
    ssize_t wrote = write(STDOUT_FILENO, bytes, length);
    if (wrote > 0) {
      bytes += wrote;  // a short write: the rest goes next
      length -= static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // a stdout left non-blocking by its parent: wait for room, lose nothing
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
    } else {
      return wrote < 0 ? errno : EIO;
    }
  }
  return 0;
#endif
}

#if !defined(POST_PRINTF_LINES)
// zero-initialised in every thread; emptied before the thread's work ends
thread_local line_batch_s my_batch;
#endif

}  // namespace

line_sink_f line_sink = Stdout_sink;

size_t Format_line(char* line, int32_t receiver, int32_t mesg, int32_t src) {
  char* const end_p = line + LINE_CAPACITY;
  char* at_p = Append(line, "Thread ");
  at_p = std::to_chars(at_p, end_p, receiver).ptr;
  at_p = Append(at_p, " > received ");
  at_p = std::to_chars(at_p, end_p, mesg).ptr;
  at_p = Append(at_p, " from ");
  at_p = std::to_chars(at_p, end_p, src).ptr;
  *at_p++ = '\n';
  return static_cast<size_t>(at_p - line);
}

void Prepare_output() { lines_at_once = EVERY_LINE_ALONE || isatty(STDOUT_FILENO) == 1; }

void Set_lines_at_once(bool at_once) { lines_at_once = at_once; }

void Stdout_sink(const char* bytes, size_t length) {
  Lock_stdout();  // stdout's own lock: batches of different threads never interleave
  int error = Output_failed() ? 0 : Write_stdout(bytes, length);
  funlockfile(stdout);
  if (error != 0) Keep_error(error);
}

int Stdout_error() {
  // relaxed: a thread that sees the failure late only sends a little longer
  return stdout_errno.load(std::memory_order_relaxed);
}

int Output_failed() { return Stdout_error() != 0; }

#if defined(POST_PRINTF_LINES)
void Emit_line(int32_t receiver, int32_t mesg, int32_t src) {
  // the plain design, kept for the benchmarks to measure against
  std::printf("Thread %d > received %d from %d\n", receiver, mesg, src);
}

void Flush_lines() {}
#else
void Emit_line(int32_t receiver, int32_t mesg, int32_t src) {
  line_batch_s* batch_p = &my_batch;
  size_t room = BATCH_CAPACITY - batch_p->used;
  if (room >= LINE_CAPACITY) {
    batch_p->used += Format_line(batch_p->bytes + batch_p->used, receiver, mesg, src);
  } else {
    char line[LINE_CAPACITY];
    size_t length = Format_line(line, receiver, mesg, src);
    if (length > room) Flush_lines();
    std::memcpy(batch_p->bytes + batch_p->used, line, length);
    batch_p->used += length;
  }
  if (lines_at_once) Flush_lines();
}

void Flush_lines() {
  line_batch_s* batch_p = &my_batch;
  if (batch_p->used == 0) return;
  line_sink(batch_p->bytes, batch_p->used);
  batch_p->used = 0;
}
#endif

}  // namespace post
