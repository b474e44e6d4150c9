#include "post_fail.hpp"

#include <cstdio>
#include <cstdlib>

#include "post_line.hpp"

namespace post {

const char* program_name = "post";

void Out_of_memory(const char* what) {
  std::fprintf(stderr, "%s: out of memory for %s\n", program_name, what);
  // keep this thread's received lines; stdout's lock is never held around a
  // guard, so taking it here, perhaps under one, cannot wait for ever
  Flush_lines();
  std::fflush(stdout);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace post
