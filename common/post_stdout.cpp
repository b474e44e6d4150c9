#include "post_stdout.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "post_fail.hpp"

namespace post {

namespace {

// set once by the first failed write; read by every thread between sends
std::atomic<int> stdout_errno{0};

// glibc's stdio lock sleeps in the kernel at the first collision, and a
// futex sleep and wake cost more than writing a batch; so a writer that finds
// stdout's lock taken tries again STDOUT_TRIES times, backing off 64 to 1024
// pauses between tries (about 9,000 pauses in all, some 0.3 ms on the 15-core
// EPYC VM it was tuned on, where a pause takes about 34 ns), and only then
// sleeps. Against a plain flockfile it measured 1.3x and 1.7x faster to a
// file at 8 and 15 threads and 2.8x through a pipe at 15, the same to
// /dev/null. In a team that outnumbers the processors the holder may be off
// its processor, and a waiter that sleeps at once is faster.
constexpr int STDOUT_TRIES = 12;
constexpr unsigned STDOUT_BACKOFF_MIN = 64;  // pauses between two tries
constexpr unsigned STDOUT_BACKOFF_MAX = 1024;

// decided before the region starts and only read inside it
bool stdout_backoff = true;

void Cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the wait loop from vanishing
#endif
}

}  // namespace

void Prepare_stdout() { std::signal(SIGXFSZ, SIG_IGN); }

void Set_stdout_backoff(bool backoff) { stdout_backoff = backoff; }

void Lock_stdout() {
  unsigned backoff = STDOUT_BACKOFF_MIN;
  for (int attempt = 0; stdout_backoff && attempt < STDOUT_TRIES; ++attempt) {
    if (ftrylockfile(stdout) == 0) return;
    for (unsigned pause = 0; pause < backoff; ++pause) Cpu_relax();
    backoff = std::min(2 * backoff, STDOUT_BACKOFF_MAX);
  }
  flockfile(stdout);
}

int Write_stdout(const char* bytes, size_t length) {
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
}

void Stdout_sink(const char* bytes, size_t length) {
  Lock_stdout();  // stdout's own lock: batches of different threads never interleave
  if (!Output_failed()) {
    int error = Write_stdout(bytes, length);
    // noted before the lock goes, so that no batch is written after a failure
    if (error != 0) Note_stdout_failure(error);
  }
  funlockfile(stdout);
}

void Note_stdout_failure(int error) {
  int expected = 0;
  // relaxed: the flag carries nothing but itself; a write under stdout's lock
  // and the read after the region's end are ordered by the lock and the end
  stdout_errno.compare_exchange_strong(expected, error, std::memory_order_relaxed);
}

int Stdout_error() {
  // relaxed: a sender that sees the failure late only sends a little longer
  return stdout_errno.load(std::memory_order_relaxed);
}

int Output_failed() { return Stdout_error() != 0; }

int Finish_output() {
  int error = std::fflush(stdout) != 0 ? errno : 0;
  if (Stdout_error() != 0) error = Stdout_error();  // the first failure says most
  if (error == 0 && std::ferror(stdout)) error = EIO;
  if (error == 0) return EXIT_SUCCESS;
  Write_error({"write error: ", std::strerror(error)});
  return EXIT_FAILURE;
}

}  // namespace post
