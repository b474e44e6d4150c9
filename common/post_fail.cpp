#include "post_fail.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "post_line.hpp"

namespace post {

const char* program_name = "post";

namespace {

// Enough for any message of the programs; a longer one is cut, not overrun.
constexpr size_t MESSAGE_CAPACITY = 256;

char* Append_cut(char* at_p, char* end_p, const char* text) {
  size_t length = std::min(std::strlen(text), static_cast<size_t>(end_p - at_p));
  std::memcpy(at_p, text, length);
  return at_p + length;
}

}  // namespace

void Write_error(const char* what, const char* detail) {
  char message[MESSAGE_CAPACITY];
  char* const end_p = message + sizeof message - 1;  // room for the newline
  char* at_p = Append_cut(message, end_p, program_name);
  at_p = Append_cut(at_p, end_p, ": ");
  at_p = Append_cut(at_p, end_p, what);
  at_p = Append_cut(at_p, end_p, detail);
  *at_p++ = '\n';
  // one write, unbuffered: stdio's stderr would put a buffer of BUFSIZ on this stack
  ssize_t ignored = write(STDERR_FILENO, message, static_cast<size_t>(at_p - message));
  (void)ignored;  // nothing is left to tell a failure to
}

void Out_of_memory(const char* what) {
  Write_error("out of memory for ", what);
  // keep this thread's received lines; stdout's lock is never held around a
  // guard, so taking it here, perhaps under one, cannot wait for ever
  Flush_lines();
  std::fflush(stdout);  // and what stdio holds, in a build that prints through it
  std::_Exit(EXIT_FAILURE);
}

void Report_no_slots(int32_t thread_count) {
  char detail[32];
  std::snprintf(detail, sizeof detail, "%d queue slots", thread_count);
  Write_error("out of memory for ", detail);
}

void Broken_invariant(const char* what) {
  Write_error("internal error: ", what);
  std::abort();
}

}  // namespace post
