// The print-only floor: the same lines as a run, one stdio call each, with
// no queues. Each thread prints the lines of the messages it would send.
// Built twice: with a plain fwrite per line, and with the programs' own sink.
#include <omp.h>

#include <cstdio>
#include <cstdlib>

#include "post_draw.hpp"
#include "post_driver.hpp"
#include "post_line.hpp"

#if !defined(POST_FLOOR_PROGRAM_SINK)
namespace {

void Fwrite_line(const char* line, size_t length) { std::fwrite(line, 1, length, stdout); }

}  // namespace
#endif

int main(int argc, char* argv[]) {
  post::program_name = "printfloor";
#if !defined(POST_FLOOR_PROGRAM_SINK)
  post::line_sink = Fwrite_line;
#endif
  int32_t thread_count = 0;
  int32_t send_max = 0;
  post::Parse_command_line(argc, argv, &thread_count, &send_max);
  if (!post::Prepare_team(thread_count)) return EXIT_FAILURE;

#pragma omp parallel num_threads(thread_count)
  {
    int32_t my_rank = omp_get_thread_num();
    post::Seed_generator(my_rank);
    for (int32_t msg_number = 0; msg_number < send_max; ++msg_number) {
      int32_t mesg = 0;
      int32_t dest = 0;
      post::Draw_send(thread_count, &mesg, &dest);
      post::Emit_line(dest, mesg, my_rank);
    }
  }
  return post::Finish_output();
}
