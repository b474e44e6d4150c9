// The cycle counter as a profiler that times every acquisition reads it,
// shared so that the loop's own readings and the floor's preload cost alike.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <cstdint>
#include <ctime>

// CLOCK_MONOTONIC off x86, in nanoseconds
inline uint64_t Read_counter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
#endif
}
