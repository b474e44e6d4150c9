// The command line: two counts, read as the programs have always read them.
#pragma once

#include <cstdint>

namespace post {

// Base-10 conversion of a command-line argument: leading white space and one
// sign are skipped, the longest run of digits is taken and the rest ignored,
// no digits give 0, and values beyond 32 bits stop at the nearest end.
int32_t Parse_int32(const char* text);

// Writes the usage text to stderr and ends the process with status 1.
[[noreturn]] void Usage(const char* prog_name);

// Reads the thread and message counts from the command line; on one that is
// not acceptable, shows the usage text and ends the process.
void Parse_command_line(int argc, char* argv[], int32_t* thread_count_p, int32_t* send_max_p);

}  // namespace post
