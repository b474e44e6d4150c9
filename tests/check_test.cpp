// The output checker must accept any interleaving of the right lines and
// name each kind of fault; otherwise the end-to-end tests could not fail.
// And it must keep to the size of its input, whatever the run it checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "process.hpp"

namespace {

using lines_t = std::vector<std::string>;

struct send_s {
  int32_t dest;
  int32_t value;
};

// What src sends, in order, drawn here as the programs draw it.
std::vector<send_s> Sends(int32_t src, int32_t thread_count, int32_t count) {
  std::mt19937 generator(static_cast<uint32_t>(src));
  std::vector<send_s> sends;
  for (int32_t msg_number = 0; msg_number < count; ++msg_number) {
    uint32_t value = generator() % 10000;
    uint32_t dest = generator() % static_cast<uint32_t>(thread_count);
    sends.push_back({static_cast<int32_t>(dest), static_cast<int32_t>(value)});
  }
  return sends;
}

std::string Line(int32_t dest, int32_t value, int32_t src) {
  return "Thread " + std::to_string(dest) + " > received " + std::to_string(value) + " from " +
         std::to_string(src) + "\n";
}

// Every expected line, senders interleaved round-robin.
lines_t Good_output(int32_t thread_count, int32_t send_max) {
  std::vector<std::vector<send_s>> sends;
  for (int32_t src = 0; src < thread_count; ++src)
    sends.push_back(Sends(src, thread_count, send_max));
  lines_t lines;
  for (int32_t msg_number = 0; msg_number < send_max; ++msg_number) {
    for (int32_t src = 0; src < thread_count; ++src) {
      const send_s& send = sends[static_cast<size_t>(src)][static_cast<size_t>(msg_number)];
      lines.push_back(Line(send.dest, send.value, src));
    }
  }
  return lines;
}

std::string Joined(const lines_t& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

TEST(Postcheck, AcceptsRightOutputInAnyOrderBetweenPairs) {
  // the larger ones: many senders, more than the generators kept at first;
  // and, by receiver, lines that need far more drawn than the lines read allow
  for (auto [threads, messages] :
       {std::pair{1, 0}, {1, 5}, {4, 300}, {9, 100}, {3000, 40}, {64, 2000}}) {
    SCOPED_TRACE(std::to_string(threads) + "x" + std::to_string(messages));
    lines_t round_robin = Good_output(threads, messages);
    // grouped by receiver, last receiver first: pairs keep their order
    lines_t by_receiver = round_robin;
    std::stable_sort(by_receiver.begin(), by_receiver.end(),
                     [](const std::string& a, const std::string& b) {
                       return std::stoi(a.substr(7)) > std::stoi(b.substr(7));
                     });
    for (const lines_t* lines_p : {&round_robin, &by_receiver}) {
      postcheck::report_s report = posttest::Check_text(Joined(*lines_p), threads, messages);
      EXPECT_TRUE(postcheck::Report_ok(&report)) << posttest::Report_text(&report);
      EXPECT_EQ(report.lines, int64_t{threads} * messages);
    }
  }
}

// The checker's own generator draws what the programs' std::mt19937 draws,
// across its blocks of 624 words and after a skip.
TEST(Postcheck, DrawsAsStdMt19937) {
  for (uint32_t seed : {0u, 1u, 2147483646u}) {
    for (uint64_t skip : {0u, 1u, 623u, 624u, 625u, 5000u}) {
      SCOPED_TRACE(std::to_string(seed) + " after " + std::to_string(skip));
      std::mt19937 want(seed);
      want.discard(skip);
      postcheck::twister_s got;
      postcheck::Twister_seed(&got, seed);
      postcheck::Twister_skip(&got, skip);
      for (int draw = 0; draw < 1500; ++draw) ASSERT_EQ(postcheck::Twister_draw(&got), want());
    }
  }
}

struct fault_case_s {
  const char* name;
  std::string input;
  int32_t threads;
  int32_t messages;
  std::vector<std::pair<postcheck::fault_e, int64_t>> want;  // these counts; others unchecked
  std::string want_example;  // the first example of the first kind, as shown; empty: unchecked
};

// A right output of 4 threads with 50 messages each, damaged.
std::string Damaged(const std::function<void(lines_t*)>& damage) {
  lines_t lines = Good_output(4, 50);
  damage(&lines);
  return Joined(lines);
}

TEST(Postcheck, NamesEachFault) {
  using postcheck::DOUBLED;
  using postcheck::MALFORMED;
  using postcheck::MISROUTED;
  using postcheck::MISSING;
  using postcheck::OUT_OF_REACH;
  using postcheck::UNEXPECTED;
  // the one line of "1 1" is "Thread 0 > received 6044 from 0"
  const std::string line_of_one = "Thread 0 > received 6044 from 0";
  // sender 0's first message in a run of 2147483647 threads
  const std::string first_of_vast = "Thread 398764592 > received 6044 from 0\n";
  // all of one sender's messages but the first
  lines_t all_but_first;
  for (const send_s& send : Sends(0, 1, 3000))
    all_but_first.push_back(Line(send.dest, send.value, 0));
  all_but_first.erase(all_but_first.begin());

  const fault_case_s cases[] = {
      {"a line dropped", Damaged([](lines_t* l) { l->erase(l->begin() + 17); }), 4, 50,
       {{MISSING, 1}}, ""},
      {"everything dropped", Damaged([](lines_t* l) { l->clear(); }), 4, 50, {{MISSING, 4 * 50}},
       ""},
      {"a line doubled", Damaged([](lines_t* l) { l->insert(l->begin() + 18, (*l)[17]); }), 4, 50,
       {{DOUBLED, 1}}, ""},
      {"a line sent to the wrong thread",
       Damaged([](lines_t* l) {
         std::string& line = (*l)[5];
         char& receiver = line[7];
         receiver = receiver == '0' ? '1' : '0';
       }),
       4, 50, {{MISROUTED, 1}}, ""},
      {"a value changed",
       Damaged([](lines_t* l) {
         std::string& line = (*l)[9];
         size_t at = line.find(" from ") - 1;
         line[at] = line[at] == '9' ? '0' : static_cast<char>(line[at] + 1);
       }),
       4, 50, {{UNEXPECTED, 1}}, ""},
      {"two lines of one pair swapped",
       Damaged([](lines_t* l) {
         // the first two messages of sender 0 to one receiver
         std::string key = (*l)[0].substr(0, (*l)[0].find(" > ")) + " ";
         std::string from = " from 0\n";
         size_t second = 1;
         while ((*l)[second].rfind(key, 0) != 0 || (*l)[second].find(from) == std::string::npos)
           ++second;
         std::swap((*l)[0], (*l)[second]);
       }),
       4, 50, {{UNEXPECTED, 1}}, ""},
      {"a long pair whose first message never came", Joined(all_but_first), 1, 3000,
       {{MISSING, 1}, {UNEXPECTED, 0}, {DOUBLED, 0}}, "\"" + line_of_one + "\""},
      {"garbage", Damaged([](lines_t* l) { (*l)[3] = "Thread x > received 1 from 0\n"; }), 4, 50,
       {{MALFORMED, 1}}, ""},
      {"a source out of range",
       Damaged([](lines_t* l) { l->push_back("Thread 0 > received 1 from 4\n"); }), 4, 50,
       {{MALFORMED, 1}}, ""},
      {"an extra blank", Damaged([](lines_t* l) { (*l)[2].insert(0, " "); }), 4, 50,
       {{MALFORMED, 1}}, ""},
      {"a leading zero", "Thread 00 > received 6044 from 0\n", 1, 1, {{MALFORMED, 1}},
       "\"Thread 00 > received 6044 from 0\""},
      {"a value with a leading zero", "Thread 0 > received 06044 from 0\n", 1, 1,
       {{MALFORMED, 1}}, "\"Thread 0 > received 06044 from 0\""},
      {"a minus zero", "Thread 0 > received 6044 from -0\n", 1, 1, {{MALFORMED, 1}},
       "\"Thread 0 > received 6044 from -0\""},
      {"a plus sign", "Thread +0 > received 6044 from 0\n", 1, 1, {{MALFORMED, 1}},
       "\"Thread +0 > received 6044 from 0\""},
      {"two blanks", "Thread 0 >  received 6044 from 0\n", 1, 1, {{MALFORMED, 1}},
       "\"Thread 0 >  received 6044 from 0\""},
      {"a CRLF line", line_of_one + "\r\n", 1, 1, {{MALFORMED, 1}},
       "\"Thread 0 > received 6044 from 0\\x0d\""},
      {"a NUL byte", std::string("Thread 0 > received 6044\0 from 0\n", 33), 1, 1,
       {{MALFORMED, 1}}, "\"Thread 0 > received 6044\\x00 from 0\""},
      {"binary", "\x01\x7f\xff\"\\\n", 1, 0, {{MALFORMED, 1}}, "\"\\x01\\x7f\\xff\\\"\\\\\""},
      {"a 1 MiB line", std::string(1 << 20, 'a') + "\n", 1, 0, {{MALFORMED, 1}},
       "\"" + std::string(postcheck::SHOWN_BYTES, 'a') + "\"... (cut)"},
      {"no newline at the end", line_of_one, 1, 1, {{MALFORMED, 1}},
       "\"Thread 0 > received 6044 from 0\" (no newline at the end)"},
      {"a value out of range", "Thread 0 > received 10000 from 0\n", 1, 1, {{MALFORMED, 1}},
       "\"Thread 0 > received 10000 from 0\""},
      {"a receiver out of range", "Thread 1 > received 6044 from 0\n", 1, 1, {{MALFORMED, 1}},
       "\"Thread 1 > received 6044 from 0\""},
      {"a number beyond 32 bits", "Thread 0 > received 6044 from 4294967296\n", 1, 1,
       {{MALFORMED, 1}}, "\"Thread 0 > received 6044 from 4294967296\""},
      {"a repeat long after",
       Damaged([](lines_t* l) { l->push_back("Thread 0 > received 4933 from 0\n"); }), 4, 50,
       {{DOUBLED, 1}}, "\"Thread 0 > received 4933 from 0\""},
      {"a wrong thread count", Joined(Good_output(4, 1)), 5, 1, {{MISSING, 1}}, ""},
      {"empty input for a vast run", "", 2147483647, 1, {{MISSING, 2147483647}},
       "\"Thread 398764592 > received 6044 from 0\""},
      // one line cannot pay for drawing until its pair's next message
      {"a line of a vast run beyond what one line lets it draw",
       "Thread 1 > received 0 from 0\n", 2147483647, 2147483647, {{OUT_OF_REACH, 1}},
       "\"Thread 1 > received 0 from 0\""},
      // its pair may send that value again, further on than one line pays for
      {"a repeat in a vast run, beyond as well", first_of_vast + first_of_vast, 2147483647,
       2147483647, {{OUT_OF_REACH, 1}, {DOUBLED, 0}},
       "\"Thread 398764592 > received 6044 from 0\""},
  };
  for (const fault_case_s& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    postcheck::report_s report =
        posttest::Check_text(test_case.input, test_case.threads, test_case.messages);
    EXPECT_FALSE(postcheck::Report_ok(&report));
    for (auto [kind, count] : test_case.want) EXPECT_EQ(report.counts[kind], count) << kind;
    postcheck::fault_e first_kind = test_case.want[0].first;
    ASSERT_FALSE(report.examples[first_kind].empty()) << posttest::Report_text(&report);
    if (!test_case.want_example.empty()) {
      EXPECT_EQ(report.examples[first_kind][0], test_case.want_example);
    }
  }
}

// What the checker holds after the input: only messages still to come.
TEST(Postcheck, HoldsNothingForMessagesThatAreMerelyMissing) {
  const lines_t all = Good_output(6, 400);
  struct {
    const char* name;
    std::string input;
    int32_t threads;
    int32_t messages;
  } const cases[] = {
      {"nothing came of a large run", "", 32000, 1000},
      {"all came", Joined(all), 6, 400},
      {"half came", Joined(lines_t(all.begin(), all.begin() + 1200)), 6, 400},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    std::FILE* in_p = std::tmpfile();
    std::fwrite(test_case.input.data(), 1, test_case.input.size(), in_p);
    std::rewind(in_p);
    postcheck::check_s check;
    postcheck::Check_init(&check, test_case.threads, test_case.messages);
    postcheck::Check_stream(&check, fileno(in_p));
    std::fclose(in_p);
    size_t pending = 0;
    for (const auto& [src, source] : check.sources)
      for (const auto& [receiver, pair] : source.pairs) pending += pair.entries.size() - pair.head;
    // round-robin senders: at most the lines of one round are drawn ahead
    EXPECT_LE(pending, static_cast<size_t>(test_case.threads));
    EXPECT_LE(check.sources.size(), static_cast<size_t>(test_case.input.empty() ? 0 : test_case.threads));
  }
}

TEST(Postcheck, ReportsExtraLinesBeyondTheRun) {
  lines_t more = Good_output(2, 11);
  postcheck::report_s report = posttest::Check_text(Joined(more), 2, 10);
  EXPECT_FALSE(postcheck::Report_ok(&report));
  EXPECT_EQ(report.counts[postcheck::UNEXPECTED] + report.counts[postcheck::MISROUTED] +
                report.counts[postcheck::DOUBLED],
            2);
  EXPECT_EQ(report.counts[postcheck::MISSING], 0);
}

posttest::launch_s Postcheck_launch(int32_t threads, int32_t messages) {
  posttest::launch_s launch;
  launch.path = POSTCHECK_PATH;
  launch.argv = {POSTCHECK_PATH, std::to_string(threads), std::to_string(messages)};
  return launch;
}

// Inputs small beside the run they claim to be of, on which the checker
// once took memory or time far beyond the input's size: under limits that
// it then exceeded many times over.
TEST(PostcheckCommand, KeepsToTheSizeOfItsInput) {
  // the first line of each of 100,000 senders: 4 MB
  std::string first_lines;
  for (int32_t src = 0; src < 100000; ++src) {
    send_s first = Sends(src, 100000, 1)[0];
    first_lines += Line(first.dest, first.value, src);
  }
  // sender 0's lines to thread 1, leaving a pair of some 500,000 to come,
  // then stray lines of that pair
  std::string beside_long_pair;
  for (const send_s& send : Sends(0, 2, 1000000))
    if (send.dest == 1) beside_long_pair += Line(1, send.value, 0);
  std::mt19937 stray(12345);
  for (int line = 0; line < 20000; ++line)
    beside_long_pair += Line(0, static_cast<int32_t>(stray() % 10000), 0);
  // a pair of 400,000 whose first message never came
  std::string all_but_first;
  for (const send_s& send : Sends(0, 1, 400001)) all_but_first += Line(0, send.value, 0);
  all_but_first.erase(0, all_but_first.find('\n') + 1);

  const std::string misrouted = "Thread 1 > received 0 from 0\n";

  constexpr long long MB = 1000 * 1000;
  struct {
    const char* name;
    const std::string* input_p;
    int32_t threads;
    int32_t messages;
    long long address_limit;  // the checker before ran out of memory far above it
    long cpu_limit;           // seconds; the checker before took many times this
  } const cases[] = {
      {"one misrouted line of a vast run", &misrouted, 2147483647, 2147483647, 32 * MB, 10},
      {"the first line of each of 100,000 senders", &first_lines, 100000, 1000, 128 * MB, 10},
      {"stray lines beside a long pair to come", &beside_long_pair, 2, 1000000, 0, 10},
      {"a long pair whose first message never came", &all_but_first, 1, 400001, 0, 3},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    posttest::launch_s launch = Postcheck_launch(test_case.threads, test_case.messages);
    launch.stdin_kind = posttest::STDIN_FILE;
    launch.input = *test_case.input_p;
#if !POST_UNDER_SANITIZER
    launch.address_limit = test_case.address_limit;  // sanitizers reserve far more
#endif
    launch.cpu_limit = test_case.cpu_limit;  // a checker that runs away ends by SIGXCPU
    posttest::run_s run = posttest::Run(&launch);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.rfind("postcheck: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("out of memory"), std::string::npos) << run.err;
  }
}

// A parent may leave stdin non-blocking; a read that finds it empty then
// fails with EAGAIN, which is no reason to end a check.
TEST(PostcheckCommand, WaitsOnAnInputLeftNonBlocking) {
  posttest::launch_s launch = Postcheck_launch(4, 500);
  launch.stdin_kind = posttest::STDIN_SLOW_PIPE;
  launch.input = Joined(Good_output(4, 500));
  launch.cpu_limit = 60;
  posttest::run_s run = posttest::Run(&launch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "postcheck: all 2000 lines as expected\n");
}

}  // namespace
