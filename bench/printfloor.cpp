// The print-only floor: the same lines as a run, with no queues. Each thread
// prints the lines of the messages it would send. Built three ways: through
// the programs' own batched output, through the earlier per-line sink
// (POST_FLOOR_PER_LINE), and with a plain fwrite per line (POST_FLOOR_FWRITE).
#include <omp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "post_driver.hpp"
#include "post_stdout.hpp"
#if defined(POST_FLOOR_PER_LINE) || defined(POST_FLOOR_FWRITE)
#include "output_variants.hpp"
#endif

namespace {

void Print_line(int32_t receiver, int32_t mesg, int32_t src) {
#if defined(POST_FLOOR_FWRITE)
  char line[post::LINE_CAPACITY];
  size_t length = post::Format_line(line, receiver, mesg, src);
  if (std::fwrite(line, 1, length, stdout) != length)
    post::Note_stdout_failure(errno != 0 ? errno : EIO);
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
#if defined(POST_FLOOR_PER_LINE)
  bench::Use_per_line_output();
#elif defined(POST_FLOOR_FWRITE)
  bench::Use_waiting_stdio();
#endif
  post::Prepare_stdout();
  post::Prepare_output();
  if (!post::Prepare_team(thread_count)) return EXIT_FAILURE;

#pragma omp parallel num_threads(thread_count)
  {
    int32_t my_rank = omp_get_thread_num();
    post::Seed_generator(my_rank);
    for (int32_t msg_number = 0; msg_number < send_max && !post::Output_failed(); ++msg_number) {
      int32_t mesg = 0;
      int32_t dest = 0;
      post::Draw_send(thread_count, &mesg, &dest);
      Print_line(dest, mesg, my_rank);
    }
    post::Flush_lines();
  }
  return post::Finish_output();
}
