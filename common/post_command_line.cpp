// The command line as the programs take it; apart from the conversion, which
// the profiler's launcher uses alone.
#include <cstdio>
#include <cstdlib>

#include "post_args.hpp"
#include "post_fail.hpp"

namespace post {

void Usage(const char* prog_name) {
  if (prog_name == nullptr || *prog_name == '\0') prog_name = program_name;
  std::fprintf(stderr, "usage: %s <number of threads> <number of messages>\n", prog_name);
  std::fprintf(stderr, "   number of messages = number sent by each thread\n");
  std::exit(EXIT_FAILURE);
}

void Parse_command_line(int argc, char* argv[], int32_t* thread_count_p, int32_t* send_max_p) {
  if (argc != 3) Usage(argc > 0 ? argv[0] : nullptr);
  *thread_count_p = Parse_int32(argv[1]);
  *send_max_p = Parse_int32(argv[2]);
  if (*thread_count_p <= 0 || *send_max_p < 0) Usage(argv[0]);
}

}  // namespace post
