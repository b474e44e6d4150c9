// A program for the profiler's tests: every kind of guard it names, each
// taken a known number of times by a team of two, in an order the barriers fix.
// With an argument (a mode, and for some a count), one of the cases below
// instead; the hostile ones print what they did as lines `name = value`,
// the truth a profile is held to.
// `guard_fixture descriptors FILE` first writes to FILE which of its
// descriptors 0 to 9 are open, and what a write to its stderr gave.
#include <dlfcn.h>
#include <fcntl.h>
#include <omp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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
// every descriptor from 3 to 63 is FILE. Then `count` locks as Many_locks,
// and one more lock taken `times` times, once the profile can no longer grow.
void Reopen_descriptors(const char* path, long count, long times) {
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  int file = open(path, O_RDWR | O_CREAT, 0600);
  if (file < 0) _exit(2);
  for (int fd = 3; fd < 64; ++fd)
    if (fd != file && dup2(file, fd) != fd) _exit(2);
  Many_locks(count);
  if (times == 0) return;
  omp_lock_t lock;
  omp_init_lock(&lock);
#pragma omp parallel num_threads(1)
  for (long round = 0; round < times; ++round) Take(&lock);
  omp_destroy_lock(&lock);
}

// What a hostile case did, for the test to hold the profile to.
void Print_truth(const char* name, long long value) { std::printf("%s = %lld\n", name, value); }

long long Now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000ll + now.tv_nsec;
}

// Work between acquisitions that the compiler cannot take away.
void Spin(long steps) {
  volatile long sink = 0;
  for (long step = 0; step < steps; ++step) sink = sink + 1;
}

// Forks that skip pthread_atfork: glibc's _Fork, or the system call itself.
pid_t Fork_by(const char* kind) {
  if (std::strcmp(kind, "_Fork") == 0) return _Fork();
  return static_cast<pid_t>(syscall(SYS_fork));
}

// A forked child's guards: the parent's lock, and a critical section the parent never takes.
void Child_guards(omp_lock_t* lock_p) {
  for (int round = 0; round < 1000; ++round) {
    Take(lock_p);
#pragma omp critical(child)
    {}
  }
}

bool Reaped(pid_t child) {
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// `fork-kinds KIND`: children made by KIND (_Fork or syscall), one outside
// any region and one inside a region of one thread, where it stays 100 ms;
// each takes the parent's lock and a critical section of its own 1000 times.
// The parent takes its lock 30 times in all, and prints at most how long its
// thread 0 spent in regions. Status 1 when a child failed.
int Fork_kinds(char* args[]) {
  const char* kind = args[0];
  if (std::strcmp(kind, "_Fork") != 0 && std::strcmp(kind, "syscall") != 0) return 2;
  omp_lock_t lock;
  omp_init_lock(&lock);
  long long began = Now_ns();
#pragma omp parallel num_threads(2)
  for (int round = 0; round < 10; ++round) Take(&lock);
  long long region_ns = Now_ns() - began;
  pid_t outside = Fork_by(kind);
  if (outside == 0) {
    Child_guards(&lock);
    _exit(0);
  }
  pid_t inside = -1;
  began = Now_ns();
#pragma omp parallel num_threads(1)
  {
    for (int round = 0; round < 10; ++round) Take(&lock);
    inside = Fork_by(kind);
    if (inside == 0) {
      Child_guards(&lock);
      usleep(100000);
    }
  }
  if (inside == 0) _exit(0);
  region_ns += Now_ns() - began;
  bool reaped = Reaped(outside);
  reaped = Reaped(inside) && reaped;
  omp_destroy_lock(&lock);
  Print_truth("lock", 30);
  Print_truth("region_ns_at_most", region_ns);
  return reaped ? 0 : 1;
}

// `hint-lookup`: the lock kinds with a hint, used when the runtime has
// them, as a program finds them at run time; each lock taken 1000 times by two threads.
int Hint_lookup(char*[]) {
  using lock_init_f = void (*)(omp_lock_t*, omp_sync_hint_t);
  using nest_init_f = void (*)(omp_nest_lock_t*, omp_sync_hint_t);
  void* lock_init_p = dlsym(RTLD_DEFAULT, "omp_init_lock_with_hint");
  void* nest_init_p = dlsym(RTLD_DEFAULT, "omp_init_nest_lock_with_hint");
  std::printf("omp_init_lock_with_hint %s\n", lock_init_p != nullptr ? "found" : "not found");
  std::printf("omp_init_nest_lock_with_hint %s\n", nest_init_p != nullptr ? "found" : "not found");
  omp_lock_t lock;
  omp_nest_lock_t nest;
  if (lock_init_p != nullptr)
    reinterpret_cast<lock_init_f>(lock_init_p)(&lock, omp_sync_hint_contended);
  else
    omp_init_lock(&lock);
  if (nest_init_p != nullptr)
    reinterpret_cast<nest_init_f>(nest_init_p)(&nest, omp_sync_hint_contended);
  else
    omp_init_nest_lock(&nest);
#pragma omp parallel num_threads(2)
  for (int round = 0; round < 500; ++round) {
    Take(&lock);
    omp_set_nest_lock(&nest);
    omp_unset_nest_lock(&nest);
  }
  omp_destroy_lock(&lock);
  omp_destroy_nest_lock(&nest);
  Print_truth("lock", 1000);
  Print_truth("nest_lock", 1000);
  return 0;
}

// `nest`: 4 threads take a nest lock 500 times each, and again inside each
// time. Thread 0's first hold lasts 20 ms, while the three others wait for it.
int Nest(char*[]) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 500;
  constexpr int HOLD_US = 20000;
  omp_nest_lock_t lock;
  omp_init_nest_lock(&lock);
  std::atomic<int> asking{0};
#pragma omp parallel num_threads(THREADS)
  {
    int me = omp_get_thread_num();
    if (me == 0) omp_set_nest_lock(&lock);
#pragma omp barrier
    if (me == 0) {
      omp_set_nest_lock(&lock);
      // acquire: pairs with each other thread's add, made just before it asks
      while (asking.load(std::memory_order_acquire) < THREADS - 1) {
      }
      usleep(HOLD_US);
      omp_unset_nest_lock(&lock);
      omp_unset_nest_lock(&lock);
    } else {
      // release: pairs with thread 0's load; it holds the lock until all have come
      asking.fetch_add(1, std::memory_order_release);
    }
    for (int round = me == 0 ? 1 : 0; round < ROUNDS; ++round) {
      omp_set_nest_lock(&lock);
      omp_set_nest_lock(&lock);
      omp_unset_nest_lock(&lock);
      omp_unset_nest_lock(&lock);
    }
  }
  omp_destroy_nest_lock(&lock);
  Print_truth("acquisitions", THREADS * ROUNDS);
  Print_truth("reentries", THREADS * ROUNDS);
  Print_truth("held_ns_at_least", HOLD_US * 1000ll);
  return 0;
}

