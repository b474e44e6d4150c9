// A program for the profiler's tests: every kind of guard it names, each
// taken a known number of times by a team of two, in an order the barriers fix.
// `guard_fixture descriptors FILE` first writes to FILE which of its
// descriptors 0 to 9 are open, and what a write to its stderr gave.
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Looked at before anything is opened, so that FILE takes no descriptor it reports.
void Write_descriptors(const char* path) {
  std::string seen;
  for (int fd = 0; fd < 10; ++fd) seen += fcntl(fd, F_GETFD) >= 0 ? " open" : " closed";
  // enough to overwrite whatever file a stray descriptor 2 might be
  static char text[8192];
  std::memset(text, 'x', sizeof text);
  seen += write(2, text, sizeof text) < 0 ? std::string("; stderr: ") + std::strerror(errno)
                                          : std::string("; stderr written");
  seen += "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size())) _exit(2);
  close(fd);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 3 && std::strcmp(argv[1], "descriptors") == 0) Write_descriptors(argv[2]);
  omp_lock_t first;
  omp_lock_t second;
#pragma omp parallel num_threads(2)
  {
    int me = omp_get_thread_num();
    if (me == 1) {
      omp_init_lock(&first);
      omp_init_lock(&second);
    }
#pragma omp barrier
    if (me == 0) {
      omp_set_lock(&first);
      if (omp_test_lock(&second)) omp_unset_lock(&second);
    }
#pragma omp barrier
    if (me == 1 && omp_test_lock(&first)) omp_unset_lock(&first);  // thread 0 holds it: fails
#pragma omp barrier
    if (me == 0) omp_unset_lock(&first);
    for (int round = 0; round < 3; ++round) {
#pragma omp critical(tally)
      {}
    }
    if (me == 1) {
#pragma omp critical
      {}
    }
#pragma omp barrier
    if (me == 1) {
      omp_destroy_lock(&first);
      omp_destroy_lock(&second);
    }
  }
  return 0;
}
