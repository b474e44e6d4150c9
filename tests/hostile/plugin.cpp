// A plugin with an OpenMP runtime of its own, for a host built without one
// that loads it privately (RTLD_LOCAL), as an interpreter loads an extension:
// the runtime is then in no scope a preloaded library sees by name.
#include <omp.h>

// Two threads take a lock and a critical section (plugin) `rounds` times
// each; what they counted under each guard comes back through the pointers.
extern "C" [[gnu::visibility("default")]] int Plugin_run(long rounds, long* locked_p,
                                                         long* critical_p) {
  omp_lock_t lock;
  omp_init_lock(&lock);
  long locked = 0;    // guarded by lock
  long critical = 0;  // guarded by critical (plugin)
#pragma omp parallel num_threads(2)
  for (long round = 0; round < rounds; ++round) {
    omp_set_lock(&lock);
    ++locked;
    omp_unset_lock(&lock);
#pragma omp critical(plugin)
    ++critical;
  }
  omp_destroy_lock(&lock);
  *locked_p = locked;
  *critical_p = critical;
  return 0;
}
