// The team of threads: whether the runtime and the system can run it whole,
// and whether it outnumbers the processors.
#pragma once

#include <cstdint>

namespace post {

// Readies the runtime for a team of exactly thread_count threads; on a count
// that cannot run, says why on stderr and returns 0.
int Prepare_team(int32_t thread_count);
void Report_short_team(int32_t thread_count, int32_t granted);

// 1 when the team has more threads than the processors the process may run
// on: a waiter that spins there holds a processor the thread it waits for needs.
inline int Is_oversubscribed(int32_t thread_count, int processors) {
  return thread_count > processors;
}

}  // namespace post
