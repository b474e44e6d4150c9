// A program for the profiler's tests: every kind of guard it names, each
// taken a known number of times by a team of two, in an order the barriers fix.
#include <omp.h>

int main() {
  omp_lock_t first;
  omp_lock_t second;
#pragma omp parallel num_threads(2)
  {
    int me = omp_get_thread_num();
    if (me == 1) {
      omp_init_lock(&first);
      omp_init_lock(&second);
    }
#pragma omp barrier
    if (me == 0) {
      omp_set_lock(&first);
      if (omp_test_lock(&second)) omp_unset_lock(&second);
    }
#pragma omp barrier
    if (me == 1 && omp_test_lock(&first)) omp_unset_lock(&first);  // thread 0 holds it: fails
#pragma omp barrier
    if (me == 0) omp_unset_lock(&first);
    for (int round = 0; round < 3; ++round) {
#pragma omp critical(tally)
      {}
    }
    if (me == 1) {
#pragma omp critical
      {}
    }
#pragma omp barrier
    if (me == 1) {
      omp_destroy_lock(&first);
      omp_destroy_lock(&second);
    }
  }
  return 0;
}
