// The output checker must accept any interleaving of the right lines and
// name each kind of fault; otherwise the end-to-end tests could not fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "process.hpp"

namespace {

using lines_t = std::vector<std::string>;

// Every expected line, senders interleaved round-robin.
lines_t Good_output(int32_t thread_count, int32_t send_max) {
  std::vector<std::mt19937> generators;
  for (int32_t src = 0; src < thread_count; ++src)
    generators.emplace_back(static_cast<uint32_t>(src));
  lines_t lines;
  for (int32_t msg_number = 0; msg_number < send_max; ++msg_number) {
    for (int32_t src = 0; src < thread_count; ++src) {
      uint32_t value = generators[static_cast<size_t>(src)]() % 10000;
      uint32_t dest = generators[static_cast<size_t>(src)]() % static_cast<uint32_t>(thread_count);
      lines.push_back("Thread " + std::to_string(dest) + " > received " + std::to_string(value) +
                      " from " + std::to_string(src) + "\n");
    }
  }
  return lines;
}

postcheck::report_s Check(const lines_t& lines, int32_t thread_count, int32_t send_max) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return posttest::Check_text(text, thread_count, send_max);
}

TEST(Postcheck, AcceptsRightOutputInAnyOrderBetweenPairs) {
  for (auto [threads, messages] : {std::pair{1, 0}, {1, 5}, {4, 300}, {9, 100}}) {
    SCOPED_TRACE(std::to_string(threads) + "x" + std::to_string(messages));
    lines_t round_robin = Good_output(threads, messages);
    // grouped by receiver, last receiver first: pairs keep their order
    lines_t by_receiver = round_robin;
    std::stable_sort(by_receiver.begin(), by_receiver.end(),
                     [](const std::string& a, const std::string& b) {
                       return std::stoi(a.substr(7)) > std::stoi(b.substr(7));
                     });
    for (const lines_t* lines_p : {&round_robin, &by_receiver}) {
      postcheck::report_s report = Check(*lines_p, threads, messages);
      EXPECT_TRUE(postcheck::Report_ok(&report));
      EXPECT_EQ(report.lines, int64_t{threads} * messages);
    }
  }
}

struct fault_case_s {
  const char* name;
  std::function<void(lines_t*)> damage;
  postcheck::fault_e want_kind;
  int64_t want_count;
};

TEST(Postcheck, NamesEachFault) {
  const fault_case_s cases[] = {
      {"a line dropped", [](lines_t* l) { l->erase(l->begin() + 17); }, postcheck::MISSING, 1},
      {"everything dropped", [](lines_t* l) { l->clear(); }, postcheck::MISSING, 4 * 50},
      {"a line doubled", [](lines_t* l) { l->insert(l->begin() + 18, (*l)[17]); },
       postcheck::DOUBLED, 1},
      {"a line sent to the wrong thread",
       [](lines_t* l) {
         std::string& line = (*l)[5];
         char& receiver = line[7];
         receiver = receiver == '0' ? '1' : '0';
       },
       postcheck::MISROUTED, 1},
      {"a value changed",
       [](lines_t* l) {
         std::string& line = (*l)[9];
         size_t at = line.find(" from ") - 1;
         line[at] = line[at] == '9' ? '0' : static_cast<char>(line[at] + 1);
       },
       postcheck::UNEXPECTED, 1},
      {"two lines of one pair swapped",
       [](lines_t* l) {
         // the first two messages of sender 0 to one receiver
         std::string key = (*l)[0].substr(0, (*l)[0].find(" > ")) + " ";
         std::string from = " from 0\n";
         size_t second = 1;
         while ((*l)[second].rfind(key, 0) != 0 || (*l)[second].find(from) == std::string::npos)
           ++second;
         std::swap((*l)[0], (*l)[second]);
       },
       postcheck::UNEXPECTED, 1},
      {"garbage", [](lines_t* l) { (*l)[3] = "Thread x > received 1 from 0\n"; },
       postcheck::MALFORMED, 1},
      {"a source out of range", [](lines_t* l) { l->push_back("Thread 0 > received 1 from 4\n"); },
       postcheck::MALFORMED, 1},
      {"a value out of range",
       [](lines_t* l) { l->push_back("Thread 0 > received 10000 from 0\n"); },
       postcheck::MALFORMED, 1},
      {"no newline at the end", [](lines_t* l) { l->back().pop_back(); }, postcheck::MALFORMED, 1},
      {"an extra blank", [](lines_t* l) { (*l)[2].insert(0, " "); }, postcheck::MALFORMED, 1},
  };
  for (const fault_case_s& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    lines_t lines = Good_output(4, 50);
    test_case.damage(&lines);
    postcheck::report_s report = Check(lines, 4, 50);
    EXPECT_FALSE(postcheck::Report_ok(&report));
    EXPECT_EQ(report.counts[test_case.want_kind], test_case.want_count);
    EXPECT_FALSE(report.examples[test_case.want_kind].empty());
  }
}

