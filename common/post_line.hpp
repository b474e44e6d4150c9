// The line printed for each received message, and where it goes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace post {

// "Thread " + 3 ints of up to 11 characters + " > received " + " from " + "\n"
inline constexpr size_t LINE_CAPACITY = 64;

// Writes "Thread <receiver> > received <mesg> from <src>\n"; returns its length.
size_t Format_line(char* line, int32_t receiver, int32_t mesg, int32_t src);

// Where a formatted line goes: stdout in the programs, a counter in benchmarks.
using line_sink_f = void (*)(const char* line, size_t length);
extern line_sink_f line_sink;

// One stdio call per line under stdout's own lock, so each line comes out
// whole; a writer that finds the lock taken backs off a while before sleeping.
void Stdout_sink(const char* line, size_t length);

// The errno of the first line that stdout refused, or 0.
int Stdout_error();

// Formats one line on the caller's stack and hands it to the sink.
void Emit_line(int32_t receiver, int32_t mesg, int32_t src);

}  // namespace post
