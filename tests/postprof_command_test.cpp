// postprof's launcher as a caller sees it: the command line's messages,
// output files that are one file, the wait under a parent that ignores
// SIGCHLD, the signals it passes on, the limits it runs under, and the
// search for the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

using posttest::launch_s;
using posttest::Run_postprof_script;
using posttest::run_s;

// The profiler is not preloaded into sanitized programs (the sanitizer's
// runtime must come first), so a row that starts a program is skipped there.
#if POST_UNDER_SANITIZER
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

std::string Temp_folder() {
  char name[] = "/tmp/postprof-command-XXXXXX";
  return mkdtemp(name) != nullptr ? name : "";
}

void Remove_folder(const std::string& folder) {
  std::string command = "rm -rf '" + folder + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether the report's first line tells this end: "exit status 7", or "signal 11".
bool Report_tells(const std::string& report, const std::string& end) {
  std::string first = report.substr(0, report.find('\n'));
  for (size_t at = first.find(end); at != std::string::npos; at = first.find(end, at + 1)) {
    size_t after = at + end.size();
    if (after == first.size() || !std::isdigit(static_cast<unsigned char>(first[after])))
      return true;
  }
  return false;
}

// A caller that ignores SIGCHLD: perl, which sets it to be ignored and
// then execs postprof, as some supervisors do.
const char IGNORING_CHLD[] = "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 99";

TEST(ProfiledLauncher, UnderAParentThatIgnoresSigchldTheStatusIsTheProgramsAndSoIsTheReport) {
  struct {
    const char* what;
    std::vector<std::string> command;
    int want_status;
    std::string want_in_report;
  } const cases[] = {
      {"an exit status", {"sh", "-c", "exit 7"}, 7, "exit status 7"},
      {"/bin/false", {"/bin/false"}, 1, "exit status 1"},
      {"a program killed by SIGSEGV", {"sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV, "signal 11"},
      {"lockpost", {LOCKPOST_PATH, "2", "100"}, 0, "exit status 0"},
  };
  std::string folder = Temp_folder();
  std::string report_path = folder + "/report.txt";
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    launch_s launch;
    launch.path = "/usr/bin/perl";
    launch.argv = {"perl", "-e", IGNORING_CHLD, POSTPROF_PATH, "-o", report_path};
    launch.argv.insert(launch.argv.end(), test_case.command.begin(), test_case.command.end());
    run_s run = posttest::Run(&launch);
    EXPECT_EQ(run.status, test_case.want_status) << run.err;
    std::string report = Slurp(report_path);
    EXPECT_TRUE(Report_tells(report, test_case.want_in_report)) << report;
    if (test_case.command[0] == LOCKPOST_PATH) posttest::Expect_exact_run(run, 2, 100);
  }
  Remove_folder(folder);
}

TEST(ProfiledLauncher, TheProgramInheritsTheSignalStateAndTimersThatPostprofInherited) {
  // each parent sets some state and execs the command: the program sees
  // the same under postprof as without it
  const std::string look = "grep -E '^Sig(Blk|Ign)' /proc/self/status";
  struct {
    const char* what;
    const char* parent;
  } const cases[] = {
      {"nothing set", "exec @ARGV"},
      {"SIGCHLD, SIGHUP, SIGPIPE and SIGXFSZ ignored",
       "$SIG{$_} = 'IGNORE' for qw(CHLD HUP PIPE XFSZ); exec @ARGV"},
      {"SIGUSR1, SIGTERM and SIGCHLD blocked",
       "use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGUSR1, SIGTERM, SIGCHLD));"
       " exec @ARGV"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    run_s plain = posttest::Run_args("/usr/bin/perl", {"-e", test_case.parent, "sh", "-c", look});
    run_s profiled = posttest::Run_args(
        "/usr/bin/perl", {"-e", test_case.parent, POSTPROF_PATH, "-o", "/dev/null", "sh", "-c", look});
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out, "");
    EXPECT_EQ(profiled.out, plain.out);
  }
  // an alarm set before postprof goes off in the program, which may cancel it
  run_s alarm = posttest::Run_args(
      "/usr/bin/perl", {"-e", "alarm 30; exec @ARGV", POSTPROF_PATH, "-o", "/dev/null",
                        "/usr/bin/perl", "-e", "my $left = alarm 0; print $left > 20 ? 'kept' : $left"});
  EXPECT_EQ(alarm.status, 0);
  EXPECT_EQ(alarm.out, "kept");
}

// $0 postprof, $1 the report, $2 the signal, $3 the program (a bash
// script), which says it is ready once it is.
const char ONCE_READY[] =
    "fifo=$(mktemp -u); mkfifo \"$fifo\" || exit\n"
    "\"$0\" -o \"$1\" bash -c \"$3\" >\"$fifo\" & pid=$!\n"
    "exec 3<\"$fifo\"; rm \"$fifo\"; read -r line <&3\n"
    "kill -$2 $pid; wait $pid";

TEST(ProfiledLauncher, EverySignalThatWouldEndItGoesToTheProgramWhichDecides) {
  struct {
    std::string signal;
    int want_status;
    std::string want_in_report;
  } cases[] = {
      {"TERM", 42, ""}, {"HUP", 42, ""},    {"USR1", 42, ""},   {"USR2", 42, ""},
      {"ALRM", 42, ""}, {"VTALRM", 42, ""}, {"PROF", 42, ""},   {"IO", 42, ""},
      {"PWR", 42, ""},  {"STKFLT", 42, ""}, {"XCPU", 42, ""},   {"XFSZ", 42, ""},
      {"PIPE", 42, ""}, {"RTMIN", 42, ""},  {"RTMIN+5", 42, ""}, {"RTMAX", 42, ""},
      // left at its default, it ends the program
      {"USR1", 128 + SIGUSR1, "signal 10"},
  };
  std::string folder = Temp_folder();
  std::string report_path = folder + "/report.txt";
  for (auto& test_case : cases) {
    bool trapped = test_case.want_in_report.empty();
    SCOPED_TRACE(test_case.signal + (trapped ? ", trapped" : ", at its default"));
    // a signal that never comes ends the program in ten seconds, with status 3;
    // bash runs a trap at once in `wait`, and never amid a command's expansion
    std::string program = trapped ? "trap 'kill $!; exit 42' " + test_case.signal +
                                        "; sleep 10 & echo ready; wait $!; exit 3"
                                  : "echo ready; exec sleep 10";
    if (trapped) test_case.want_in_report = "exit status 42";
    run_s run = Run_postprof_script(ONCE_READY, {report_path, test_case.signal, program});
    EXPECT_EQ(run.status, test_case.want_status) << run.err;
    std::string report = Slurp(report_path);
    EXPECT_TRUE(Report_tells(report, test_case.want_in_report)) << report;
  }
  Remove_folder(folder);
}

TEST(ProfiledLauncher, OnceTheProgramHasEndedASignalActsOnPostprofButThoseOfItsWrites) {
  // $0 postprof, $1 lockpost, $2 the signal, $3 the number of the write call.
  // The trace, a megabyte and more, overfills the pipe it goes to, which
  // nothing reads until the signal has gone: postprof writes only once its
  // program is reaped, so the signal comes after that.
  const std::string script =
      "set -m; fifo=$(mktemp -u); mkfifo \"$fifo\" || exit; exec 3<>\"$fifo\"\n"
      "\"$0\" -o /dev/null --trace \"$fifo\" \"$1\" 4 100000 >/dev/null & pid=$!\n"
      "until read -r call rest </proc/$pid/syscall && [ \"$call\" = \"$3\" ]; do\n"
      "  [ -e /proc/$pid ] || { rm \"$fifo\"; exit 99; }\n"
      "  sleep 0.01\n"
      "done\n"
      "kill -\"$2\" $pid; cat <&3 >/dev/null & drain=$!\n"
      "wait $pid; status=$?; kill $drain; rm \"$fifo\"; exit $status";
  struct {
    const char* name;
    int want_status;  // 99: the trace never waited
  } const cases[] = {
      {"TERM", 128 + SIGTERM},
      {"HUP", 128 + SIGHUP},
      {"INT", 128 + SIGINT},
      {"USR1", 128 + SIGUSR1},
      {"ALRM", 128 + SIGALRM},
      {"RTMIN", 128 + SIGRTMIN},
      // ignored from then on, so that a report it cannot write is a write error
      {"PIPE", 0},
      {"XFSZ", 0},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    run_s run = Run_postprof_script(script, {LOCKPOST_PATH, test_case.name, std::to_string(SYS_write)});
    EXPECT_EQ(run.status, test_case.want_status) << run.err;
  }
}

TEST(PostprofLauncher, LimitsItCannotWorkUnderAreNamedNeverASignal) {
  // $0 postprof, $1 a report file that must not be emptied by a refusal
  const std::string close_inherited =
      "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done; ";
  struct {
    const char* what;
    std::string script;
    bool starts;  // the program runs
    int want_status;
    std::string want_err;  // the start of stderr's last line
  } const cases[] = {
      {"too few descriptors", "ulimit -n 10; exec \"$0\" -o \"$1\" /bin/true", false, 125,
       "postprof: the open-file limit (ulimit -n) is 10, and postprof needs 14 here: it keeps its "
       "own descriptors at 10 and above"},
      {"one descriptor short of three outputs",
       close_inherited + "ulimit -n 15; exec \"$0\" -o \"$1\" --trace /dev/null --html /dev/null true",
       false, 125, "postprof: the open-file limit (ulimit -n) is 15, and postprof needs 16 here"},
      {"just enough descriptors", close_inherited + "ulimit -n 13; exec \"$0\" /bin/true", true, 0,
       "postprof: "},
      {"a file-size limit below the profile's header", "ulimit -f 2; exec \"$0\" -o \"$1\" /bin/true",
       false, 125,
       "postprof: the profile's 4096-byte header does not fit the file-size limit (ulimit -f) of "
       "2048 bytes"},
      {"a trace that meets the file-size limit",
       "ulimit -f 2048; exec \"$0\" -o \"$1\" --trace \"$1.json\" --trace-from 0 "
       "--trace-events 100000 \"$2\" 8 20000 >/dev/null",
       true,
       125, "postprof: cannot write the trace to "},
  };
  std::string folder = Temp_folder();
  std::string report_path = folder + "/report.txt";
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    if (SANITIZED && test_case.starts) continue;
    std::ofstream(report_path) << "kept\n";
    run_s run = Run_postprof_script(test_case.script, {report_path, LOCKPOST_PATH});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, test_case.want_status) << run.err;
    std::string err = run.err;
    if (!err.empty() && err.back() == '\n') err.pop_back();
    std::string last = err.substr(err.rfind('\n') + 1);
    EXPECT_EQ(last.rfind(test_case.want_err, 0), 0u) << run.err;
    if (!test_case.starts) {
      EXPECT_EQ(Slurp(report_path), "kept\n");
    }
  }
  if (!SANITIZED) {
    // the program alone, with nothing in its environment, runs at 20 KiB of
    // stack: so must postprof; a smaller stack makes /bin/true fail by itself
    launch_s launch;
    launch.path = POSTPROF_PATH;
    launch.argv = {POSTPROF_PATH, "/bin/true"};
    launch.clean_env = true;
    launch.stack_limit = 20 * 1024;
    for (int round = 0; round < 20; ++round) {  // the stack's start moves by up to 8 KiB a run
      run_s run = posttest::Run(&launch);
      ASSERT_EQ(run.signal, 0) << "round " << round;
      ASSERT_EQ(run.status, 0) << run.err;
      ASSERT_TRUE(Report_tells(run.err, "exit status 0")) << run.err;
    }
  }
  Remove_folder(folder);
}

