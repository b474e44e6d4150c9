// postprof: runs a program with the guard profiler preloaded and reports,
// once the program has ended, how its OpenMP locks and critical sections
// were taken; or compares saved reports. It behaves like env, nice and
// timeout: its options, then the program and its arguments untouched; the
// program's own exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.hpp"
#include "profile.hpp"
#include "records.hpp"
#include "report.hpp"
#include "run.hpp"
#include "html.hpp"
#include "trace.hpp"

namespace {

using namespace postprof;

// Static: its table of inherited signal actions is too big for the small
// stack the launcher keeps.
launch_s launch;

[[noreturn]] void Fail_usage(const std::string& what) {
  std::fprintf(stderr, "postprof: %s\n%s", what.c_str(), USAGE);
  std::exit(STATUS_OWN_FAILURE);
}

int Help() {
  if (Print_help(stdout)) return 0;
  int error = errno;
  std::fprintf(stderr, "postprof: cannot write the help: %s\n", std::strerror(error));
  return STATUS_OWN_FAILURE;
}

int Compare(const options_s* options_p) {
  outputs_s outputs;
  Open_outputs(options_p, &outputs);
  // every profile read before any output is emptied, so that a refusal empties nothing
  std::vector<profile_s> profiles(static_cast<size_t>(options_p->word_count));
  for (int at = 0; at < options_p->word_count; ++at) {
    std::string error;
    if (!Read_csv_profile(options_p->words[at], &profiles[static_cast<size_t>(at)], &error))
      Fail_outputs(&outputs, error);
  }
  Empty_outputs(options_p, &outputs);
  errno = 0;
  Write_comparison(outputs.report_p, profiles);
  int report_error = Finish_file(outputs.report_p, outputs.report_p != stdout);
  int html_error = 0;
  if (outputs.html_p != nullptr) {
    std::vector<const profile_s*> runs;
    for (const profile_s& profile : profiles) runs.push_back(&profile);
    errno = 0;
    Write_html(outputs.html_p, runs);
    html_error = Finish_file(outputs.html_p, true);
  }
  if (report_error != 0)
    std::fprintf(stderr, "postprof: cannot write the comparison: %s\n", std::strerror(report_error));
  if (html_error != 0)
    std::fprintf(stderr, "postprof: cannot write the HTML page to %s: %s\n", options_p->html_path,
                 std::strerror(html_error));
  return report_error != 0 || html_error != 0 ? STATUS_OWN_FAILURE : 0;
}

int Run(const options_s* options_p) {
  Check_limits((options_p->output_path != nullptr) + (options_p->trace_path != nullptr) +
               (options_p->html_path != nullptr));
  Set_up(options_p, &launch);
  outputs_s outputs;
  Open_outputs(options_p, &outputs);
  Empty_outputs(options_p, &outputs);
  run_s run{};
  run.command.assign(options_p->words, options_p->words + options_p->word_count);
  Run_program(options_p->words, &launch, &run);

  profile_s profile{};
  bool readable = Read_profile(launch.map_fd, &run, &profile);
  errno = 0;
  if (options_p->csv)
    Write_csv_report(outputs.report_p, &profile);
  else
    Write_text_report(outputs.report_p, &profile, options_p->trace_path);
  int report_error = Finish_file(outputs.report_p, outputs.report_p != stderr);
  int trace_error = 0;
  if (outputs.trace_p != nullptr) {
    errno = 0;
    if (readable) Write_trace(outputs.trace_p, &profile);
    trace_error = Finish_file(outputs.trace_p, true);
  }
  int html_error = 0;
  if (outputs.html_p != nullptr) {
    errno = 0;
    Write_html(outputs.html_p, {&profile});
    html_error = Finish_file(outputs.html_p, true);
  }
  if (report_error != 0)
    std::fprintf(stderr, "postprof: cannot write the report: %s\n", std::strerror(report_error));
  if (trace_error != 0)
    std::fprintf(stderr, "postprof: cannot write the trace to %s: %s\n", options_p->trace_path,
                 std::strerror(trace_error));
  if (html_error != 0)
    std::fprintf(stderr, "postprof: cannot write the HTML page to %s: %s\n", options_p->html_path,
                 std::strerror(html_error));
  // a program that failed says more than a report that could not follow it
  // (`postprof lockpost 8 100000 2>&1 | head -1`: SIGPIPE, then EPIPE)
  int program_status = Exit_status(&run);
  if (program_status == 0 && (report_error != 0 || trace_error != 0 || html_error != 0))
    return STATUS_OWN_FAILURE;
  return program_status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // a buffer for stderr: unbuffered, each message would take 8 KiB of stack
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
  Take_signals(&launch);
  options_s options;
  std::string message;
  if (!Parse_options(argc, argv, &options, &message)) Fail_usage(message);
  switch (options.command) {
    case COMMAND_HELP:
      return Help();
    case COMMAND_COMPARE:
      return Compare(&options);
    case COMMAND_RUN:
      break;
  }
  return Run(&options);
}
