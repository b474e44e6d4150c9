// postcheck THREADS MESSAGES < output: exit 0 when the output of a run with
// those arguments is exactly right, 1 when it is not, 2 on a bad command
// line, a read error or memory that cannot be had.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "check.hpp"

namespace {

// Plain decimal digits only: a checker takes no guesses at its arguments.
bool Parse_count(const char* text, int32_t lowest, int32_t* value_p) {
  const char* end_p = text + std::strlen(text);
  if (text == end_p || *text < '0' || *text > '9') return false;
  auto [ptr, ec] = std::from_chars(text, end_p, *value_p);
  return ec == std::errc() && ptr == end_p && *value_p >= lowest;
}

[[noreturn]] void Out_of_memory() {
  std::fputs("postcheck: out of memory\n", stderr);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::set_new_handler(Out_of_memory);
  int32_t thread_count = 0;
  int32_t send_max = 0;
  if (argc != 3 || !Parse_count(argv[1], 1, &thread_count) || !Parse_count(argv[2], 0, &send_max)) {
    std::fprintf(stderr, "usage: postcheck <number of threads> <number of messages> < output\n");
    return 2;
  }
  postcheck::check_s check;
  postcheck::Check_init(&check, thread_count, send_max);
  int ok = postcheck::Check_stream(&check, STDIN_FILENO);
  if (check.read_errno != 0) {
    std::fprintf(stderr, "postcheck: read error on standard input: %s\n",
                 std::strerror(check.read_errno));
    return 2;
  }
  postcheck::Print_report(&check.report, stderr);
  return ok ? 0 : 1;
}