TEST(PostprofLauncher, ACommandLineItCannotFollowIsNamedWholeAndNothingRuns) {
  std::string folder = Temp_folder();
  std::string marker = folder + "/started";
  std::string a = folder + "/a.csv";
  std::string b = folder + "/b.csv";
  std::ofstream(a) << "a\n";
  std::ofstream(b) << "b\n";
  const std::vector<std::string> touch = {"touch", marker};
  auto with = [&](std::vector<std::string> args, bool run_touch = true) {
    if (run_touch) args.insert(args.end(), touch.begin(), touch.end());
    return args;
  };
  struct {
    std::vector<std::string> args;
    std::string want_err;  // stderr's first line
  } const cases[] = {
      {with({"--csv=1"}), "postprof: option '--csv' doesn't allow an argument"},
      {with({"--cs=1"}), "postprof: option '--csv' doesn't allow an argument"},
      {with({"--help=x"}), "postprof: option '--help' doesn't allow an argument"},
      {with({"--compare=x", a, b}, false), "postprof: option '--compare' doesn't allow an argument"},
      {with({"--frobnicate=2"}), "postprof: unknown option '--frobnicate=2'"},
      {with({"--trace-", "x"}),
       "postprof: option '--trace-' is ambiguous: --trace-events, --trace-total, --trace-from, "
       "--trace-for"},
      {with({"--trace-f", "1"}), "postprof: option '--trace-f' is ambiguous: --trace-from, --trace-for"},
      {{"--out"}, "postprof: option '--output' needs an argument"},
      {{"-o"}, "postprof: option '-o' needs an argument"},
      {with({"-ox"}, false), "postprof: no program to run"},
      // the window is the trace's: nothing else shows it
      {with({"--trace-from", "1"}), "postprof: --trace-from sets the trace's window: it wants --trace or --html"},
      {with({"--csv", "--trace-for", "1"}), "postprof: --trace-for sets the trace's window: it wants --trace or --html"},
      {with({"--trace", "/dev/null", "--trace-from", "-1"}),
       "postprof: --trace-from wants a number of seconds, such as 1.5, not '-1'"},
      {with({"--trace", "/dev/null", "--trace-from", "1e3"}),
       "postprof: --trace-from wants a number of seconds, such as 1.5, not '1e3'"},
      {with({"--trace", "/dev/null", "--trace-from", ""}),
       "postprof: --trace-from wants a number of seconds, such as 1.5, not ''"},
      {with({"--trace", "/dev/null", "--trace-from", "."}),
       "postprof: --trace-from wants a number of seconds, such as 1.5, not '.'"},
      {with({"--trace", "/dev/null", "--trace-for", "0"}),
       "postprof: --trace-for wants a number of seconds above 0, such as 1.5, not '0'"},
      {with({"--trace", "/dev/null", "--trace-for", "0.000"}),
       "postprof: --trace-for wants a number of seconds above 0, such as 1.5, not '0.000'"},
      {{"--compare"}, "postprof: --compare wants two saved profiles or more"},
      {{"--compare", a}, "postprof: --compare wants two saved profiles or more"},
      {{"--compare", "--", a}, "postprof: --compare wants two saved profiles or more"},
      {{"--csv", "--compare", a, b}, "postprof: --csv is for a run, and --compare runs no program"},
      {{"--trace", "/dev/null", "--compare", a, b},
       "postprof: --trace is for a run, and --compare runs no program"},
      {{"--trace-events", "30", "--compare", a, b},
       "postprof: --trace-events is for a run, and --compare runs no program"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(testing::PrintToString(test_case.args));
    run_s run = posttest::Run_args(POSTPROF_PATH, test_case.args);
    EXPECT_EQ(run.status, 125);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), test_case.want_err);
    EXPECT_NE(run.err.find("\nusage: postprof "), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(marker)) << "the program ran";
  }

  // and what it takes: the program runs
  const std::vector<std::string> accepted[] = {
      {"--trace", "/dev/null", "--trace-from", "0", "--trace-for", "1.5"},
      {"--trace", "/dev/null", "--trace-from", ".5", "--trace-for", "2."},
      {"--trace", "/dev/null", "--trace-for", "0.000001", "--trace-events", "3"},
      {"--out", "/dev/null", "--trace", "/dev/null", "--trace-e", "30", "--trace-fr", "10"},
      {"-o/dev/null", "-t", "/dev/null", "--"},
  };
  for (const auto& args : accepted) {
    SCOPED_TRACE(testing::PrintToString(args));
    if (SANITIZED) continue;
    run_s run = posttest::Run_args(POSTPROF_PATH, with(args));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Exists(marker));
    unlink(marker.c_str());
  }

  run_s help = posttest::Run_args(POSTPROF_PATH, {"--help", "touch", marker});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: postprof ", 0), 0u);
  EXPECT_EQ(help.err, "");
  run_s full = Run_postprof_script("\"$0\" --help >/dev/full", {});
  EXPECT_EQ(full.status, 125);
  EXPECT_EQ(full.err, "postprof: cannot write the help: No space left on device\n");
  EXPECT_FALSE(Exists(marker));
  Remove_folder(folder);
}

