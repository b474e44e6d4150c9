// What the tests of the library's ground share: a profile file made as the
// launcher makes it, a process started on it as the launcher starts the
// program (this test program itself, running a scenario, or another), and
// the scenarios such a process runs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "records.hpp"

namespace ground {

// The launcher's memory file, its header set as the launcher sets it.
struct profile_s {
  int fd;
  postprof::header_s* header_p;
};
profile_s Make_profile(postprof::clock_e clock);
void Free_profile(profile_s* profile_p);
// The file's size now.
off_t File_size(int fd);

// How a process is started on a profile.
struct start_s {
  std::string program;  // empty: this test program, running `arguments` as a scenario
  std::vector<std::string> arguments;
  std::string preload;     // LD_PRELOAD, empty: none
  bool other_pid = false;  // POSTPROF_PID names another process
  std::string fd_text;     // POSTPROF_FD, empty: the profile's descriptor
  rlim_t file_size_limit = RLIM_INFINITY;
  bool refuse_wipe = false;  // madvise(MADV_WIPEONFORK) fails with EINVAL, as on an old kernel
};

struct ended_s {
  int status;                                 // as waitpid gives it
  std::string output;                         // its standard output
  std::map<std::string, std::string> values;  // its lines of the form key=value
};

ended_s Start(const start_s* start_p, const profile_s* profile_p);

// A scenario: what a process started by Start runs, in this test program,
// with this program's own copy of the ground attached or not. It prints
// key=value lines and returns the exit status.
using scenario_t = int (*)(const std::vector<std::string>& arguments);
struct scenario_entry_s {
  scenario_entry_s(const char* name, scenario_t run);
};
int Run_scenario(const std::vector<std::string>& arguments);

// How often this program's own Core_attached ran.
unsigned Core_calls();

// Makes every later call of one of these system calls end the process (SIGSYS).
bool Forbid_system_calls(const std::vector<long>& numbers);

// Where the build put the programs and objects these tests start or load.
std::string Copy_path();
std::string Host_path(bool bind_now);
// The host that needs a library bound at start (library_ground_plugin.cpp's).
std::string Early_host_path();
std::string Gomp_plugin_path();
std::string Omp_plugin_path();  // empty: LLVM's runtime is not there
// The runtime the build's programs run on: "gomp" or "omp".
std::string Build_runtime();

}  // namespace ground
