/*
 * Checks two helpers against tables of cases: one reads a decimal int32 from the front of a text,
 * the other writes the line for a received message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "post_args.hpp"
#include "post_line.hpp"

namespace {

constexpr int32_t TOP = std::numeric_limits<int32_t>::max();
constexpr int32_t BOTTOM = std::numeric_limits<int32_t>::min();

struct parse_case_s {
  const char* text;
  int32_t want;
};

// White space and one sign may lead; reading stops at the first non-digit, so "0x10" and "- 3"
// both give 0. Beyond either limit the result clamps, 2147483648 to TOP.
TEST(ParseInt32, ConvertsLikeBase10WithClamping) {
  const parse_case_s cases[] = {
      {"12abc", 12},        {"3.9", 3},
      {"0x10", 0},          {" +3", 3},
      {"-5", -5},           {"abc", 0},
      {"", 0},              {"\t\n\v\f\r 42", 42},
      {"+", 0},             {"-", 0},
      {"+-3", 0},           {"- 3", 0},
      {"007", 7},           {"2147483647", TOP},
      {"2147483648", TOP},  {"99999999999999999999999", TOP},
      {"-2147483648", BOTTOM}, {"-2147483649", BOTTOM},
      {"-99999999999999999999999", BOTTOM}, {"1 2", 1},
  };
  for (const parse_case_s& test_case : cases)
    EXPECT_EQ(post::Parse_int32(test_case.text), test_case.want) << '"' << test_case.text << '"';
}

TEST(FormatLine, WritesTheReceivedLine) {
  struct {
    int32_t receiver, mesg, src;
    const char* want;
  } const cases[] = {
      {0, 4933, 0, "Thread 0 > received 4933 from 0\n"},
      {12, 0, 7, "Thread 12 > received 0 from 7\n"},
      {TOP, BOTTOM, TOP,
       "Thread 2147483647 > received -2147483648 from 2147483647\n"},
      {BOTTOM, BOTTOM, BOTTOM,
       "Thread -2147483648 > received -2147483648 from -2147483648\n"},
  };
  for (const auto& test_case : cases) {
    // Three times BOTTOM makes the longest line, 59 characters with its newline, which the buffer
    // must hold.
    char line[post::LINE_CAPACITY];
    size_t length = post::Format_line(line, test_case.receiver, test_case.mesg, test_case.src);
    // Built from the returned length, so a wrong length fails too and no NUL is needed.
    EXPECT_EQ(std::string(line, length), test_case.want);
  }
}

}  // namespace
