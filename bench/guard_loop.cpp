// One guard taken over and over by every thread of a team: what a guard
// profiler adds to each acquisition, with none of the programs' own work
// around it. It times the parallel region alone, on the monotonic clock,
// after a first region has started the team, so that neither the process's
// start nor the profiler's is in the figure.
//
//   guard_loop MODE THREADS [EACH [SPIN]]
//   guard_loop calibrate NS
//
// MODE is lock (omp_set_lock), critical (the unnamed critical section) or
// test-lock (omp_test_lock, then omp_set_lock when that failed); each thread
// takes the guard EACH times (default 1,000,000), with SPIN iterations of a
// spin between (default 0); `calibrate NS` prints the iterations that take
// about NS nanoseconds here, so that every run of a comparison spins alike.
// MODE counter takes no guard: each time, three readings of the cycle
// counter (CLOCK_MONOTONIC off x86) and their two differences summed in the
// thread, what timing one acquisition's wait and hold needs at the least
// where nothing runs beside the readings (inside an acquisition they
// overlap the runtime's work). The modes timed-lock, timed-critical and
// timed-test-lock take the guard as their mode does with those readings
// around it (on arrival, once had, before the release; a test that
// succeeds needs no second), as a profiler in the program itself would,
// with no call into a library: the floor of each loop's ratio.
// Prints one line: the mode, the team, "seconds=" the region's time, the
// nanoseconds per acquisition, the failed tests and "handoffs=", the share
// of acquisitions that followed another thread's (0 to 1); the counter and
// timed modes a second, the ticks summed an acquisition. Exits 1 when the team
// is not the size asked or the guard let two threads in at once.
#include <omp.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cycle_counter.hpp"

