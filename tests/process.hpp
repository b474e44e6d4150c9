// Runs a program as a child process and collects what it did; checks what
// it printed.
#pragma once

#include "check.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace posttest {

#if POST_UNDER_TSAN
inline constexpr bool UNDER_TSAN = true;
#else
inline constexpr bool UNDER_TSAN = false;
#endif
#if POST_ON_LIBOMP
inline constexpr bool ON_LIBOMP = true;  // LLVM's OpenMP runtime, not libgomp
#else
inline constexpr bool ON_LIBOMP = false;
#endif

struct run_s {
  int status = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
  long long writes = -1;  // the write calls the process made, or -1 if unknown
};

enum stdout_e {
  STDOUT_FILE,      // a regular file, read back after the run
  STDOUT_TERMINAL,  // a pseudo-terminal in raw mode, read while the run goes on
  STDOUT_SLOW_PIPE,  // a small non-blocking pipe, read a little at a time
  STDOUT_CLOSED_PIPE,  // a pipe whose reader has gone
  STDOUT_CLOSED        // no stdout at all
};

enum stdin_e {
  STDIN_INHERITED,  // this process's own
  STDIN_FILE,       // `input`, from a regular file
  STDIN_SLOW_PIPE   // `input`, fed a little at a time into a pipe left non-blocking
};

struct launch_s {
  std::string path;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // NAME=value, added to this process's environment
  bool clean_env = false;         // env alone, as `env -i` starts a program
  std::string stdout_path;        // empty: captured into run_s::out
  stdout_e stdout_kind = STDOUT_FILE;
  // a slow pipe only beside a stdout to a file: this process feeds, then drains
  stdin_e stdin_kind = STDIN_INHERITED;
  std::string input;  // what stdin holds, unless inherited
  bool ignore_sigpipe = false;
  long stack_limit = 0;          // bytes of RLIMIT_STACK for the child, 0 to inherit
  long long address_limit = 0;   // bytes of RLIMIT_AS for the child, 0 to inherit
  long long file_size_limit = 0; // bytes of RLIMIT_FSIZE for the child, 0 to inherit
  long cpu_limit = 0;            // seconds of CPU before SIGXCPU ends a hung child, 0: none
  int processors = 0;            // the child runs on processors 0 to this less one; 0: all
};

run_s Run(const launch_s* launch_p);

// The common case: the program with its name as argv[0] and these arguments.
run_s Run_args(const std::string& path, const std::vector<std::string>& args);

// A bash script, with postprof as its $0 and these words as $1 and on.
run_s Run_postprof_script(const std::string& script, const std::vector<std::string>& args);

// The cores online, which the larger runs are sized by.
int32_t Cores();

// Runs the output checker over a whole output held in memory.
postcheck::report_s Check_text(const std::string& text, int32_t thread_count, int32_t send_max);
// What postcheck would say of it, for a failure message.
std::string Report_text(const postcheck::report_s* report_p);

// A whole output's values by sender, then receiver, in the order printed.
using pairs_t = std::map<int32_t, std::map<int32_t, std::vector<int32_t>>>;
// Reads every line exactly as the programs print it; false at the first
// that is not, which *bad_line_p then holds.
bool Lines_by_pair(const std::string& out, pairs_t* pairs_p, std::string* bad_line_p);

// A run that completed: status 0, nothing on stderr, exactly the expected lines.
void Expect_exact_run(const run_s& run, int32_t thread_count, int32_t send_max);
// A run that failed part way: whatever it printed is right, only lines are missing.
void Expect_only_missing(const std::string& out, int32_t thread_count, int32_t send_max);

}  // namespace posttest
