#include "post_args.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "post_fail.hpp"

namespace post {

namespace {

bool Is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t Parse_int32(const char* text) {
  while (Is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';

  // One past the largest magnitude is enough to know the value is clamped.
  constexpr int64_t LIMIT = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > LIMIT) magnitude = LIMIT;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);  // -LIMIT is exactly the smallest int32
}

void Usage(const char* prog_name) {
  if (prog_name == nullptr || *prog_name == '\0') prog_name = program_name;
  std::fprintf(stderr, "usage: %s <number of threads> <number of messages>\n", prog_name);
  std::fprintf(stderr, "   number of messages = number sent by each thread\n");
  std::exit(EXIT_FAILURE);
}

void Parse_command_line(int argc, char* argv[], int32_t* thread_count_p, int32_t* send_max_p) {
  if (argc != 3) Usage(argc > 0 ? argv[0] : nullptr);
  *thread_count_p = Parse_int32(argv[1]);
  *send_max_p = Parse_int32(argv[2]);
  if (*thread_count_p <= 0 || *send_max_p < 0) Usage(argv[0]);
}

}  // namespace post
