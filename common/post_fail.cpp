#include "post_fail.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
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

void Write_error(std::initializer_list<const char*> pieces) {
  char message[MESSAGE_CAPACITY];
  char* const end_p = message + sizeof message - 1;  // room for the newline
  char* at_p = Append_cut(message, end_p, program_name);
  at_p = Append_cut(at_p, end_p, ": ");
  for (const char* piece : pieces) at_p = Append_cut(at_p, end_p, piece);
  *at_p++ = '\n';
  ssize_t ignored = write(STDERR_FILENO, message, static_cast<size_t>(at_p - message));
  (void)ignored;  // nothing is left to tell a failure to
}

const char* Decimal(decimal_s* decimal_p, long long value) {
  char* end_p = decimal_p->digits + sizeof decimal_p->digits - 1;
  *std::to_chars(decimal_p->digits, end_p, value).ptr = '\0';
  return decimal_p->digits;
}

void Out_of_memory(const char* what) {
  Write_error({"out of memory for ", what});
  // stdout's lock is never held around a guard, so taking it here, perhaps
  // under one, waits only for a write in progress (as long as a run would for
  // its reader); held to the end, so that no batch is cut short by the end
  flockfile(stdout);
  Flush_lines();        // this thread's received lines; the lock is taken again within
  std::fflush(stdout);  // and what stdio holds, in a build that prints through it
  std::_Exit(EXIT_FAILURE);
}

void Report_no_slots(int32_t thread_count) {
  decimal_s count;
  Write_error({"out of memory for ", Decimal(&count, thread_count), " queue slots"});
}

void Broken_invariant(const char* what) {
  Write_error({"internal error: ", what});
  std::abort();
}

}  // namespace post
