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
