// The floor of a profiler that times every acquisition, as a preload: the
// simple lock's entry points and the unnamed critical section's of libgomp
// and libomp, each timed with three readings of the cycle counter (on
// arrival, once had, as the release begins) and the wait and hold summed in
// the thread after the release, no more. A lock is tried first, as the
// guard profiler tries it: a try that succeeds waited for nothing (one
// reading fewer), and a set just after the thread's failed test of the same
// lock is not tried again. A loop run under it, beside the same loop plain
// and under postprof, shows how much of the profiler's cost timing alone
// would take. It reads the cycle counter wherever there is one, where
// postprof reads CLOCK_MONOTONIC when the counter's rate is not constant:
// on such a machine it is not postprof's floor. It exports libomp's entry
// points on libgomp too, which only a program that looks them up would see.
//
//   LD_PRELOAD=libpostprof_floor.so PROGRAM ...
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "cycle_counter.hpp"

#define FLOOR_EXPORT [[gnu::visibility("default")]]

namespace {

struct sums_s {
  uint64_t waited;
  uint64_t held;
  // the reading once the guard was had: a nested guard's hold is timed from the inner one
  uint64_t had;
  void* failed_p;  // the lock of the thread's failed test, when that was its last attempt
};

// initial-exec and constinit: a plain load from the thread pointer, no call at any access
[[gnu::tls_model("initial-exec")]] constinit thread_local sums_s my_sums{};

// The runtime's own `name`, found once. A floor without the runtime's
// entry point would measure nothing, or run a program unguarded: it stops.
template <class Function>
Function Next(std::atomic<void*>* cache_p, const char* name) {
  // relaxed: every thread that looks finds the same address
  void* address = cache_p->load(std::memory_order_relaxed);
  if (address == nullptr) {
    address = dlsym(RTLD_NEXT, name);
    if (address == nullptr) {
      static const char message[] =
          "libpostprof_floor.so: an entry point of the runtime is not found\n";
      (void)!write(STDERR_FILENO, message, sizeof message - 1);
      std::abort();
    }
    cache_p->store(address, std::memory_order_relaxed);
  }
  return reinterpret_cast<Function>(address);
}

#define FLOOR_NEXT(name)                                   \
  ([]() {                                                  \
    static std::atomic<void*> found{nullptr};              \
    return Next<decltype(&name)>(&found, #name);           \
  }())

void Had(uint64_t arrived, uint64_t had) {
  my_sums.waited += had - arrived;
  my_sums.had = had;
}

// counted after the release, as postprof counts, so that the hold holds only the reading
void Released(uint64_t releasing) { my_sums.held += releasing - my_sums.had; }

}  // namespace

// Read by no one: it keeps the sums, and so the readings, from being optimised away.
extern "C" {
FLOOR_EXPORT std::atomic<uint64_t> postprof_floor_ticks{0};
}

namespace {

// the main thread's sums; another thread's are kept from the optimiser by
// this read of the same variable
[[gnu::destructor]] void Published() {
  postprof_floor_ticks.fetch_add(my_sums.waited + my_sums.held, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

FLOOR_EXPORT int omp_test_lock(void* lock_p);

FLOOR_EXPORT void omp_set_lock(void* lock_p) {
  auto set = FLOOR_NEXT(omp_set_lock);
  auto test = FLOOR_NEXT(omp_test_lock);
  uint64_t arrived = Read_counter();
  bool tested = my_sums.failed_p == lock_p;  // found held just before: no second try
  my_sums.failed_p = nullptr;
  if (!tested && test(lock_p)) {
    Had(arrived, arrived);
    return;
  }
  set(lock_p);
  Had(arrived, Read_counter());
}

FLOOR_EXPORT int omp_test_lock(void* lock_p) {
  auto test = FLOOR_NEXT(omp_test_lock);
  uint64_t arrived = Read_counter();
  int had = test(lock_p);
  if (had)
    Had(arrived, arrived);
  else
    my_sums.failed_p = lock_p;
  return had;
}

FLOOR_EXPORT void omp_unset_lock(void* lock_p) {
  auto unset = FLOOR_NEXT(omp_unset_lock);
  uint64_t releasing = Read_counter();
  unset(lock_p);
  Released(releasing);
}

// libgomp's unnamed critical section, for programs built by GCC
FLOOR_EXPORT void GOMP_critical_start() {
  auto start = FLOOR_NEXT(GOMP_critical_start);
  uint64_t arrived = Read_counter();
  start();
  Had(arrived, Read_counter());
}

FLOOR_EXPORT void GOMP_critical_end() {
  auto end = FLOOR_NEXT(GOMP_critical_end);
  uint64_t releasing = Read_counter();
  end();
  Released(releasing);
}

// libomp's critical sections, for programs built by clang; the types are the runtime's own business
FLOOR_EXPORT void __kmpc_critical(void* loc_p, int32_t gtid, void* crit_p) {
  auto enter = FLOOR_NEXT(__kmpc_critical);
  uint64_t arrived = Read_counter();
  enter(loc_p, gtid, crit_p);
  Had(arrived, Read_counter());
}

FLOOR_EXPORT void __kmpc_end_critical(void* loc_p, int32_t gtid, void* crit_p) {
  auto leave = FLOOR_NEXT(__kmpc_end_critical);
  uint64_t releasing = Read_counter();
  leave(loc_p, gtid, crit_p);
  Released(releasing);
}

}  // extern "C"
