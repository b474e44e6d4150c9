// Whether this process, this copy of the library and this side of a fork
// measure, decided once: only the process the launcher named, only the first
// copy of the library in it, and never a child it forks, however made
// (fork, _Fork, a raw system call), since such a child shares the file and
// would count into its parent's records.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "ground.hpp"
#include "runtime.hpp"

namespace postprof {

std::atomic<measuring_s*> measuring_p{nullptr};
header_s* header_p = nullptr;
bool use_cycles = false;

namespace {

pthread_once_t attach_once = PTHREAD_ONCE_INIT;
// The thread inside Attach: what it calls (the core's set-up) asks Measuring()
// and must be told no rather than wait for its own pthread_once. 0: none.
std::atomic<pthread_t> attacher{0};
// What Measuring() reads where nothing is measured: never on.
measuring_s off_state{};
// Where the kernel wipes no page on fork, a child handler turns this one off
// (a child made by a raw system call runs no handler, and is not told apart).
measuring_s unwiped_state{};
// This image's front, also where the process does not measure.
std::atomic<uint32_t> own_front{FRONT_NONE};

bool Attaching_here() {
  // relaxed: only the calling thread's own store can make it equal
  return pthread_equal(attacher.load(std::memory_order_relaxed), pthread_self()) != 0;
}

// The median of back-to-back readings: what the clock itself adds to every span it times.
uint64_t Clock_floor() {
  constexpr int READINGS = 101;
  uint64_t spans[READINGS];
  for (uint64_t& span : spans) {
    uint64_t first = Ticks();
    span = Ticks() - first;
  }
  std::nth_element(spans, spans + READINGS / 2, spans + READINGS);
  return spans[READINGS / 2];
}

uint32_t Cpus() {
  // room for 8,192 processors (a cpu_set_t holds 1,024); static: a thread's stack may be small
  static unsigned long mask[8192 / (8 * sizeof(unsigned long))];
  auto* set_p = reinterpret_cast<cpu_set_t*>(mask);
  if (sched_getaffinity(0, sizeof mask, set_p) != 0) return 0;
  return static_cast<uint32_t>(CPU_COUNT_S(sizeof mask, set_p));
}

// The runtime already loaded: LLVM's exports libgomp's entry points too, so its own first.
front_e Loaded_runtime() {
  if (Runtime_entry("__kmpc_fork_call") != nullptr) return FRONT_OMPT;
  if (Runtime_entry("GOMP_parallel") != nullptr) return FRONT_LIBGOMP;
  return FRONT_NONE;
}

void Publish_front() {
  if (!Owns_file()) return;
  uint32_t none = FRONT_NONE;
  // relaxed, both: the launcher reads the header after the program's end
  header_p->front.compare_exchange_strong(none, own_front.load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
}

bool Number_of(const char* text, long* value_p) {
  if (text == nullptr || *text == '\0') return false;
  char* end_p = nullptr;
  errno = 0;
  long value = std::strtol(text, &end_p, 10);
  if (errno != 0 || *end_p != '\0') return false;
  *value_p = value;
  return true;
}

void Forked_child() {
  // relaxed: the child runs this thread alone
  unwiped_state.on.store(0, std::memory_order_relaxed);
}

// The flag's record: on a page every kind of fork wipes in the child, where the kernel can.
measuring_s* Fork_state(uint32_t* wiped_p) {
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped_p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped_p != MAP_FAILED) {
#ifdef MADV_WIPEONFORK
    if (madvise(mapped_p, page, MADV_WIPEONFORK) == 0) {
      *wiped_p = 1;
      return new (mapped_p) measuring_s{};
    }
#endif
    munmap(mapped_p, page);
  }
  *wiped_p = 0;
  pthread_atfork(nullptr, nullptr, Forked_child);
  return &unwiped_state;
}

// Maps the launcher's file and sets up its header; nullptr where this
// process is not the one to measure, or the file is not the launcher's.
measuring_s* Attach_file() {
  long pid = 0;
  long fd = -1;
  if (!Number_of(std::getenv(PID_VARIABLE), &pid) || pid != getpid()) return nullptr;
  if (!Number_of(std::getenv(FD_VARIABLE), &fd) || fd < 0 || fd > INT_MAX) return nullptr;
  struct stat status {};
  // a shorter file would fault where the header is read
  if (fstat(static_cast<int>(fd), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size < static_cast<off_t>(HEADER_BYTES))
    return nullptr;
  void* mapped_p =
      mmap(nullptr, HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
  if (mapped_p == MAP_FAILED) return nullptr;
  auto* mapped_header_p = static_cast<header_s*>(mapped_p);
  if (mapped_header_p->magic != MAGIC) {
    munmap(mapped_p, HEADER_BYTES);
    return nullptr;
  }
  uint32_t wiped = 0;
  measuring_s* state_p = Fork_state(&wiped);
  header_p = mapped_header_p;
  File_adopt(static_cast<int>(fd), status.st_dev, status.st_ino);
  use_cycles = header_p->clock == CLOCK_CYCLES;
  header_p->clock_floor = Clock_floor();
  header_p->pid = static_cast<int32_t>(getpid());
  header_p->cpus = Cpus();
  header_p->fork_wiped = wiped;
  Publish_front();
  static char path[PATH_MAX];  // static: a thread's stack may be small
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  pthread_mutex_lock(&map_mutex);  // the file's growth
  // an image before this one in the same process (taskset, say, which then
  // ran the program) keeps what it made; this one goes on after it
  if (header_p->end < HEADER_BYTES) header_p->end = HEADER_BYTES;
  if (length > 0) {
    path[length] = '\0';
    header_p->program_path = Keep_text(path);
  }
  pthread_mutex_unlock(&map_mutex);
  header_p->attached = 1;
  // relaxed: published with the pointer's release in Attach_now
  state_p->on.store(1, std::memory_order_relaxed);
  Core_attached();
  return state_p;
}

void Attach_now() {
  int saved_errno = errno;  // the program's, when a wrapper of its attaches
  // relaxed: read only by this thread, to know itself
  attacher.store(pthread_self(), std::memory_order_relaxed);
  front_e loaded = Loaded_runtime();
  uint32_t none = FRONT_NONE;
  // relaxed: no other thread sets it before Attach has returned (see Runtime_seen)
  own_front.compare_exchange_strong(none, loaded, std::memory_order_relaxed);
  measuring_s* state_p = First_copy() ? Attach_file() : nullptr;
  // relaxed: as above
  attacher.store(pthread_t{}, std::memory_order_relaxed);
  // release: pairs with the acquire in Measuring(); the header and the core's set-up come first
  measuring_p.store(state_p != nullptr ? state_p : &off_state, std::memory_order_release);
  errno = saved_errno;
}

[[gnu::constructor]] void Attach_at_load() { Attach(); }

}  // namespace

void Attach() { pthread_once(&attach_once, Attach_now); }

bool Measuring_slow() {
  if (Attaching_here()) return false;  // the core's set-up, inside Attach
  Attach();
  // acquire: pairs with the release in Attach_now
  measuring_s* state_p = measuring_p.load(std::memory_order_acquire);
  // relaxed: set before the pointer was published
  return state_p->on.load(std::memory_order_relaxed) != 0;
}

bool Owns_file() {
  // acquire: pairs with the release in Attach_now, so header_p is seen
  measuring_s* state_p = measuring_p.load(std::memory_order_acquire);
  // relaxed: set before the pointer was published, wiped by a fork
  if (state_p != nullptr) return state_p->on.load(std::memory_order_relaxed) != 0;
  return Attaching_here() && header_p != nullptr;
}

front_e Front() {
  // relaxed: set once; a wrapper that reads it late passes one call through
  return static_cast<front_e>(own_front.load(std::memory_order_relaxed));
}

void Runtime_seen(front_e front) {
  if (!Attaching_here()) Attach();  // what Attach found loaded comes first
  uint32_t none = FRONT_NONE;
  // relaxed: the first to see a runtime sets it; the others leave it
  if (own_front.compare_exchange_strong(none, front, std::memory_order_relaxed)) Publish_front();
}

}  // namespace postprof
