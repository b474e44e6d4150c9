// How the programs give up: a message naming the program, then status 1.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace post {

// The name that error messages start with; each program sets its own.
extern const char* program_name;

// Writes "<program>: " and the pieces, then a newline, to stderr with one
// write from a small buffer: a failing thread may have next to no stack
// left, and stdio's unbuffered stderr would put a buffer of BUFSIZ on it.
void Write_error(std::initializer_list<const char*> pieces);

// A number as a piece of a message, written into the caller's digits.
struct decimal_s {
  char digits[24];
};
const char* Decimal(decimal_s* decimal_p, long long value);

// Ends the process at once, from any thread and even while a guard is held:
// the guard dies with the process, so nobody is left waiting on it.
[[noreturn]] void Out_of_memory(const char* what);

// The queue slots of a team that the heap cannot hold.
void Report_no_slots(int32_t thread_count);

// A broken invariant of the exchange, caught by a checked build: says what
// and aborts, so that no invented line is printed.
[[noreturn]] void Broken_invariant(const char* what);

}  // namespace post
