#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "output_variants.hpp"
#include "post_stdout.hpp"

namespace bench {

namespace {

// Called by stdio with the stream's lock held. After a failure it writes
// nothing more, so that no byte is written twice or after it, whatever
// stdio makes of a buffer it could not hand over.
ssize_t Write_waiting(void*, const char* bytes, size_t length) {
  int error = post::Output_failed() ? post::Stdout_error() : post::Write_stdout(bytes, length);
  if (error == 0) return static_cast<ssize_t>(length);
  post::Note_stdout_failure(error);  // under the lock, before the next writer
  errno = error;
  return -1;
}

}  // namespace

void Use_waiting_stdio() {
  cookie_io_functions_t io{nullptr, Write_waiting, nullptr, nullptr};
  FILE* out_p = fopencookie(nullptr, "w", io);
  if (out_p == nullptr) return;  // the plain stdout, which fails where it would block
  // buffered as stdio buffers stdout: by line on a terminal, else by the block size
  struct stat status {};
  bool terminal = isatty(STDOUT_FILENO) == 1;
  size_t size = fstat(STDOUT_FILENO, &status) == 0 && status.st_blksize > 0
                    ? static_cast<size_t>(status.st_blksize)
                    : BUFSIZ;
  setvbuf(out_p, nullptr, terminal ? _IOLBF : _IOFBF, size);
  stdout = out_p;
}

}  // namespace bench
