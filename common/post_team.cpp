#include "post_team.hpp"

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "post_fail.hpp"

namespace post {

namespace {

// Bytes of the starting thread's stack that libgomp's team start takes for
// each new thread (its per-thread start record, on the stack); past the end
// of the stack it dies by SIGSEGV with no message. Measured: the largest
// team that starts grows by 129 and 127 bytes a thread from a 64 to a 128 and
// a 256 KiB stack limit.
constexpr long long TEAM_START_BYTES = 128;
// What the starting thread keeps of its stack for everything else, at most
// half of it.
constexpr long long STACK_RESERVE = 1 << 20;
// Memory maps each thread costs: its stack and the guard page below it.
constexpr long long MAPS_PER_THREAD = 2;
// Maps the process needs besides the threads' stacks.
constexpr long long MAPS_RESERVE = 1000;

long long Read_proc_number(const char* path) {
  FILE* file_p = std::fopen(path, "r");
  if (file_p == nullptr) return -1;
  long long value = -1;
  if (std::fscanf(file_p, "%lld", &value) != 1) value = -1;
  std::fclose(file_p);
  return value;
}

// The fewest threads any system limit allows, and the limit's name.
long long System_thread_capacity(const char** what_p) {
  long long capacity = -1;
  auto consider = [&](long long allowed, const char* what) {
    if (allowed < 0) return;
    if (capacity < 0 || allowed < capacity) {
      capacity = allowed;
      *what_p = what;
    }
  };

  consider(Read_proc_number("/proc/sys/kernel/threads-max"), "kernel.threads-max");
  long long maps = Read_proc_number("/proc/sys/vm/max_map_count");
  if (maps >= 0) consider((maps - MAPS_RESERVE) / MAPS_PER_THREAD, "vm.max_map_count");

  rlimit limit{};
  // root is not held to the process limit
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    consider(static_cast<long long>(limit.rlim_cur), "the process limit (ulimit -u)");
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    long long stack = static_cast<long long>(limit.rlim_cur);
    long long reserve = stack / 2 < STACK_RESERVE ? stack / 2 : STACK_RESERVE;
    consider((stack - reserve) / TEAM_START_BYTES, "the stack size (ulimit -s)");
  }
  return capacity;
}

}  // namespace

int Prepare_team(int32_t thread_count) {
  // the exchange needs every rank: a smaller team would send to missing queues
  omp_set_dynamic(0);
  int thread_limit = omp_get_thread_limit();
  if (thread_count > thread_limit) {
    std::fprintf(stderr, "%s: cannot run %d threads: the OpenMP thread limit is %d\n",
                 program_name, thread_count, thread_limit);
    return 0;
  }
  const char* what = nullptr;
  long long capacity = System_thread_capacity(&what);
  if (capacity >= 0 && thread_count > capacity) {
    std::fprintf(stderr, "%s: cannot run %d threads: %s allows at most %lld\n", program_name,
                 thread_count, what, capacity);
    return 0;
  }
  return 1;
}

void Report_short_team(int32_t thread_count, int32_t granted) {
  std::fprintf(stderr, "%s: asked for %d threads, the OpenMP runtime granted %d\n", program_name,
               thread_count, granted);
}

}  // namespace post
