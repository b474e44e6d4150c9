// The report of a run for a person: the machine, the guards by contention
// with their sites, the threads, where the time went.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "profile.hpp"

namespace postprof {

// Past this many rows the guards show the heaviest by name and fold the
// rest into one row, and the threads show each column's minimum, median
// and maximum; the CSV always lists every row.
inline constexpr size_t SCREENFUL = 32;

// The report; trace_path names the trace file when one was asked for.
void Write_text_report(FILE* out_p, const profile_s* profile_p, const char* trace_path);

// How the reports write numbers for a person.
std::string Format_count(double value);  // 1,234,567
std::string Format_time(double ns);      // three figures or so, in ns, us, ms or s
std::string Format_share(double fraction);  // 12.3%
std::string Counted(double count, const char* noun);  // "1 thread", "2 threads"
// "exit status 3", "ended by signal 15 (Terminated)"
std::string Ending_text(const run_s* run_p);

// A thread's shares of its region time, each within 0-1, adding up to 1.
struct shares_s {
  double waiting = 0;
  double holding = 0;
  double rest = 0;
};
shares_s Shares_of(double region_ns, double wait_ns, double hold_ns);

}  // namespace postprof
