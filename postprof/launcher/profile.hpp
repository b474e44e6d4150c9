// The launcher's view of a finished run, in nanoseconds: what the library
// left in the shared file, checked, named, resolved to the code and sorted,
// or what a saved CSV profile holds. The reports (text, CSV, comparison,
// HTML, trace) are written from this alone.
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
  int status = 0;                    // exit status, or -1 when a signal ended it
  int signal = 0;                    // the signal that ended it, or 0
  double seconds = 0;                // from the start to the end, as the launcher saw them
  uint64_t start_ticks = 0;          // the library's clock at the start and at the end
  uint64_t end_ticks = 0;
  double ns_per_tick = 1;
  double load_average[3] = {-1, -1, -1};  // the machine's, at the start; -1: unknown
};

// The command line as one text, its words joined by spaces.
std::string Command_text(const run_s* run_p);
// The status a shell gives the run: the program's, or 128 + the signal that ended it.
int Exit_status(const run_s* run_p);

// A place in the code: a site's return address resolved once, at report time.
struct where_s {
  uint64_t address = 0;  // as the program ran; 0: none
  std::string object;    // the loaded object's path
  uint64_t object_base = 0;  // the bias the loader added to the object's addresses
  std::string function;  // the function it lies in (the outermost of inlined ones), "" unknown
  std::string inlined;   // the innermost inlined function, where it differs
  std::string file;      // the source file, "" unknown
  int line = 0;
};

// "Send_msg at lockpost/lockpost.cpp:10", or what is known of it.
std::string Where_text(const where_s* where_p);

// Counts of acquisitions, of a guard at a site, a guard or all guards.
struct counts_s {
  uint64_t acquisitions = 0;
  uint64_t found_held = 0;
  uint64_t failed_tests = 0;
  uint64_t reentries = 0;
  double wait_ns = 0;
  double wait_max_ns = 0;
  double hold_ns = 0;
  double hold_max_ns = 0;
};

void Add_counts(counts_s* into_p, const counts_s* from_p);

// A range of waits and how many fell in it.
struct bucket_s {
  double low_ns;
  double high_ns;  // where the next bucket starts; the last holds the maximum
  uint64_t count;
};

// The wait at a fraction of the way up some buckets: the middle of the
// bucket it falls in, never above the maximum; 0 when there are none.
double Quantile_ns(const std::vector<bucket_s>& buckets, double maximum_ns, double fraction);

struct site_use_s {
  uint32_t site;  // index into profile_s::sites
  counts_s counts;
};

struct guard_row_s {
  std::string name;  // "lock of thread 3", "critical (unnamed)", ...: where it was made is init_site
  uint32_t kind = 0;  // a guard_kind_e
  std::string impl;   // the runtime's kind of lock where it says ("queuing"), "" unknown
  int32_t init_thread = -1;
  uint32_t init_site = NO_INDEX;  // into profile_s::sites
  uint64_t address = 0;           // the lock, or a critical section's name variable
  counts_s counts;                // over all its sites
  std::vector<bucket_s> waits;    // only buckets with waits, lowest first
  std::vector<site_use_s> sites;  // the heaviest waiting first
};

struct thread_row_s {
  std::string name;  // "thread 3", "outside regions", "thread 0 (tid 1234)"
  int32_t omp_thread = -1;
  int32_t tid = 0;
  double region_ns = 0;    // its time in parallel regions
  double after_ns = 0;     // of which in guards after its part had ended (tasks at the end barrier)
  bool region_cut = false;  // the program ended inside a region
  double wait_ns = 0;
  double hold_ns = 0;
  uint64_t acquisitions = 0;
  uint64_t releases = 0;
  uint64_t reentries = 0;
  int64_t involuntary_switches = -1;  // -1: not known
  int64_t voluntary_switches = -1;
};

// The exchange programs' sends and removals, from the two sites where
// lockpost and critpost take their guard, cross-checked against the arguments.
struct exchange_s {
  bool shown = false;
  std::string reason;  // why they are left out, when not shown
  int64_t sends = 0;
  int64_t guarded = 0;    // removals at size one, under the guard
  int64_t unguarded = 0;  // sends less the guarded removals
  int64_t expected_sends = -1;  // threads x messages from the arguments, -1: not known
  std::string mismatch;  // where the sites and the arguments disagree, "" when they agree
  std::string send_where;     // the sites counted, as Where_text gives them
  std::string removal_where;
};

// One acquisition of the trace window, in nanoseconds from the start.
struct slice_s {
  double began_ns;
  double acquired_ns;
  double released_ns;
  uint32_t guard;  // into profile_s::guards, as sorted
  uint32_t site;   // into profile_s::sites, NO_INDEX: none
};

struct lane_s {
  uint32_t thread;  // into profile_s::threads
  std::vector<slice_s> slices;
  uint64_t cut = 0;  // acquisitions of the window this thread could not keep
};

// The trace's one window, the same span for every thread.
struct window_s {
  bool present = false;
  double from_ns = 0;
  double to_ns = 0;
  std::string ended_by;  // why it ends there: "the window's end", "thread 3 kept 3,000 events", ...
  std::vector<lane_s> lanes;
  int32_t candidate = -1;         // the candidate window shown, -1: the one set by --trace-from
  uint32_t events_per_thread = 0;  // the bounds it was kept under (3 an acquisition)
  uint64_t events_total = 0;
};

// What the profile could not measure, and why; all zero in a complete one.
struct lost_s {
  uint64_t threads = 0;
  uint64_t guards = 0;
  uint64_t acquisitions = 0;  // all of those below that are acquisitions
  uint64_t unmatched_releases = 0;
  uint64_t unfinished = 0;  // still waiting or holding when the program ended
  uint64_t capped_locks = 0;
  uint64_t capped_acquisitions = 0;
  uint64_t deep_acquisitions = 0;
  uint64_t events = 0;
  std::string growth;  // why the profile stopped growing, "" when it did not
};

struct profile_s {
  run_s run;
  std::string nothing;  // why nothing was measured, "" when something was
  int32_t pid = 0;      // the program's process id
  uint32_t front = FRONT_NONE;
  uint32_t clock = CLOCK_CYCLES;
  double clock_floor_ns = 0;
  uint64_t clock_floor_ticks = 0;
  uint32_t cpus = 0;  // processors the program may run on, 0: not known
  uint32_t team = 0;  // the largest team seen: the highest OpenMP thread number and one
  uint32_t guard_cap = 0;
  uint32_t held_cap = 0;
  std::vector<where_s> sites;
  std::vector<guard_row_s> guards;    // the heaviest waiting first
  std::vector<thread_row_s> threads;  // by OpenMP thread number
  counts_s totals;                    // over all guards
  std::vector<bucket_s> waits;        // of all guards
  exchange_s exchange;
  window_s window;
  lost_s lost;
  std::vector<std::string> warnings;  // each a line that begins "warning: "
  uint64_t profile_bytes = 0;
};

// Every thread's counts together, as one row named "all threads"; its
// switches are those known (0 when none are).
thread_row_s Thread_totals(const profile_s* profile_p);

// Reads the profile file the library filled (by descriptor) into
// profile_p, its run from run_p, every site resolved. False when the file
// cannot be read as a profile; profile_p->nothing then says why, and the
// reports say it in their form. Memory running out ends the launcher with
// status 125 and the reason, before a report is begun.
bool Read_profile(int map_fd, const run_s* run_p, profile_s* profile_p);

// From here on, memory running out ends the launcher with status 125 and
// the reason (is `ulimit -v` too low?), never an abort.
void Exit_when_memory_runs_out();

}  // namespace postprof
