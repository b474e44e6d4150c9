#include "output_variants.hpp"

#include <cerrno>
#include <cstdio>

#include "post_line.hpp"
#include "post_stdout.hpp"

namespace bench {

namespace {

void Per_line_sink(const char* bytes, size_t length) {
  post::Lock_stdout();  // stdout's own lock, which fwrite takes again
  errno = 0;
  if (!post::Output_failed() && std::fwrite(bytes, 1, length, stdout) != length)
    post::Note_stdout_failure(errno != 0 ? errno : EIO);  // before the lock goes
  funlockfile(stdout);
}

}  // namespace

void Use_per_line_output() {
  Use_waiting_stdio();
  post::line_sink = Per_line_sink;
  post::Set_lines_at_once(true);
}

}  // namespace bench
