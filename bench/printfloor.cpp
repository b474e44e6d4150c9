// The print-only floor: the same lines as a run, with no queues. Each thread
// prints the lines of the messages it would send. Built three ways: through
// the programs' own batched output, through the earlier per-line sink, and
// with a plain fwrite per line.
#include <omp.h>

#include <cstdio>
#include <cstdlib>

#include "post_draw.hpp"
#include "post_driver.hpp"
#include "post_line.hpp"

namespace {

void Print_line(int32_t receiver, int32_t mesg, int32_t src) {
#if defined(POST_FLOOR_FWRITE)
  char line[post::LINE_CAPACITY];
  size_t length = post::Format_line(line, receiver, mesg, src);
  std::fwrite(line, 1, length, stdout);
#else
  post::Emit_line(receiver, mesg, src);
#endif
}

}  // namespace

int main(int argc, char* argv[]) {
  post::program_name = "printfloor";
  int32_t thread_count = 0;
  int32_t send_max = 0;
  post::Parse_command_line(argc, argv, &thread_count, &send_max);
  post::Prepare_output();
  if (!post::Prepare_team(thread_count)) return EXIT_FAILURE;

#pragma omp parallel num_threads(thread_count)
  {
    int32_t my_rank = omp_get_thread_num();
    post::Seed_generator(my_rank);
    for (int32_t msg_number = 0; msg_number < send_max; ++msg_number) {
      int32_t mesg = 0;
      int32_t dest = 0;
      post::Draw_send(thread_count, &mesg, &dest);
      Print_line(dest, mesg, my_rank);
    }
    post::Flush_lines();
  }
  return post::Finish_output();
}