struct bad_input_s {
  const char* name;
  std::string input;
  int32_t threads;
  int32_t messages;
  postcheck::fault_e want_kind;
  int64_t want_count;
  std::string want_example;  // the first example of that kind, as shown
};

std::string Joined(const lines_t& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

TEST(Postcheck, ReportsEachBadInputAsItIs) {
  // the one line of "1 1" is "Thread 0 > received 6044 from 0"
  const std::string good = Joined(Good_output(4, 50));
  const bad_input_s cases[] = {
      {"a leading zero", "Thread 00 > received 6044 from 0\n", 1, 1, postcheck::MALFORMED, 1,
       "\"Thread 00 > received 6044 from 0\""},
      {"a value with a leading zero", "Thread 0 > received 06044 from 0\n", 1, 1,
       postcheck::MALFORMED, 1, "\"Thread 0 > received 06044 from 0\""},
      {"a minus zero", "Thread 0 > received 6044 from -0\n", 1, 1, postcheck::MALFORMED, 1,
       "\"Thread 0 > received 6044 from -0\""},
      {"a plus sign", "Thread +0 > received 6044 from 0\n", 1, 1, postcheck::MALFORMED, 1,
       "\"Thread +0 > received 6044 from 0\""},
      {"two blanks", "Thread 0 >  received 6044 from 0\n", 1, 1, postcheck::MALFORMED, 1,
       "\"Thread 0 >  received 6044 from 0\""},
      {"a CRLF line", "Thread 0 > received 6044 from 0\r\n", 1, 1, postcheck::MALFORMED, 1,
       "\"Thread 0 > received 6044 from 0\\x0d\""},
      {"a NUL byte", std::string("Thread 0 > received 6044\0 from 0\n", 33), 1, 1,
       postcheck::MALFORMED, 1, "\"Thread 0 > received 6044\\x00 from 0\""},
      {"binary", "\x01\x7f\xff\"\\\n", 1, 0, postcheck::MALFORMED, 1, "\"\\x01\\x7f\\xff\\\"\\\\\""},
      {"a 1 MiB line", std::string(1 << 20, 'a') + "\n", 1, 0, postcheck::MALFORMED, 1,
       "\"" + std::string(postcheck::SHOWN_BYTES, 'a') + "\"... (cut)"},
      {"no newline at the end", "Thread 0 > received 6044 from 0", 1, 1, postcheck::MALFORMED, 1,
       "\"Thread 0 > received 6044 from 0\" (no newline at the end)"},
      {"a value out of range", "Thread 0 > received 10000 from 0\n", 1, 1, postcheck::MALFORMED,
       1, "\"Thread 0 > received 10000 from 0\""},
      {"a receiver out of range", "Thread 1 > received 6044 from 0\n", 1, 1,
       postcheck::MALFORMED, 1, "\"Thread 1 > received 6044 from 0\""},
      {"a number beyond 32 bits", "Thread 0 > received 6044 from 4294967296\n", 1, 1,
       postcheck::MALFORMED, 1, "\"Thread 0 > received 6044 from 4294967296\""},
      {"a repeat long after", good + "Thread 0 > received 4933 from 0\n", 4, 50,
       postcheck::DOUBLED, 1, "\"Thread 0 > received 4933 from 0\""},
      {"a wrong thread count", Joined(Good_output(4, 1)), 5, 1, postcheck::MISSING, 1, ""},
      {"empty input for a vast run", "", 2147483647, 1, postcheck::MISSING, 2147483647,
       "\"Thread 398764592 > received 6044 from 0\""},
  };
  for (const bad_input_s& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    postcheck::report_s report =
        posttest::Check_text(test_case.input, test_case.threads, test_case.messages);
    EXPECT_FALSE(postcheck::Report_ok(&report));
    EXPECT_EQ(report.counts[test_case.want_kind], test_case.want_count);
    ASSERT_FALSE(report.examples[test_case.want_kind].empty());
    if (!test_case.want_example.empty()) {
      EXPECT_EQ(report.examples[test_case.want_kind][0], test_case.want_example);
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
  postcheck::report_s report = Check(more, 2, 10);
  EXPECT_FALSE(postcheck::Report_ok(&report));
  EXPECT_EQ(report.counts[postcheck::UNEXPECTED] + report.counts[postcheck::MISROUTED] +
                report.counts[postcheck::DOUBLED],
            2);
  EXPECT_EQ(report.counts[postcheck::MISSING], 0);
}

}  // namespace
