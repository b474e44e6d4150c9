// The launcher's view of a finished run: the records the library left in
// the shared file, checked and named, and how the program ended.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "records.hpp"

namespace postprof {

// How the program ran, as the launcher saw it.
struct run_s {
  std::vector<std::string> command;  // PROGRAM and its arguments
  int status;                        // exit status, or -1 when a signal ended it
  int signal;                        // the signal that ended it, or 0
  double seconds;                    // from the start to the end, as the launcher saw them
  uint64_t start_ticks;              // the library's clock at the start and at the end
  uint64_t end_ticks;
  double ns_per_tick;
  double load_average[3];  // the machine's over 1, 5 and 15 minutes, at the start; -1: unknown
};

// The command line as one text, its words joined by spaces.
inline std::string Command_text(const run_s* run_p) {
  std::string text;
  for (const std::string& word : run_p->command) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The status a shell gives the run: the program's, or 128 + the signal that ended it.
inline int Exit_status(const run_s* run_p) {
  return run_p->signal != 0 ? 128 + run_p->signal : run_p->status;
}

// A guard's counts over its record and every thread's slot for it, in ticks.
struct guard_row_s {
  const guard_s* record_p;
  std::string name;
  uint64_t acquisitions;
  uint64_t found_held;
  uint64_t wait_ticks;
  uint64_t wait_max;
  uint64_t hold_ticks;
  uint64_t hold_max;
  std::vector<uint64_t> buckets;  // wait buckets, up to the highest one used
};

struct thread_row_s {
  const thread_s* record_p;
  std::string name;
  uint64_t region_ticks;  // closed regions, and an open one up to its end mark or the run's end
  bool region_cut;        // 1: a region was still open when the program ended
};

struct profile_s {
  const char* map_p;  // the whole file, read-only
  uint64_t size;
  const header_s* header_p;
  std::vector<guard_row_s> guards;    // locks by initialising thread, then critical sections
  std::vector<thread_row_s> threads;  // by OpenMP thread number
};

// Maps the file and walks its records; false when it holds nothing usable.
bool Read_profile(int map_fd, const run_s* run_p, profile_s* profile_p);

// The record at an offset, or nullptr when the offset does not lie in the file.
template <class Record>
const Record* Record_at(const profile_s* profile_p, uint64_t offset, uint64_t extra = 0) {
  if (offset == 0 || offset % alignof(Record) != 0 || offset > profile_p->size ||
      profile_p->size - offset < sizeof(Record) + extra)
    return nullptr;
  return reinterpret_cast<const Record*>(profile_p->map_p + offset);
}

// A count from the file; the program has ended, so nothing writes it any more.
inline uint64_t Count(const std::atomic<uint64_t>& count) {
  return count.load(std::memory_order_relaxed);
}

// Adds one guard's counts (or a total's) to another's.
void Add_counts(guard_row_s* into_p, const guard_row_s* from_p);

// The base name of a program, and whether it is one of the two whose
// acquisitions tell sends and removals apart (a build variant counts).
std::string Base_name(const std::string& path);
bool Is_exchange_program(const std::string& base_name);

}  // namespace postprof
