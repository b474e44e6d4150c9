// The launcher's command line: a run of PROGRAM, or saved profiles to
// compare; where the reports go; the trace's bounds and window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace postprof {

// Exit statuses of the launcher itself, as timeout and env have them.
inline constexpr int STATUS_OWN_FAILURE = 125;
inline constexpr int STATUS_NOT_EXECUTABLE = 126;
inline constexpr int STATUS_NOT_FOUND = 127;

inline constexpr uint32_t DEFAULT_TRACE_EVENTS = 3000;
// over all threads: some 250 MB of JSON, which Perfetto's UI still opens
inline constexpr uint64_t DEFAULT_TRACE_TOTAL = 2000000;

enum command_e {
  COMMAND_RUN,      // run PROGRAM and report
  COMMAND_COMPARE,  // compare saved CSV profiles; no program runs
  COMMAND_HELP
};

struct options_s {
  command_e command = COMMAND_RUN;
  const char* output_path = nullptr;  // nullptr: a run's report to stderr, a comparison to stdout
  const char* trace_path = nullptr;
  const char* html_path = nullptr;
  bool csv = false;
  uint32_t trace_events = DEFAULT_TRACE_EVENTS;
  uint64_t trace_total = DEFAULT_TRACE_TOTAL;
  double trace_from_seconds = -1;  // where the window starts; -1: the middle of the run
  double trace_for_seconds = -1;   // how long it lasts at most; -1: the events' bounds alone
  char** words = nullptr;          // PROGRAM and its arguments, or the profiles compared
  int word_count = 0;
};

// Reads the command line into *options_p; false on a usage error, which
// *message_p then says.
bool Parse_options(int argc, char* argv[], options_s* options_p, std::string* message_p);

// The usage lines, for a usage error's message.
extern const char USAGE[];

// --help's text; false when it could not all be written.
bool Print_help(FILE* out_p);

// The trace window as the profile's header keeps it, in ticks after the
// program's start of a clock of this rate.
inline constexpr uint64_t TRACE_FROM_MIDDLE = UINT64_MAX;  // no --trace-from: the run's middle
struct trace_window_s {
  uint64_t from;    // TRACE_FROM_MIDDLE: the library picks the window holding the middle
  uint64_t length;  // 0: bounded by the events alone
};
trace_window_s Trace_window(const options_s* options_p, uint64_t ticks_per_ms);

}  // namespace postprof
