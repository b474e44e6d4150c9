// A program for the profiler's tests: every kind of guard it names, each
// taken a known number of times by a team of two, in an order the barriers fix.
// With a mode and a count it runs one of the cases below instead.
#include <omp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Each of two threads makes, takes and destroys a lock of its own `count` times, at one address.
void Remake_locks(long count) {
#pragma omp parallel num_threads(2)
  for (long round = 0; round < count; ++round) {
    omp_lock_t lock;
    omp_init_lock(&lock);
    omp_set_lock(&lock);
    omp_unset_lock(&lock);
    omp_destroy_lock(&lock);
  }
}

// One thread makes `count` locks that live at once, takes each once, then destroys them.
void Many_locks(long count) {
  std::vector<omp_lock_t> locks(static_cast<size_t>(count));
#pragma omp parallel num_threads(1)
  {
    for (omp_lock_t& lock : locks) omp_init_lock(&lock);
    for (omp_lock_t& lock : locks) {
      omp_set_lock(&lock);
      omp_unset_lock(&lock);
    }
    for (omp_lock_t& lock : locks) omp_destroy_lock(&lock);
  }
}

// Each of two threads takes a critical section, then `count` - 1 locks
// inside it, all held at once, and gives them back in the other order; 100 rounds.
void Hold_many(long count) {
  std::vector<omp_lock_t> locks(static_cast<size_t>(count - 1));
  for (omp_lock_t& lock : locks) omp_init_lock(&lock);
#pragma omp parallel num_threads(2)
  for (int round = 0; round < 100; ++round) {
#pragma omp critical(outer)
    {
      for (omp_lock_t& lock : locks) omp_set_lock(&lock);
      for (auto lock_p = locks.rbegin(); lock_p != locks.rend(); ++lock_p) omp_unset_lock(&*lock_p);
    }
  }
  for (omp_lock_t& lock : locks) omp_destroy_lock(&lock);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 3) {
    long count = std::atol(argv[2]);
    if (std::strcmp(argv[1], "remake-locks") == 0)
      Remake_locks(count);
    else if (std::strcmp(argv[1], "many-locks") == 0)
      Many_locks(count);
    else if (std::strcmp(argv[1], "hold-many") == 0 && count > 0)
      Hold_many(count);
    else
      return 2;
    return 0;
  }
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