namespace {

enum mode_e { MODE_LOCK, MODE_CRITICAL, MODE_TEST_LOCK, MODE_COUNTER };

struct loop_s {
  mode_e mode;
  int threads;
  int64_t each;
  int64_t spin;
  omp_lock_t lock;
  int64_t inside;        // acquisitions counted under the guard, by whoever holds it
  int last_holder;       // the thread that held the guard last, -1: none; written under it
  int64_t handoffs;      // acquisitions after another thread's, summed after the region
  int64_t failed_tests;  // summed after the region
  bool timed;            // the counter read around each acquisition, its differences summed
  int64_t counted;       // the counter mode's turns, summed after the region
  uint64_t ticks;        // the timed modes' differences, summed after the region
  int team;              // the team's size, as the region saw it
};

double Now_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Work that cannot be folded or skipped: a chain of dependent multiplies,
// each step made opaque to the optimiser.
uint64_t Spin(uint64_t state, int64_t iterations) {
  for (int64_t i = 0; i < iterations; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    asm volatile("" : "+r"(state));
  }
  return state;
}

// Iterations of Spin that take about `ns`, from the fastest of a few timings
// on the thread's own processor time, which a busy machine's preemptions
// leave out.
int64_t Calibrate(double ns) {
  constexpr int64_t PROBE = 20000000;
  double best = 0;
  for (int attempt = 0; attempt < 7; ++attempt) {
    double start = Now_seconds(CLOCK_THREAD_CPUTIME_ID);
    Spin(attempt, PROBE);
    double took = Now_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    if (attempt == 0 || took < best) best = took;
  }
  int64_t iterations = static_cast<int64_t>(ns * 1e-9 * PROBE / best + 0.5);
  return iterations > 0 ? iterations : 1;
}

// A reading of the counter where the loop times its acquisitions, else nothing.
template <bool TIMED>
uint64_t Stamp() {
  if constexpr (TIMED) return Read_counter();
  return 0;
}

// Under the guard: 1 when another thread held it last (none before the
// first), which tells how often the guard passed between threads, each time
// with the lines it and its data sit on.
int Take_over(loop_s* loop_p, int me) {
  // guarded by the loop's guard, as the caller says
  int other = loop_p->last_holder >= 0 && loop_p->last_holder != me;
  loop_p->last_holder = me;
  return other;
}

template <bool TIMED>
void Take_guards(loop_s* loop_p) {
  int me = omp_get_thread_num();
  uint64_t state = static_cast<uint64_t>(me) + 1;
  int64_t failed = 0;
  int64_t handoffs = 0;
  int64_t counted = 0;
  uint64_t waited = 0, held = 0;
  for (int64_t i = 0; i < loop_p->each; ++i) {
    // as a profiler reads the counter: on arrival, once the guard is had,
    // and just before it is given back
    uint64_t arrived = Stamp<TIMED>();
    uint64_t had = 0, released = 0;
    switch (loop_p->mode) {
      case MODE_COUNTER:
        had = Stamp<TIMED>();
        released = Stamp<TIMED>();
        ++counted;
        break;
      case MODE_LOCK:
        omp_set_lock(&loop_p->lock);
        had = Stamp<TIMED>();
        ++loop_p->inside;  // guarded by loop_p->lock
        handoffs += Take_over(loop_p, me);
        released = Stamp<TIMED>();
        omp_unset_lock(&loop_p->lock);
        break;
      case MODE_TEST_LOCK:
        had = arrived;  // a test that succeeds waited for nothing: one reading fewer
        if (!omp_test_lock(&loop_p->lock)) {
          ++failed;
          omp_set_lock(&loop_p->lock);
          had = Stamp<TIMED>();
        }
        ++loop_p->inside;  // guarded by loop_p->lock
        handoffs += Take_over(loop_p, me);
        released = Stamp<TIMED>();
        omp_unset_lock(&loop_p->lock);
        break;
      case MODE_CRITICAL:
#pragma omp critical
        {
          had = Stamp<TIMED>();
          ++loop_p->inside;  // guarded by the unnamed critical section
          handoffs += Take_over(loop_p, me);
          released = Stamp<TIMED>();
        }
        break;
    }
    if constexpr (TIMED) {
      waited += had - arrived;
      held += released - had;
    }
    if (loop_p->spin > 0) state = Spin(state, loop_p->spin);
  }
  // atomics, not a guard, so that the profile counts the loop's acquisitions alone
#pragma omp atomic
  loop_p->failed_tests += failed;
#pragma omp atomic
  loop_p->handoffs += handoffs;
#pragma omp atomic
  loop_p->counted += counted;
#pragma omp atomic
  loop_p->ticks += waited + held;
}

// The seconds the timed region took.
double Run(loop_s* loop_p) {
  // the team is started here, outside the timed region
#pragma omp parallel num_threads(loop_p->threads)
  {
#pragma omp single
    loop_p->team = omp_get_num_threads();
  }
  if (loop_p->team != loop_p->threads) return -1;
  double start = Now_seconds(CLOCK_MONOTONIC);
#pragma omp parallel num_threads(loop_p->threads)
  {
    if (loop_p->timed)
      Take_guards<true>(loop_p);
    else
      Take_guards<false>(loop_p);
  }
  return Now_seconds(CLOCK_MONOTONIC) - start;
}

bool Parse_count(const char* text, int64_t low, int64_t* value_p) {
  char* end_p = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end_p, 10);
  if (errno != 0 || end_p == text || *end_p != '\0' || value < low) return false;
  *value_p = value;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: guard_loop [timed-]lock|critical|test-lock THREADS [EACH [SPIN]]\n"
               "       guard_loop counter THREADS [EACH [SPIN]]\n"
               "       guard_loop calibrate NS\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 3 && std::strcmp(argv[1], "calibrate") == 0) {
    int64_t ns = 0;
    if (!Parse_count(argv[2], 1, &ns)) return Usage();
    std::printf("%" PRId64 "\n", Calibrate(static_cast<double>(ns)));
    return 0;
  }
  if (argc < 3 || argc > 5) return Usage();
  loop_s loop{};
  loop.last_holder = -1;
  const char* mode = argv[1];
  if (std::strncmp(mode, "timed-", 6) == 0) {
    loop.timed = true;
    mode += 6;
  }
  if (std::strcmp(mode, "lock") == 0) {
    loop.mode = MODE_LOCK;
  } else if (std::strcmp(mode, "critical") == 0) {
    loop.mode = MODE_CRITICAL;
  } else if (std::strcmp(mode, "test-lock") == 0) {
    loop.mode = MODE_TEST_LOCK;
  } else if (std::strcmp(mode, "counter") == 0 && !loop.timed) {
    loop.mode = MODE_COUNTER;
    loop.timed = true;
  } else {
    return Usage();
  }
  int64_t threads = 0;
  loop.each = 1000000;
  if (!Parse_count(argv[2], 1, &threads) || threads > 100000 ||
      (argc > 3 && !Parse_count(argv[3], 1, &loop.each)) ||
      (argc > 4 && !Parse_count(argv[4], 0, &loop.spin)))
    return Usage();
  loop.threads = static_cast<int>(threads);

  omp_set_dynamic(0);
  omp_init_lock(&loop.lock);
  double seconds = Run(&loop);
  omp_destroy_lock(&loop.lock);
  if (seconds < 0) {
    std::fprintf(stderr, "guard_loop: the team has %d threads, not %d\n", loop.team, loop.threads);
    return 1;
  }
  int64_t expected = loop.each * loop.threads;
  if (loop.mode == MODE_COUNTER) loop.inside = loop.counted;
  if (loop.inside != expected) {
    std::fprintf(stderr, "guard_loop: %" PRId64 " acquisitions counted under the guard, not %" PRId64 "\n",
                 loop.inside, expected);
    return 1;
  }
  std::printf("%s threads=%d each=%" PRId64 " spin=%" PRId64 " seconds=%.9f ns_per_acquisition=%.2f"
              " failed_tests=%" PRId64 " handoffs=%.4f\n",
              argv[1], loop.threads, loop.each, loop.spin, seconds,
              seconds * 1e9 / static_cast<double>(expected), loop.failed_tests,
              static_cast<double>(loop.handoffs) / static_cast<double>(expected));
  // the sums are printed so that no compiler drops the readings behind them
  if (loop.timed)
    std::printf("%s ticks_per_acquisition=%.2f\n",
                argv[1], static_cast<double>(loop.ticks) / static_cast<double>(expected));
  return 0;
}
