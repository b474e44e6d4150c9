// Running the program with the profiler: what is set up before it starts
// (the limits, the output files, the profile's memory, the clock), its start,
// the signals while it runs, and the wait for its end. The program gets the
// environment, descriptors, limits, signal dispositions, signal mask and
// timers the launcher inherited, with the profiler's variables added.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "options.hpp"
#include "profile.hpp"
#include "records.hpp"

namespace postprof {

// The launcher's own descriptors start here, clear of the three standard
// ones even when one is closed, and of the few low ones a shell hands on,
// so that the program's 0 to 9 are what they would be without postprof and
// its writes never land in a profile.
inline constexpr int FIRST_OWN_FD = 10;

// How the library's clock runs, as the launcher found it before the start.
struct clock_s {
  uint32_t kind = CLOCK_NANOSECONDS;  // a clock_e
  uint64_t ticks_per_ms = 1000000;    // measured against CLOCK_MONOTONIC for the cycle counter
};

// What the launcher holds for the program between its setting up and its end.
struct launch_s {
  // as the launcher inherited them, for the program
  struct sigaction inherited[_NSIG];
  sigset_t inherited_mask;
  itimerval timers[3];  // ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF: the program's to run down
  std::string library;  // the profiler's path, for LD_PRELOAD
  int map_fd;           // the profile's memory, at FIRST_OWN_FD or above
  header_s* header_p;
  clock_s clock;
  trace_window_s trace_window;  // --trace-from and --trace-for in the clock's ticks
};

// An output file, opened but not emptied until every check has passed.
struct output_s {
  const char* option;  // "--output", "--trace", "--html"
  const char* what;    // "report", ...
  const char* path;
  FILE** file_pp;  // where outputs_s keeps it once emptied
  int fd;
  bool created;  // this launcher made it, and removes it on a refusal
  struct stat status;
};

// The report, the trace and the HTML page; the report is stderr (a
// comparison's stdout) unless --output names a file.
struct outputs_s {
  FILE* report_p = nullptr;
  FILE* trace_p = nullptr;
  FILE* html_p = nullptr;
  std::vector<output_s> opened;
};

// Ends the launcher with a message and status 125.
[[noreturn]] void Fail(const std::string& what);

// First thing in main: keeps what the launcher inherited for the program and
// sets its own dispositions: SIGCHLD to its default (a caller may ignore
// it, which would leave no status to wait for), SIGPIPE and SIGXFSZ ignored
// (a report it cannot write is a write error, never a signal).
void Take_signals(launch_s* launch_p);

// The open-file and file-size limits the launcher needs to run anything,
// with `outputs` files of its own beside the profile; ends it if they are too low.
void Check_limits(int outputs);

// Opens the files that the options name, refusing two that are one file
// (the same device and inode; character devices such as /dev/null may be
// shared) or, for --compare, an output that is one of the profiles read.
// Empties none of them; ends the launcher on a failure.
void Open_outputs(const options_s* options_p, outputs_s* outputs_p);
// Then, once nothing else can refuse the command: empties them for writing.
void Empty_outputs(const options_s* options_p, outputs_s* outputs_p);
// Ends the launcher with a message, the outputs as they were before it
// opened them (not emptied; any it made removed).
[[noreturn]] void Fail_outputs(outputs_s* outputs_p, const std::string& what);

// The library, the profile's memory, the clock and the trace's window:
// everything the program's start needs. Ends the launcher on a failure.
void Set_up(const options_s* options_p, launch_s* launch_p);

// The machine's load average over 1, 5 and 15 minutes; -1 where unknown.
void Read_load_average(double load_average[3]);

// Runs the program to its end and fills the run's status and times; ends
// the launcher with 126 or 127 when the program cannot be started.
void Run_program(char* command[], launch_s* launch_p, run_s* run_p);

// 0 once everything was written (and the file closed, if asked), else the errno of the failure.
int Finish_file(FILE* file_p, bool close_it);

}  // namespace postprof
