#include "post_team.hpp"

#include <limits.h>
#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "post_fail.hpp"

// LLVM's OpenMP runtime's own call for its threads' stack size; absent from libgomp.
extern "C" size_t kmp_get_stacksize_s() __attribute__((weak));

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
// Address space a thread takes besides its stack: its guard page and the
// allocator's cache for it. Measured on libgomp: a team that starts needs
// 36 to 44 KiB a thread beyond its stacks, and one to five MiB besides.
constexpr long long THREAD_EXTRA_BYTES = 64 << 10;
// LLVM's runtime takes more for each thread, and more the larger the team:
// measured 119 KiB a thread beyond its stack for 500 threads, 219 for 2000
// (64 KiB stacks), 225 for 100 with stacks of 8 MiB.
constexpr long long LIBOMP_THREAD_EXTRA_BYTES = 256 << 10;
constexpr long long LIBOMP_EXTRA_PER_TEAMMATE = 64;
// What is kept free besides, so that every thread's first allocation
// succeeds: jemalloc dies by SIGSEGV when it cannot set up a new thread's
// cache, so a team must not start at the edge of an address-space limit.
constexpr long long ADDRESS_RESERVE = 16 << 20;

long long Read_proc_number(const char* path) {
  FILE* file_p = std::fopen(path, "r");
  if (file_p == nullptr) return -1;
  long long value = -1;
  if (std::fscanf(file_p, "%lld", &value) != 1) value = -1;
  std::fclose(file_p);
  return value;
}

// The address space the process takes now, or -1.
long long Address_space_used() {
  long long pages = Read_proc_number("/proc/self/statm");  // its first number
  return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

// A stack size as libgomp reads OMP_STACKSIZE: digits, then an optional unit
// (B, K, M or G; K when none), blanks around; 0 when not a size.
long long Parse_stack_size(const char* text) {
  if (text == nullptr) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  char* end_p = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end_p, 10);
  if (errno != 0 || end_p == text || *text == '-') return 0;
  while (std::isspace(static_cast<unsigned char>(*end_p))) ++end_p;
  int shift = 10;
  if (*end_p != '\0') {
    switch (std::tolower(static_cast<unsigned char>(*end_p++))) {
      case 'b': shift = 0; break;
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      default: return 0;
    }
    while (std::isspace(static_cast<unsigned char>(*end_p))) ++end_p;
    if (*end_p != '\0') return 0;
  }
  if (value > (static_cast<unsigned long long>(LLONG_MAX) >> shift)) return 0;
  return static_cast<long long>(value << shift);
}

// What each new thread of a team of thread_count takes besides its stack.
long long Thread_extra_bytes(int32_t thread_count) {
  if (kmp_get_stacksize_s != nullptr)
    return LIBOMP_THREAD_EXTRA_BYTES + LIBOMP_EXTRA_PER_TEAMMATE * thread_count;
  return THREAD_EXTRA_BYTES;
}

// The stack each thread of the team will get.
long long Thread_stack_bytes() {
  // LLVM's runtime says what it will use; libgomp has no such call
  if (kmp_get_stacksize_s != nullptr) return static_cast<long long>(kmp_get_stacksize_s());
  long long stack = Parse_stack_size(std::getenv("OMP_STACKSIZE"));
  if (stack == 0) stack = Parse_stack_size(std::getenv("GOMP_STACKSIZE"));
  // below the least a thread may have, libgomp says so and keeps the default
  if (stack < static_cast<long long>(PTHREAD_STACK_MIN)) {
    // libgomp then starts its threads with the C library's default
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    stack = static_cast<long long>(size);
  }
  return stack;
}

// The fewest threads any system limit allows for a team of thread_count,
// and the limit's name.
long long System_thread_capacity(int32_t thread_count, const char** what_p) {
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
  long long used = Address_space_used();
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && used >= 0) {
    // the calling thread is one of the team, its stack already in use
    long long room = static_cast<long long>(limit.rlim_cur) - used - ADDRESS_RESERVE;
    consider(1 + std::max(room, 0LL) / (Thread_stack_bytes() + Thread_extra_bytes(thread_count)),
             "the address-space limit (ulimit -v)");
  }
  return capacity;
}

}  // namespace

int Prepare_team(int32_t thread_count) {
  // the exchange needs every rank: a smaller team would send to missing queues
  omp_set_dynamic(0);
  int thread_limit = omp_get_thread_limit();
  decimal_s count;
  decimal_s most;
  if (thread_count > thread_limit) {
    Write_error({"cannot run ", Decimal(&count, thread_count),
                 " threads: the OpenMP thread limit is ", Decimal(&most, thread_limit)});
    return 0;
  }
  const char* what = nullptr;
  long long capacity = System_thread_capacity(thread_count, &what);
  if (capacity >= 0 && thread_count > capacity) {
    Write_error({"cannot run ", Decimal(&count, thread_count), " threads: ", what,
                 " allows at most ", Decimal(&most, capacity)});
    return 0;
  }
  return 1;
}

void Report_short_team(int32_t thread_count, int32_t granted) {
  decimal_s count;
  decimal_s got;
  Write_error({"asked for ", Decimal(&count, thread_count), " threads, the OpenMP runtime granted ",
               Decimal(&got, granted)});
}

}  // namespace post
