// Both programs as processes: the command line, whole runs against the
// checker's oracle, and the failures that must not pass for success.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "process.hpp"

namespace {

using posttest::launch_s;
using posttest::run_s;

struct program_case_s {
  const char* name;
  const char* path;
};

void PrintTo(const program_case_s& program, std::ostream* out_p) { *out_p << program.name; }

const program_case_s PROGRAMS[] = {{"lockpost", LOCKPOST_PATH}, {"critpost", CRITPOST_PATH}};

class ProgramTest : public testing::TestWithParam<program_case_s> {
 protected:
  std::string Path() const { return GetParam().path; }
  std::string Name() const { return GetParam().name; }
};

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, testing::ValuesIn(PROGRAMS),
                         [](const auto& info) { return std::string(info.param.name); });

std::string Usage_text(const std::string& prog_name) {
  return "usage: " + prog_name +
         " <number of threads> <number of messages>\n"
         "   number of messages = number sent by each thread\n";
}

TEST_P(ProgramTest, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"4"}, {"4", "5", "6"}, {"0", "5"}, {"-3", "5"}, {"abc", "5"}, {"", "5"}, {"4", "-1"},
      {"-2147483649", "1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    run_s run = posttest::Run_args(Path(), args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Usage_text(Path()));
  }
}

TEST_P(ProgramTest, UsageNamesTheProgramAsStarted) {
  launch_s launch;
  launch.path = Path();
  launch.argv = {"./renamed-post"};
  run_s run = posttest::Run(&launch);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Usage_text("./renamed-post"));
}

// Oversubscribed runs spin in every waiting thread; under ThreadSanitizer
// each spin is so slow that they keep to a little above the core count.
#if POST_UNDER_TSAN
constexpr int32_t MANY = 24;
constexpr int32_t CROWD = 32;
#else
constexpr int32_t MANY = 48;
constexpr int32_t CROWD = 200;
#endif

TEST_P(ProgramTest, RunsPrintExactlyTheExpectedLines) {
  struct {
    std::string threads_text;
    std::string messages_text;
    int32_t threads;
    int32_t messages;
    int processors;  // the processors the run may use; 0: all
  } const cases[] = {
      {"1", "0", 1, 0, 0},
      {"6", "0", 6, 0, 0},
      {"4", "abc", 4, 0, 0},
      {"1", "300", 1, 300, 0},
      {"2", "2000", 2, 2000, 0},
      {"15", "1000", 15, 1000, 0},
      {std::to_string(MANY), "200", MANY, 200, 0},
      {"12abc", "50", 12, 50, 0},
      {" +3", "3.9", 3, 3, 0},
      {std::to_string(CROWD), "20", CROWD, 20, 0},
      // far more threads than processors
#if POST_UNDER_TSAN
      {"24", "20", 24, 20, 1},
      {"48", "10", 48, 10, 2},
#else
      {"200", "20", 200, 20, 1},
      {"500", "10", 500, 10, 2},
      {"64", "300", 64, 300, 2},
#endif
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.threads_text + " " + test_case.messages_text + " on " +
                 std::to_string(test_case.processors) + " processors");
    launch_s launch;
    launch.path = Path();
    launch.argv = {Path(), test_case.threads_text, test_case.messages_text};
    launch.processors = test_case.processors;
    posttest::Expect_exact_run(posttest::Run(&launch), test_case.threads, test_case.messages);
  }
}

#if !POST_UNDER_TSAN
TEST_P(ProgramTest, ACrowdOnOneProcessorGivesItAwayWhileItWaits) {
  // a waiter that spun out its time slices would keep the threads it waits
  // for off the one processor: some 16 s of CPU for this run, against a
  // few tenths of a second when every waiting pass yields
  launch_s launch;
  launch.path = Path();
  launch.argv = {Path(), "2000", "1"};
  launch.processors = 1;
  launch.cpu_limit = 5;
  posttest::Expect_exact_run(posttest::Run(&launch), 2000, 1);
}
#endif

