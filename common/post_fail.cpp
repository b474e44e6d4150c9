#include "post_fail.hpp"

#include <cstdio>
#include <cstdlib>

namespace post {

const char* program_name = "post";

void Out_of_memory(const char* what) {
  std::fprintf(stderr, "%s: out of memory for %s\n", program_name, what);
  // keep the lines already received; stdout's lock is never held around a guard
  std::fflush(stdout);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace post
