// How the programs give up: a message naming the program, then status 1.
#pragma once

namespace post {

// The name that error messages start with; each program sets its own.
extern const char* program_name;

// Ends the process at once, from any thread and even while a guard is held:
// the guard dies with the process, so nobody is left waiting on it.
[[noreturn]] void Out_of_memory(const char* what);

}  // namespace post
