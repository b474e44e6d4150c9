// Repeated whole runs at, above and far above the core count, each piped
// through postcheck: a lost, doubled, misrouted or reordered message fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

struct stress_case_s {
  int32_t threads;
  int32_t messages;
  int repetitions;
};

// Message counts shrink as thread counts grow, which bounds the total work: 300 threads with 50
// messages make 15000 lines a run, 600 with 10 make 6000.
std::vector<stress_case_s> Stress_cases() {
#if POST_UNDER_TSAN
  return {{posttest::Cores(), 2000, 3}, {2 * posttest::Cores(), 200, 2}};
#else
  return {{posttest::Cores(), 20000, 5}, {2 * posttest::Cores(), 5000, 5}, {300, 50, 3}, {600, 10, 2}};
#endif
}

class StressTest : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Programs, StressTest, testing::Values(LOCKPOST_PATH, CRITPOST_PATH),
                         [](const auto& info) {
                           std::string path = info.param;
                           // Test names may not contain slashes, so only the part after the last
                           // one is kept; with no slash, npos + 1 wraps to 0 and the whole string
                           // is used.
                           return path.substr(path.rfind('/') + 1);
                         });

TEST_P(StressTest, EveryRunIsExactlyRight) {
  for (const stress_case_s& test_case : Stress_cases()) {
    std::string threads = std::to_string(test_case.threads);
    std::string messages = std::to_string(test_case.messages);
    for (int repetition = 0; repetition < test_case.repetitions; ++repetition) {
      SCOPED_TRACE(threads + " " + messages + " #" + std::to_string(repetition));
      posttest::launch_s launch;
      // Bash assigns the arguments after the script from $0 on: the program under test, postcheck,
      // threads, messages. Without pipefail, postcheck's status alone would count and a timeout or
      // failure of the program would be masked.
      launch.path = "/bin/bash";
      // a run that hangs ends in 60 s and fails
      launch.argv = {"bash", "-c",
                     "set -o pipefail; timeout 60 \"$0\" \"$2\" \"$3\" | \"$1\" \"$2\" \"$3\"",
                     GetParam(), POSTCHECK_PATH, threads, messages};
      posttest::run_s run = posttest::Run(&launch);
      EXPECT_EQ(run.status, 0) << run.err;
      // Exact equality means any extra text in run.err fails too. The product is widened to 64
      // bits before multiplying.
      EXPECT_EQ(run.err, "postcheck: all " +
                             std::to_string(int64_t{test_case.threads} * test_case.messages) +
                             " lines as expected\n");
    }
  }
}

}  // namespace