// `end-tasks`: one thread of four makes 40 tasks and goes on without
// waiting, so that the team runs them in the region's end barrier; each
// task holds one lock 1 ms.
int End_tasks(char*[]) {
  constexpr int TASKS = 40;
  omp_lock_t lock;
  omp_init_lock(&lock);
#pragma omp parallel num_threads(4)
  {
#pragma omp single nowait
    for (int task = 0; task < TASKS; ++task) {
#pragma omp task
      {
        omp_set_lock(&lock);
        usleep(1000);
        omp_unset_lock(&lock);
      }
    }
  }
  omp_destroy_lock(&lock);
  Print_truth("acquisitions", TASKS);
  return 0;
}

// `untied`: 100 untied tasks on a team of four, each with a lock of its own
// that it takes 200 times and holds across a taskyield, where it may resume
// on another thread.
int Untied(char*[]) {
  constexpr int TASKS = 100;
  constexpr int ROUNDS = 200;
  std::vector<omp_lock_t> locks(TASKS);
  for (omp_lock_t& lock : locks) omp_init_lock(&lock);
  std::atomic<long> taken{0};
  std::atomic<long> moved{0};
#pragma omp parallel num_threads(4)
#pragma omp single
  for (int task = 0; task < TASKS; ++task) {
#pragma omp task untied firstprivate(task)
    for (int round = 0; round < ROUNDS; ++round) {
      omp_set_lock(&locks[task]);
      int before = omp_get_thread_num();
#pragma omp taskyield
      // relaxed: counts read once the region is over
      if (omp_get_thread_num() != before) moved.fetch_add(1, std::memory_order_relaxed);
      // relaxed: as above
      taken.fetch_add(1, std::memory_order_relaxed);
      omp_unset_lock(&locks[task]);
    }
  }
  for (omp_lock_t& lock : locks) omp_destroy_lock(&lock);
  // relaxed: the region's end ordered every add before these loads
  Print_truth("acquisitions", taken.load(std::memory_order_relaxed));
  Print_truth("per_lock", ROUNDS);
  Print_truth("resumed_elsewhere", moved.load(std::memory_order_relaxed));
  return 0;
}