TEST(PostprofLauncher, OutputsThatAreOneFileAreRefusedBeforeAnyIsEmptied) {
  // in a folder of its own: kept (a file with text), link (a symbolic link
  // to it), hard (a hard link to it), a.csv and b.csv (profiles to compare),
  // prog (a program), and bin with a copy of postprof and its library
  std::string folder = Temp_folder();
  std::string kept = folder + "/kept";
  std::string marker = folder + "/started";
  std::ofstream(kept) << "kept\n";
  ASSERT_EQ(symlink(kept.c_str(), (folder + "/link").c_str()), 0);
  ASSERT_EQ(link(kept.c_str(), (folder + "/hard").c_str()), 0);
  std::ofstream(folder + "/a.csv") << "a\n";
  std::ofstream(folder + "/b.csv") << "b\n";
  auto in = [&folder](const char* name) { return folder + "/" + name; };
  const std::string program = "#!/bin/sh\nexit 0\n";
  std::ofstream(in("prog")) << program;
  ASSERT_EQ(chmod(in("prog").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(in("bin").c_str(), 0700), 0);
  std::string copy = "cp '" POSTPROF_PATH "' '" POSTPROF_LIBRARY_PATH "' '" + in("bin") + "'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  const std::string library = Slurp(POSTPROF_LIBRARY_PATH);
  struct {
    std::vector<std::string> options;
    std::string want_err;  // "": accepted, and the program runs
    std::string program = "";  // "": touch the marker
    std::string path = "";     // PATH, where it is set
  } const cases[] = {
      {{"-o", in("kept"), "--trace", in("kept")}, "--output and --trace name one file: " + in("kept")},
      {{"-o", in("kept"), "--html", in("link")},
       "--output and --html name one file: " + in("kept") + " and " + in("link")},
      {{"--trace", in("hard"), "--html", in("kept")},
       "--trace and --html name one file: " + in("hard") + " and " + in("kept")},
      {{"-o", in("x/../kept"), "--trace", in("hard"), "--html", in("new")},
       "--output and --trace name one file: " + in("x/../kept") + " and " + in("hard")},
      // not there yet: made to be compared, then taken away again
      {{"-o", in("new"), "--trace", folder + "/./new"},
       "--output and --trace name one file: " + in("new") + " and " + folder + "/./new"},
      {{"--html", in("a.csv"), "--compare", in("a.csv"), in("b.csv")},
       "--html names " + in("a.csv") + ", a profile to compare"},
      {{"-o", in("kept"), "--compare", "--", in("b.csv"), in("a.csv"), in("hard")},
       "--output names " + in("hard") + ", a profile to compare"},
      {{"-o", in("link"), "--compare", in("b.csv"), in("hard")},
       "--output names " + in("hard") + ", a profile to compare"},
      // a character device takes any number of writers
      {{"-o", "/dev/null", "--trace", "/dev/null"}, ""},
      // emptied, they could not be run and would be lost
      {{"-o", in("prog")}, "--output names " + in("prog") + ", the program to run", in("prog")},
      {{"--html", in("a.csv"), "--trace", in("prog")}, "--trace names prog, the program to run",
       "prog", "/nonexistent:" + folder},
      {{"--trace", in("bin/libpostprof.so")},
       "--trace names " + in("bin/libpostprof.so") + ", the profiler's library"},
  };
  std::vector<std::string> mkdir_x = {"mkdir", in("x")};
  ASSERT_EQ(mkdir(in("x").c_str(), 0700), 0);
  for (const auto& test_case : cases) {
    SCOPED_TRACE(testing::PrintToString(test_case.options));
    if (SANITIZED && test_case.want_err.empty()) continue;
    launch_s launch;
    launch.path = in("bin/postprof");
    launch.argv = {launch.path};
    launch.argv.insert(launch.argv.end(), test_case.options.begin(), test_case.options.end());
    if (!test_case.program.empty())
      launch.argv.push_back(test_case.program);
    else if (std::find(launch.argv.begin(), launch.argv.end(), "--compare") == launch.argv.end())
      launch.argv.insert(launch.argv.end(), {"touch", marker});
    if (!test_case.path.empty()) {
      launch.clean_env = true;  // so that this PATH is the only one
      launch.env = {"PATH=" + test_case.path};
    }
    run_s run = posttest::Run(&launch);
    if (test_case.want_err.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(Exists(marker));
      unlink(marker.c_str());
      continue;
    }
    EXPECT_EQ(run.status, 125);
    EXPECT_EQ(run.err, "postprof: " + test_case.want_err + "\n");
    EXPECT_FALSE(Exists(marker)) << "the program ran";
    EXPECT_EQ(Slurp(kept), "kept\n");
    EXPECT_EQ(Slurp(in("a.csv")), "a\n");
    EXPECT_EQ(Slurp(in("prog")), program);
    EXPECT_EQ(Slurp(in("bin/libpostprof.so")), library);
    EXPECT_FALSE(Exists(in("new"))) << "a file made for the check stayed";
  }
  Remove_folder(folder);
}

TEST(ProfiledLauncher, FindsTheProgramAsAShellWould) {
  // in a folder of its own: no/prog not executable, yes/prog exits 3,
  // script/prog a script without #! that exits 4
  std::string folder = Temp_folder();
  for (const char* sub : {"/no", "/yes", "/script"}) mkdir((folder + sub).c_str(), 0700);
  std::ofstream(folder + "/no/prog") << "#!/bin/sh\nexit 9\n";
  std::ofstream(folder + "/yes/prog") << "#!/bin/sh\nexit 3\n";
  std::ofstream(folder + "/script/prog") << "exit 4\n";
  chmod((folder + "/yes/prog").c_str(), 0700);
  chmod((folder + "/script/prog").c_str(), 0700);
  struct {
    const char* what;
    std::string path;  // PATH
    std::string program;
    int want_status;
    std::string want_err;  // "": the program ran, and the report says how it ended
  } const cases[] = {
      {"past a file that cannot be run", folder + "/no:" + folder + "/yes", "prog", 3, ""},
      {"only a file that cannot be run", folder + "/no", "prog", 126,
       "postprof: prog: Permission denied\n"},
      {"not there", folder, "prog", 127, "postprof: prog: No such file or directory\n"},
      {"a script without #!, run by /bin/sh", folder + "/script", "prog", 4, ""},
      {"an empty entry, the current folder", ":", "yes/prog", 3, ""},
      {"a name with a slash, never searched", folder + "/yes", "./prog", 127,
       "postprof: ./prog: No such file or directory\n"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    run_s run = Run_postprof_script("cd \"$1\" && PATH=$2 exec \"$0\" \"$3\"",
                           {folder, test_case.path, test_case.program});
    EXPECT_EQ(run.status, test_case.want_status) << run.err;
    if (test_case.want_err.empty()) {
      EXPECT_TRUE(Report_tells(run.err, "exit status " + std::to_string(test_case.want_status)))
          << run.err;
    } else {
      EXPECT_EQ(run.err, test_case.want_err);
    }
  }
  // no PATH at all: the C library's default
  launch_s launch;
  launch.path = POSTPROF_PATH;
  launch.argv = {POSTPROF_PATH, "true"};
  launch.clean_env = true;
  run_s run = posttest::Run(&launch);
  EXPECT_EQ(run.status, 0) << run.err;
  Remove_folder(folder);
}

}  // namespace
