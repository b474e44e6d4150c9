// A program for the profiler's tests: every kind of guard it names, each
// taken a known number of times by a team of two, in an order the barriers fix.
// With an argument (a mode, and for some a count), one of the cases below instead.
// `guard_fixture descriptors FILE` first writes to FILE which of its
// descriptors 0 to 9 are open, and what a write to its stderr gave.
#include <fcntl.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Take(omp_lock_t* lock_p) {
  omp_set_lock(lock_p);
  omp_unset_lock(lock_p);
}

// "fork": thread 0 forks while thread 1 takes a lock; the child takes a lock
// of its own and a critical section, and must run unmeasured and unharmed
// (not the locks made before the fork, which libomp's fresh start in a child
// may no longer know). The parent's first lock is taken 30 times, its second
// 1000; status 1 when the child failed.
int Fork_case() {
  omp_lock_t shared;
  omp_lock_t busy;
  int child_failed = 0;
#pragma omp parallel num_threads(2)
  {
    if (omp_get_thread_num() == 1) {
      omp_init_lock(&shared);
      omp_init_lock(&busy);
    }
#pragma omp barrier
    if (omp_get_thread_num() == 0) {
      for (int round = 0; round < 10; ++round) Take(&shared);
      pid_t child = fork();
      if (child == 0) {
        omp_lock_t own;
        omp_init_lock(&own);
        for (int round = 0; round < 1000; ++round) {
          Take(&own);
#pragma omp critical(child)
          {}
        }
        omp_destroy_lock(&own);
        _exit(0);
      }
      int status = 0;
      child_failed = child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                     WEXITSTATUS(status) != 0;
    } else {
      for (int round = 0; round < 1000; ++round) Take(&busy);
    }
#pragma omp barrier
    for (int round = 0; round < 10; ++round) Take(&shared);
  }
  omp_destroy_lock(&shared);
  omp_destroy_lock(&busy);
  return child_failed;
}

// A parallel loop or sections by a team of two, each construct its own
// case: the lock, made outside, is taken 1000 times within the region.
// Status 2 for a construct not known here.
int Construct_case(const char* construct) {
  constexpr int TIMES = 1000;
  omp_lock_t lock;
  omp_init_lock(&lock);
  int status = 0;
  if (std::strcmp(construct, "dynamic") == 0) {
#pragma omp parallel for schedule(dynamic) num_threads(2)
    for (int round = 0; round < TIMES; ++round) Take(&lock);
  } else if (std::strcmp(construct, "monotonic") == 0) {
#pragma omp parallel for schedule(monotonic : dynamic, 7) num_threads(2)
    for (int round = 0; round < TIMES; ++round) Take(&lock);
  } else if (std::strcmp(construct, "guided") == 0) {
#pragma omp parallel for schedule(guided) num_threads(2)
    for (int round = 0; round < TIMES; ++round) Take(&lock);
  } else if (std::strcmp(construct, "runtime") == 0) {
#pragma omp parallel for schedule(runtime) num_threads(2)
    for (int round = 0; round < TIMES; ++round) Take(&lock);
  } else if (std::strcmp(construct, "sections") == 0) {
#pragma omp parallel sections num_threads(2)
    {
#pragma omp section
      for (int round = 0; round < TIMES / 2; ++round) Take(&lock);
#pragma omp section
      for (int round = 0; round < TIMES / 2; ++round) Take(&lock);
    }
  } else {
    status = 2;
  }
  omp_destroy_lock(&lock);
  return status;
}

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

// Each of two threads makes, takes and destroys a lock of its own `count` times, at one address.
void Remake_locks(long count) {
#pragma omp parallel num_threads(2)
  for (long round = 0; round < count; ++round) {
    omp_lock_t lock;
    omp_init_lock(&lock);
    omp_set_lock(&lock);
    omp_unset_lock(&lock);
    omp_destroy_lock(&lock);
  }
}

// One thread makes `count` locks that live at once, takes each once, then destroys them.
void Many_locks(long count) {
  std::vector<omp_lock_t> locks(static_cast<size_t>(count));
#pragma omp parallel num_threads(1)
  {
    for (omp_lock_t& lock : locks) omp_init_lock(&lock);
    for (omp_lock_t& lock : locks) {
      omp_set_lock(&lock);
      omp_unset_lock(&lock);
    }
    for (omp_lock_t& lock : locks) omp_destroy_lock(&lock);
  }
}

// Each of two threads takes a critical section, then `count` - 1 locks
// inside it, all held at once, and gives them back in the other order; 100 rounds.
void Hold_many(long count) {
  std::vector<omp_lock_t> locks(static_cast<size_t>(count - 1));
  for (omp_lock_t& lock : locks) omp_init_lock(&lock);
#pragma omp parallel num_threads(2)
  for (int round = 0; round < 100; ++round) {
#pragma omp critical(outer)
    {
      for (omp_lock_t& lock : locks) omp_set_lock(&lock);
      for (auto lock_p = locks.rbegin(); lock_p != locks.rend(); ++lock_p) omp_unset_lock(&*lock_p);
    }
  }
  for (omp_lock_t& lock : locks) omp_destroy_lock(&lock);
}

// As a program that closes what it inherited and opens files of its own:
// every descriptor from 3 to 63 is FILE. Then `count` locks as Many_locks.
void Reopen_descriptors(const char* path, long count) {
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  int file = open(path, O_RDWR | O_CREAT, 0600);
  if (file < 0) _exit(2);
  for (int fd = 3; fd < 64; ++fd)
    if (fd != file && dup2(file, fd) != fd) _exit(2);
  Many_locks(count);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 3 && std::strcmp(argv[1], "descriptors") == 0) {
    Write_descriptors(argv[2]);
  } else if (argc == 4 && std::strcmp(argv[1], "reopen") == 0) {
    Reopen_descriptors(argv[2], std::atol(argv[3]));
    return 0;
  } else if (argc == 3) {
    long count = std::atol(argv[2]);
    if (std::strcmp(argv[1], "remake-locks") == 0)
      Remake_locks(count);
    else if (std::strcmp(argv[1], "many-locks") == 0)
      Many_locks(count);
    else if (std::strcmp(argv[1], "hold-many") == 0 && count > 0)
      Hold_many(count);
    else
      return 2;
    return 0;
  } else if (argc > 1) {
    return std::strcmp(argv[1], "fork") == 0 ? Fork_case() : Construct_case(argv[1]);
  }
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
