// The line printed for each received message, and how a thread hands its
// lines over.
//
// A receiving thread formats its lines into a batch of its own and hands
// over whole lines only, a batch at a time: to stdout in the programs, where
// the sink writes each batch under stdout's lock, so the programs never tear
// their own lines, whatever the batch size. A batch holds at most PIPE_BUF
// bytes because a write of that size to a pipe also arrives whole beside
// other processes writing the same pipe. On a terminal each line goes by
// itself, at once, so a person watching sees lines as they are received.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>

namespace post {

// "Thread " + 3 ints of up to 11 characters + " > received " + " from " + "\n"
inline constexpr size_t LINE_CAPACITY = 64;

inline constexpr size_t BATCH_CAPACITY = PIPE_BUF;
static_assert(BATCH_CAPACITY >= LINE_CAPACITY, "a batch holds at least one line");

// One thread's lines not yet handed over; only its thread touches it.
struct line_batch_s {
  size_t used;
  char bytes[BATCH_CAPACITY];
};

// Writes "Thread <receiver> > received <mesg> from <src>\n"; returns its length.
size_t Format_line(char* line, int32_t receiver, int32_t mesg, int32_t src);

// Where whole lines go, a batch at a time: stdout in the programs, a counter
// or another writer in the benchmarks.
using line_sink_f = void (*)(const char* bytes, size_t length);
extern line_sink_f line_sink;

// Decides once, at start-up, whether each line goes out by itself: it does
// when stdout is a terminal, or when a benchmark or test asked for it.
void Prepare_output();
void Set_lines_at_once(bool at_once);
// A benchmark's smaller batch, in bytes (LINE_CAPACITY to BATCH_CAPACITY);
// set before the threads start.
void Set_batch_limit(size_t bytes);

// Formats one line into the calling thread's batch, handing the batch over
// first when the line would not fit, and at once when lines go by themselves.
void Emit_line(int32_t receiver, int32_t mesg, int32_t src);
// Hands over what the calling thread holds, if anything.
void Flush_lines();

}  // namespace post
