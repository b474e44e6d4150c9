/*
 * Collects each thread's received lines in its own batch and passes whole batches to a replaceable
 * sink. Emit_line calls Flush_lines when a line does not fit; a last Flush_lines must follow, or
 * the remaining lines are lost. Threads share the settings unsynchronised, so these are set
 * beforehand.
 */
#include "post_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "post_stdout.hpp"

namespace post {

namespace {

// decided before the region starts and only read inside it
bool lines_at_once = false;
size_t batch_limit = BATCH_CAPACITY;

// zero-initialised in every thread; emptied before the thread's work ends
thread_local line_batch_s my_batch;

char* Append(char* at_p, const char* text) {
  size_t length = std::strlen(text);
  std::memcpy(at_p, text, length);
  return at_p + length;
}

}  // namespace

line_sink_f line_sink = Stdout_sink;

size_t Format_line(char* line, int32_t receiver, int32_t mesg, int32_t src) {
  char* const end_p = line + LINE_CAPACITY;
  char* at_p = Append(line, "Thread ");
  at_p = std::to_chars(at_p, end_p, receiver).ptr;
  at_p = Append(at_p, " > received ");
  at_p = std::to_chars(at_p, end_p, mesg).ptr;
  at_p = Append(at_p, " from ");
  at_p = std::to_chars(at_p, end_p, src).ptr;
  *at_p++ = '\n';
  return static_cast<size_t>(at_p - line);
}

// The or keeps an earlier request for single lines when stdout is no terminal.
void Prepare_output() { lines_at_once = lines_at_once || isatty(STDOUT_FILENO) == 1; }

void Set_lines_at_once(bool at_once) { lines_at_once = at_once; }

// The lower bound lets one flush make room for any line.
void Set_batch_limit(size_t bytes) { batch_limit = std::clamp(bytes, LINE_CAPACITY, BATCH_CAPACITY); }

void Emit_line(int32_t receiver, int32_t mesg, int32_t src) {
  line_batch_s* batch_p = &my_batch;
  size_t room = batch_limit - batch_p->used;
  if (room >= LINE_CAPACITY) {
    batch_p->used += Format_line(batch_p->bytes + batch_p->used, receiver, mesg, src);
  } else {
    // The exact length decides here: with 30 bytes left, "Thread 3 > received 42 from 1" and its
    // newline just fit, while message 420 flushes first.
    char line[LINE_CAPACITY];
    size_t length = Format_line(line, receiver, mesg, src);
    if (length > room) Flush_lines();
    std::memcpy(batch_p->bytes + batch_p->used, line, length);
    batch_p->used += length;
  }
  if (lines_at_once) Flush_lines();
}

void Flush_lines() {
  line_batch_s* batch_p = &my_batch;
  if (batch_p->used == 0) return;
  line_sink(batch_p->bytes, batch_p->used);
  batch_p->used = 0;
}

}  // namespace post
