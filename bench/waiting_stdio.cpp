#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "output_variants.hpp"
#include "post_stdout.hpp"

namespace bench {

namespace {

ssize_t Write_waiting(void*, const char* bytes, size_t length) {
  int error = post::Write_stdout(bytes, length);  // stdio holds the stream's lock
  if (error == 0) return static_cast<ssize_t>(length);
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
