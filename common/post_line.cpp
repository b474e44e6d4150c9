#include "post_line.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace post {

namespace {

// set once by the first failed write; read by the driver after the region
std::atomic<int> stdout_errno{0};

// glibc's stdio lock sleeps in the kernel at the first collision, and a futex
// sleep and wake cost many lines' worth of time; so a writer that finds
// stdout's lock taken backs off and tries again a few times before it sleeps.
// Tuned on a 15-core EPYC VM, where one pause takes about 34 ns: a retry
// sooner than a few microseconds only adds traffic on the lock's cache line.
constexpr int STDOUT_TRIES = 12;
constexpr unsigned STDOUT_BACKOFF_MIN = 64;    // pauses between two tries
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

char* Append(char* at_p, const char* text) {
  size_t length = std::strlen(text);
  std::memcpy(at_p, text, length);
  return at_p + length;
}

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

void Stdout_sink(const char* line, size_t length) {
  Lock_stdout();  // stdout's own lock: each line comes out whole among the others
  // the one print of the line; stdout's lock is recursive, so it takes it again
  bool whole = std::fwrite(line, 1, length, stdout) == length;
  int error = whole ? 0 : (errno != 0 ? errno : EIO);
  funlockfile(stdout);
  if (!whole) {
    int expected = 0;
    // relaxed: only the first error is kept; the region's end orders the read
    stdout_errno.compare_exchange_strong(expected, error, std::memory_order_relaxed);
  }
}

int Stdout_error() { return stdout_errno.load(std::memory_order_relaxed); }

void Emit_line(int32_t receiver, int32_t mesg, int32_t src) {
#if defined(POST_PRINTF_LINES)
  // the plain design, kept for the benchmarks to measure against
  std::printf("Thread %d > received %d from %d\n", receiver, mesg, src);
#else
  char line[LINE_CAPACITY];
  size_t length = Format_line(line, receiver, mesg, src);
  line_sink(line, length);
#endif
}

}  // namespace post