// `test-outside`: tests of a lock that fail outside any region, by a thread
// of no team and by the initial thread, then only uncontended acquisitions,
// by threads that never tried it in vain. Status 1 when a test succeeded.
int Test_outside(char*[]) {
  omp_lock_t lock;
  omp_init_lock(&lock);
  bool unexpected = false;
  omp_set_lock(&lock);
  std::thread([&] {
    if (omp_test_lock(&lock)) unexpected = true;  // the initial thread holds it
  }).join();
  omp_unset_lock(&lock);

  std::atomic<int> step{0};
  std::thread holder([&] {
    omp_set_lock(&lock);
    // release: pairs with the initial thread's acquire; the lock is held from here
    step.store(1, std::memory_order_release);
    // acquire: pairs with the store after the failed test
    while (step.load(std::memory_order_acquire) != 2) {
    }
    omp_unset_lock(&lock);
  });
  // acquire: pairs with the holder's first store
  while (step.load(std::memory_order_acquire) != 1) {
  }
  if (omp_test_lock(&lock)) unexpected = true;
  // release: pairs with the holder's acquire; the test is over
  step.store(2, std::memory_order_release);
  holder.join();

  std::thread([&] {
    for (int round = 0; round < 100; ++round) Take(&lock);
  }).join();
#pragma omp parallel num_threads(2)
  if (omp_get_thread_num() == 1)
    for (int round = 0; round < 100; ++round) Take(&lock);
  omp_destroy_lock(&lock);
  Print_truth("acquisitions", 202);
  Print_truth("failed_tests", 2);
  Print_truth("found_held", 0);
  return unexpected ? 1 : 0;
}

// `remake-beside COUNT`: each of two threads makes, takes and destroys a lock
// at one address COUNT times; between, it takes one of 64 locks of its own
// beside it, 16 bytes apart, so that some guard it takes often shares every
// small table the remade lock's address may index.
int Remake_beside(char* args[]) {
  long count = std::atol(args[0]);
  if (count < 1) return 2;
  constexpr int BESIDE = 64;
  struct alignas(16) padded_lock_s {
    omp_lock_t lock;
  };
#pragma omp parallel num_threads(2)
  {
    omp_lock_t remade;
    padded_lock_s beside[BESIDE];
    for (long round = 0; round < count; ++round) {
      omp_init_lock(&remade);
      Take(&remade);
      omp_destroy_lock(&remade);
      if (round == 0) {
        for (padded_lock_s& padded : beside) omp_init_lock(&padded.lock);
      } else {
        Take(&beside[round % BESIDE].lock);
      }
    }
    for (padded_lock_s& padded : beside) omp_destroy_lock(&padded.lock);
  }
  Print_truth("remade_by_each", count);
  Print_truth("guards", 2 * (BESIDE + 1));
  Print_truth("acquisitions", 2 * (2 * count - 1));
  return 0;
}

