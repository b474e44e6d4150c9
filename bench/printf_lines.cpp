// Lines as a plain design prints them: one printf per line, formatted under
// stdout's lock, with stdio's own buffering. A build of a program from this
// file in place of the batches is the design the batches are measured
// against; it fails, and stops sending, as the programs do.
#include <cerrno>
#include <cstdio>

#include "post_line.hpp"
#include "post_stdout.hpp"

namespace post {

void Prepare_output() {}

void Emit_line(int32_t receiver, int32_t mesg, int32_t src) {
  // stdio's buffer reaches stdout through the waiting writer, which notes a
  // failure under stdout's lock and writes nothing after it
  if (Output_failed()) return;
  errno = 0;
  if (std::printf("Thread %d > received %d from %d\n", receiver, mesg, src) < 0)
    Note_stdout_failure(errno != 0 ? errno : EIO);
}

void Flush_lines() {}

}  // namespace post
