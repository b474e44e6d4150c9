// postcheck THREADS MESSAGES < output: exit 0 when the output of a run with
// those arguments is exactly right, 1 otherwise, 2 on a bad command line.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "check.hpp"

namespace {

bool Parse_count(const char* text, int32_t lowest, int32_t* value_p) {
  const char* end_p = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end_p, *value_p);
  return ec == std::errc() && ptr == end_p && *value_p >= lowest;
}

}  // namespace

int main(int argc, char* argv[]) {
  int32_t thread_count = 0;
  int32_t send_max = 0;
  if (argc != 3 || !Parse_count(argv[1], 1, &thread_count) || !Parse_count(argv[2], 0, &send_max)) {
    std::fprintf(stderr, "usage: postcheck <number of threads> <number of messages> < output\n");
    return 2;
  }
  postcheck::check_s check;
  postcheck::Check_init(&check, thread_count, send_max);
  int ok = postcheck::Check_stream(&check, stdin);
  if (std::ferror(stdin)) {
    std::fprintf(stderr, "postcheck: read error on standard input\n");
    return 1;
  }
  postcheck::Print_report(&check.report, stderr);
  return ok ? 0 : 1;
}