// `fsize BYTES COUNT`: lowers its own RLIMIT_FSIZE to BYTES, then takes
// COUNT locks as Many_locks.
int Own_file_size_limit(char* args[]) {
  long long bytes = std::atoll(args[0]);
  long count = std::atol(args[1]);
  rlimit limit{};
  if (bytes < 1 || count < 1 || getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
    limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  Many_locks(count);
  Print_truth("acquisitions", count);
  return 0;
}

// `reopen FILE COUNT [TIMES]`: see Reopen_descriptors.
int Reopen(char* args[]) {
  long count = std::atol(args[1]);
  long times = args[2] != nullptr ? std::atol(args[2]) : 0;
  Reopen_descriptors(args[0], count, times);
  Print_truth("acquisitions", count + times);
  return 0;
}

// One guard held 100 ms by its holder, asked for by another thread half way through.
struct slow_s {
  std::atomic<int> half{0};
  std::atomic<int> asked{0};
};

constexpr int SLOW_HALF_US = 50000;

// The holder, with the guard: 50 ms alone, then 50 ms with the other asking.
void Hold_slowly(slow_s* slow_p) {
  usleep(SLOW_HALF_US);
  // release: pairs with Ask_late's acquire
  slow_p->half.store(1, std::memory_order_release);
  // acquire: pairs with Ask_late's store, made just before it asks
  while (slow_p->asked.load(std::memory_order_acquire) == 0) {
  }
  usleep(SLOW_HALF_US);
}

void Ask_late(slow_s* slow_p) {
  // acquire: pairs with the holder's store, made half way through its hold
  while (slow_p->half.load(std::memory_order_acquire) == 0) {
  }
  // release: pairs with the holder's acquire
  slow_p->asked.store(1, std::memory_order_release);
}

// `slow-holds`: thread 0 holds a lock 100 ms, and then a critical section
// (slow) 100 ms; thread 1 waits for each from half way through.
int Slow_holds(char*[]) {
  omp_lock_t lock;
  omp_init_lock(&lock);
  slow_s lock_phase;
  slow_s critical_phase;
#pragma omp parallel num_threads(2)
  {
    bool holder = omp_get_thread_num() == 0;
    if (holder) {
      omp_set_lock(&lock);
      Hold_slowly(&lock_phase);
      omp_unset_lock(&lock);
    } else {
      Ask_late(&lock_phase);
      Take(&lock);
    }
#pragma omp barrier
    if (holder) {
#pragma omp critical(slow)
      Hold_slowly(&critical_phase);
    } else {
      Ask_late(&critical_phase);
#pragma omp critical(slow)
      {}
    }
  }
  omp_destroy_lock(&lock);
  Print_truth("hold_ns_at_least", 2 * SLOW_HALF_US * 1000ll);
  Print_truth("wait_ns_at_least", SLOW_HALF_US * 1000ll);
  return 0;
}

// `tries THREADS ROUNDS WORK`: each thread tries the lock first and counts
// its own tries that failed, then takes it with omp_set_lock after one;
// WORK steps of Spin between acquisitions.
int Tries(char* args[]) {
  int threads = std::atoi(args[0]);
  long rounds = std::atol(args[1]);
  long work = std::atol(args[2]);
  if (threads < 1 || rounds < 1 || work < 0) return 2;
  omp_lock_t lock;
  omp_init_lock(&lock);
  long long failed = 0;
  long long held = 0;  // guarded by lock
#pragma omp parallel num_threads(threads) reduction(+ : failed)
  for (long round = 0; round < rounds; ++round) {
    if (!omp_test_lock(&lock)) {
      ++failed;
      omp_set_lock(&lock);
    }
    ++held;
    omp_unset_lock(&lock);
    Spin(work);
  }
  omp_destroy_lock(&lock);
  Print_truth("acquisitions", held);
  Print_truth("failed_tests", failed);
  return 0;
}

// `sigchld STATUS`: says how it found SIGCHLD, takes a lock once, and ends with STATUS.
int Sigchld(char* args[]) {
  struct sigaction found {};
  sigaction(SIGCHLD, nullptr, &found);
  std::printf("SIGCHLD %s\n", found.sa_handler == SIG_IGN   ? "ignored"
                              : found.sa_handler == SIG_DFL ? "default"
                                                            : "caught");
  omp_lock_t lock;
  omp_init_lock(&lock);
  Take(&lock);
  omp_destroy_lock(&lock);
  return std::atoi(args[0]);
}

// The first case: every kind of guard, each taken a known number of times.
int Every_kind() {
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

int Descriptors(char* args[]) {
  Write_descriptors(args[0]);
  return Every_kind();
}

// The modes that take a count, and those of one construct each.
int With_count(char* args[], void (*mode)(long)) {
  long count = std::atol(args[0]);
  if (count < 1) return 2;
  mode(count);
  return 0;
}
int Remake_locks_mode(char* args[]) { return With_count(args, Remake_locks); }
int Many_locks_mode(char* args[]) { return With_count(args, Many_locks); }
int Hold_many_mode(char* args[]) { return With_count(args, Hold_many); }
int Fork_mode(char*[]) { return Fork_case(); }

struct mode_s {
  const char* name;
  int least;  // arguments after the mode's name
  int most;
  int (*run)(char* args[]);  // args ends in a null pointer
};

const mode_s MODES[] = {
    {"descriptors", 1, 1, Descriptors},
    {"reopen", 2, 3, Reopen},
    {"remake-locks", 1, 1, Remake_locks_mode},
    {"many-locks", 1, 1, Many_locks_mode},
    {"hold-many", 1, 1, Hold_many_mode},
    {"fork", 0, 0, Fork_mode},
    {"fork-kinds", 1, 1, Fork_kinds},
    {"hint-lookup", 0, 0, Hint_lookup},
    {"nest", 0, 0, Nest},
    {"end-tasks", 0, 0, End_tasks},
    {"untied", 0, 0, Untied},
    {"test-outside", 0, 0, Test_outside},
    {"remake-beside", 1, 1, Remake_beside},
    {"fsize", 2, 2, Own_file_size_limit},
    {"slow-holds", 0, 0, Slow_holds},
    {"tries", 3, 3, Tries},
    {"sigchld", 1, 1, Sigchld},
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 1) return Every_kind();
  for (const mode_s& mode : MODES) {
    if (std::strcmp(argv[1], mode.name) != 0) continue;
    if (argc - 2 < mode.least || argc - 2 > mode.most) return 2;
    return mode.run(argv + 2);
  }
  return argc == 2 ? Construct_case(argv[1]) : 2;
}