TEST_P(ProgramTest, OneThreadReceivesInTheOrderSent) {
  // std::mt19937 seeded with 0: 2357136044, 2546248239, 3071714933, ...
  run_s run = posttest::Run_args(Path(), {"1", "4"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "Thread 0 > received 6044 from 0\n"
            "Thread 0 > received 4933 from 0\n"
            "Thread 0 > received 8963 from 0\n"
            "Thread 0 > received 5427 from 0\n");
}

TEST_P(ProgramTest, RefusesATeamTheRuntimeWillNotGive) {
  struct {
    const char* env;
    std::string want_err;
  } const cases[] = {
      {"OMP_THREAD_LIMIT=3", Name() + ": cannot run 4 threads: the OpenMP thread limit is 3\n"},
      {"OMP_MAX_ACTIVE_LEVELS=0",
       Name() + ": asked for 4 threads, the OpenMP runtime granted 1\n"},
      // dynamic adjustment would grant about one thread per idle core; the
      // program turns it off, and the run completes
      {"OMP_DYNAMIC=true", ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.env);
    bool completes = test_case.want_err.empty();
    std::string threads = completes ? std::to_string(2 * posttest::Cores() + 8) : "4";
    launch_s launch;
    launch.path = Path();
    launch.argv = {Path(), threads, "100"};
    launch.env = {test_case.env};
    run_s run = posttest::Run(&launch);
    if (completes) {
      posttest::Expect_exact_run(run, std::stoi(threads), 100);
    } else {
      EXPECT_EQ(run.err, test_case.want_err);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_P(ProgramTest, RefusesThreadCountsTheMachineCannotRun) {
  // 64 KiB of stack leave room for the team start of 256 threads
  launch_s launch;
  launch.path = Path();
  launch.argv = {Path(), "1000", "1"};
  launch.stack_limit = 64 * 1024;
  run_s run = posttest::Run(&launch);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, Name() + ": cannot run 1000 threads: the stack size (ulimit -s) allows at most 256\n");

  run = posttest::Run_args(Path(), {"2147483647", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind(Name() + ": cannot run 2147483647 threads: ", 0), 0u) << run.err;
}

TEST_P(ProgramTest, EveryKindOfStdoutGetsExactlyTheLines) {
  constexpr int32_t THREADS = 4;
  constexpr int32_t MESSAGES = 2000;
  constexpr long long LINES = THREADS * MESSAGES;
  struct {
    const char* name;
    posttest::stdout_e kind;
  } const cases[] = {
      {"a regular file", posttest::STDOUT_FILE},
      {"a terminal", posttest::STDOUT_TERMINAL},
      {"a non-blocking pipe with a slow reader", posttest::STDOUT_SLOW_PIPE},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    launch_s launch;
    launch.path = Path();
    launch.argv = {Path(), std::to_string(THREADS), std::to_string(MESSAGES)};
    launch.stdout_kind = test_case.kind;
    run_s run = posttest::Run(&launch);
    posttest::Expect_exact_run(run, THREADS, MESSAGES);
    // a terminal gets a write per line (a sanitizer's runtime may add its
    // own); elsewhere a write carries many
    if (test_case.kind == posttest::STDOUT_TERMINAL) {
      EXPECT_GE(run.writes, LINES);
    } else if (test_case.kind == posttest::STDOUT_FILE) {
      ASSERT_GE(run.writes, 0) << "the child's write count could not be read";
      EXPECT_LT(run.writes, LINES / 4);
    }
  }
}

TEST_P(ProgramTest, AFailedStdoutIsAFailureAndEndsTheRunSoon) {
  // more messages than any machine could pass in the CPU time allowed: only
  // a run that stops sending once stdout has failed gets to its report
  struct {
    const char* name;
    posttest::stdout_e kind;
    const char* want_reason;
    long long want_writes;  // the one that fails, then the message; a closed stdout counts none
  } const cases[] = {
      {"stdout on /dev/full", posttest::STDOUT_FILE, "No space left on device", 2},
      {"stdout closed", posttest::STDOUT_CLOSED, "Bad file descriptor", 1},
      {"a closed pipe with SIGPIPE ignored", posttest::STDOUT_CLOSED_PIPE, "Broken pipe", 2},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    launch_s launch;
    launch.path = Path();
    // enough threads that some wait at stdout's lock when the write fails
    launch.argv = {Path(), "8", "2147483647"};
    launch.stdout_kind = test_case.kind;
    if (test_case.kind == posttest::STDOUT_FILE) launch.stdout_path = "/dev/full";
    launch.ignore_sigpipe = true;
    launch.cpu_limit = 120;  // a hang fails by SIGXCPU instead of stalling the suite
    run_s run = posttest::Run(&launch);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Name() + ": write error: " + test_case.want_reason + "\n");
#if !POST_UNDER_SANITIZER
    // a failure is noted before stdout's lock is released, so no other
    // thread writes after it
    EXPECT_EQ(run.writes, test_case.want_writes);
#endif
  }
}

// A run under limits of its process: whatever it does, it never ends by a
// signal, and ends either with exactly the lines or with status 1, a
// message and only right lines. Some rows must also end a given way.
enum outcome_e {
  ANY,          // one of the ways below, or finished
  REFUSED,      // before the team starts, nothing sent
  WRITE_ERROR,  // stdout refused a write
};

struct limit_case_s {
  std::string name;
  int32_t threads;
  int32_t messages;
  long stack_limit;           // ulimit -s, bytes; 0: inherited
  long long address_limit;    // ulimit -v, bytes; 0: inherited
  long long file_size_limit;  // ulimit -f, bytes; 0: inherited
  std::string stack_size;     // OMP_STACKSIZE, or empty
  int processors;             // 0: all
  outcome_e want;
};

std::vector<limit_case_s> Limit_cases() {
  constexpr long long KIB = 1024;
  constexpr long long MIB = 1024 * KIB;
  std::vector<limit_case_s> cases = {
      // far too little room beside the stacks, whatever else the process maps
      {"24 KiB stacks, 30,000 KiB", 90, 50000, 24 * KIB, 30000 * KIB, 0, "", 0, REFUSED},
      {"OMP_STACKSIZE=24k, 35,000 KiB", 200, 20000, 0, 35000 * KIB, 0, "24k", 0, REFUSED},
      // a file-size limit: the write that reaches it is cut short there
      {"a file-size limit", 16, 100000, 0, 0, 100 * KIB, "", 0, WRITE_ERROR},
  };
  if (!posttest::ON_LIBOMP) {
    // little stack in every thread, and memory that runs out on one
    // processor, here (on another machine it may start or not, or finish):
    // the failing thread reports with the stack it has. (On LLVM's runtime
    // such runs pile up fewer messages and crawl.)
    for (long long kib : {40000, 44000, 48000, 52000})
      cases.push_back({"24 KiB stacks, " + std::to_string(kib) + " KiB", 90, 50000, 24 * KIB,
                       kib * KIB, 0, "", 1, ANY});
    for (long long kib : {45000, 50000, 55000, 58000})
      cases.push_back({"OMP_STACKSIZE=24k, " + std::to_string(kib) + " KiB", 200, 20000, 0,
                       kib * KIB, 0, "24k", 1, ANY});
    // below the least a thread may have, libgomp keeps its default (LLVM's
    // runtime takes its own least, too small for these threads, and aborts)
    cases.push_back(
        {"OMP_STACKSIZE=8k, 830,000 KiB", 100, 1000, 8 * MIB, 830000 * KIB, 0, "8k", 0, REFUSED});
  }
  // from too little for the team to start to enough for the whole run
  for (long long megabytes : {40, 50, 60, 70, 80, 90, 100, 120, 150, 200, 300, 400})
    for (int32_t threads : {2, 8})
      cases.push_back({std::to_string(megabytes) + " MB", threads, 20000, 8 * MIB,
                       megabytes * 1000 * 1000, 0, "", 0, ANY});
  // across the size of the team's stacks, where the allocator once died
  // setting up a new thread: 99 stacks of 8 MiB (asked for, or the default
  // kept), then 1999 of 64 KiB
  for (long long kib = 800 * 1024; kib <= 880 * 1024; kib += 2 * 1024)
    for (const char* stack_size : {"", "8k"})
      if (*stack_size == '\0' || !posttest::ON_LIBOMP)
        cases.push_back({std::to_string(kib) + " KiB, OMP_STACKSIZE " + stack_size, 100, 1000,
                         8 * MIB, kib * KIB, 0, stack_size, 0, ANY});
  for (long long kib = 130000; kib <= 300000; kib += 10000)
    cases.push_back({std::to_string(kib) + " KiB", 2000, 10, 0, kib * KIB, 0, "64k", 0, ANY});
  return cases;
}

// What is left of stderr without the OpenMP runtime's own warnings about
// a stack size it will not use (libgomp's, and LLVM's runtime's).
std::string Without_runtime_warnings(const std::string& err) {
  std::istringstream lines(err);
  std::string kept;
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line.rfind("libgomp: Stack size", 0) != 0 && line.rfind("OMP: ", 0) != 0)
      kept += line + "\n";
  return kept;
}

TEST_P(ProgramTest, LimitsEndARunCleanlyNeverByASignal) {
  for (const limit_case_s& test_case : Limit_cases()) {
    SCOPED_TRACE(test_case.name + ", " + std::to_string(test_case.threads) + " threads");
#if POST_UNDER_SANITIZER
    // sanitizers reserve far more address space, and stack, than these allow
    if (test_case.address_limit > 0 || test_case.stack_limit > 0) continue;
#endif
    // ThreadSanitizer's own runtime dies by SIGBUS under a file-size limit
    if (posttest::UNDER_TSAN && test_case.file_size_limit > 0) continue;
    launch_s launch;
    launch.path = Path();
    launch.argv = {Path(), std::to_string(test_case.threads), std::to_string(test_case.messages)};
    launch.clean_env = true;  // the environment takes room on a small stack
    if (!test_case.stack_size.empty()) launch.env = {"OMP_STACKSIZE=" + test_case.stack_size};
    launch.stack_limit = test_case.stack_limit;
    launch.address_limit = test_case.address_limit;
    launch.file_size_limit = test_case.file_size_limit;
    launch.processors = test_case.processors;
    run_s run = posttest::Run(&launch);
    ASSERT_EQ(run.signal, 0) << run.err;
    if (!test_case.stack_size.empty()) run.err = Without_runtime_warnings(run.err);
    switch (test_case.want) {
      case ANY:
        break;
      case REFUSED:
        EXPECT_EQ(run.err.rfind(Name() + ": cannot run ", 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
        break;
      case WRITE_ERROR:
        // the file holds whole lines up to the limit, the last one perhaps cut there
        EXPECT_EQ(run.err, Name() + ": write error: File too large\n");
        EXPECT_EQ(static_cast<long long>(run.out.size()), test_case.file_size_limit);
        run.out.erase(run.out.rfind('\n') + 1);
        break;
    }
    if (run.status == 0) {
      EXPECT_EQ(test_case.want, ANY);
      posttest::Expect_exact_run(run, test_case.threads, test_case.messages);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err, "");
      posttest::Expect_only_missing(run.out, test_case.threads, test_case.messages);
    }
  }
}

TEST_P(ProgramTest, AClosedPipeEndsTheRunAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    signal(SIGPIPE, SIG_DFL);
    execl(Path().c_str(), Path().c_str(), "8", "100000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char first[64];
  ASSERT_GT(read(fds[0], first, sizeof first), 0);
  close(fds[0]);  // like `| head -1`
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST(PostcheckCommand, ExitsByVerdict) {
  struct {
    const char* input;
    const char* args;
    int want_status;
    const char* want_err_start;
  } const cases[] = {
      {"Thread 0 > received 6044 from 0\\n", "1 1", 0, "postcheck: all 1 lines as expected"},
      {"", "1 0", 0, "postcheck: all 0 lines as expected"},
      {"", "1 1", 1, "postcheck: 0 lines read, 1 expected\npostcheck: 1 missing"},
      {"x\\n", "1 0", 1, "postcheck: 1 lines read, 0 expected\npostcheck: 1 malformed"},
      {"", "0 1", 2, "usage: postcheck"},
      {"", "4 5x", 2, "usage: postcheck"},
      {"", "' 1' 1", 2, "usage: postcheck"},
      {"", "1 -0", 2, "usage: postcheck"},
      {"", "2147483647 1", 1, "postcheck: 0 lines read, 2147483647 expected"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(std::string(test_case.input) + " | postcheck " + test_case.args);
    launch_s launch;
    launch.path = "/bin/bash";
    launch.argv = {"bash", "-c",
                   std::string("printf '") + test_case.input + "' | \"$0\" " + test_case.args,
                   POSTCHECK_PATH};
    run_s run = posttest::Run(&launch);
    EXPECT_EQ(run.status, test_case.want_status);
    EXPECT_EQ(run.err.rfind(test_case.want_err_start, 0), 0u) << run.err;
  }
}

}  // namespace
