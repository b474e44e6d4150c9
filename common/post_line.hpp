// The line printed for each received message, and how it reaches stdout.
//
// A receiving thread formats its lines into a batch of its own and hands
// stdout whole lines only, one write per batch under stdout's own lock. A
// batch holds at most PIPE_BUF bytes, so a write to a pipe arrives whole and
// no other writer can tear a line. On a terminal each line goes by itself, at
// once, so a person watching sees lines as they are received.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>

namespace post {

// "Thread " + 3 ints of up to 11 characters + " > received " + " from " + "\n"
inline constexpr size_t LINE_CAPACITY = 64;

// A benchmark build may choose another size; one above PIPE_BUF is sound
// only where no pipe is written.
#if defined(POST_BATCH_BYTES)
inline constexpr size_t BATCH_CAPACITY = POST_BATCH_BYTES;
#else
inline constexpr size_t BATCH_CAPACITY = PIPE_BUF;
static_assert(BATCH_CAPACITY <= PIPE_BUF, "a batch written to a pipe must arrive whole");
#endif
static_assert(BATCH_CAPACITY >= LINE_CAPACITY, "a batch holds at least one line");

// One thread's lines not yet handed over; only its thread touches it.
struct line_batch_s {
  size_t used;
  char bytes[BATCH_CAPACITY];
};

// Writes "Thread <receiver> > received <mesg> from <src>\n"; returns its length.
size_t Format_line(char* line, int32_t receiver, int32_t mesg, int32_t src);

// Where whole lines go, a batch at a time: stdout in the programs, a counter
// in the benchmarks.
using line_sink_f = void (*)(const char* bytes, size_t length);
extern line_sink_f line_sink;

// Decides once, at start-up, whether each line goes out by itself: it does
// when stdout is a terminal.
void Prepare_output();
// Sets the decision directly, for the tests.
void Set_lines_at_once(bool at_once);

// Writes the bytes whole under stdout's own lock, going on after a short
// write and waiting while a non-blocking stdout would block. The first
// failure is kept, and later batches are dropped.
void Stdout_sink(const char* bytes, size_t length);

// The errno of the first write that stdout refused, or 0.
int Stdout_error();
// Nonzero once stdout has failed: the run then sends no more.
int Output_failed();

// Formats one line into the calling thread's batch, handing the batch over
// first when the line would not fit, and at once on a terminal.
void Emit_line(int32_t receiver, int32_t mesg, int32_t src);
// Hands over what the calling thread holds, if anything.
void Flush_lines();

}  // namespace post
