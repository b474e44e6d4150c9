// Until the library's ground floor lands: the functions of runtime.hpp in
// their simplest working form, moved from the old core, so that the core
// builds and runs against them. Entry points are found with dlsym rather
// than by reading the loaded objects' symbol tables, and the descriptor is
// not checked against RLIMIT_FSIZE.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime.hpp"

namespace postprof {

namespace {

constexpr uint64_t FIRST_PIECE = uint64_t{1} << 20;

int map_fd = -1;
dev_t map_device = 0;
ino_t map_inode = 0;
pthread_once_t attach_once = PTHREAD_ONCE_INIT;
// stays off: the answer for a process, a copy or a child that does not measure
measuring_s never_measuring{};

// under map_mutex: the piece of the file being filled
char* piece_p = nullptr;
uint64_t piece_offset = 0;
uint64_t piece_size = 0;
uint64_t piece_used = 0;
// set under map_mutex once the file could not grow; read relaxed, to spare the mutex
std::atomic<bool> growth_failed{false};

uint64_t Round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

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

void Fail_growth(growth_e why, int error) {
  if (header_p->growth == GROWTH_OK) {
    header_p->growth = why;
    header_p->growth_errno = error;
  }
  // relaxed: see its declaration
  growth_failed.store(true, std::memory_order_relaxed);
}

void Forked_child() {
  // relaxed: the child runs this thread alone
  measuring_p.load(std::memory_order_relaxed)->on.store(0, std::memory_order_relaxed);
}

void Attach_now() {
  const char* pid_text = std::getenv(PID_VARIABLE);
  const char* fd_text = std::getenv(FD_VARIABLE);
  measuring_s* state_p = &never_measuring;
  if (pid_text != nullptr && fd_text != nullptr &&
      std::strtol(pid_text, nullptr, 10) == getpid()) {
    int fd = static_cast<int>(std::strtol(fd_text, nullptr, 10));
    void* mapped_p = mmap(nullptr, HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct stat status {};
    auto* mapped_header_p = static_cast<header_s*>(mapped_p);
    void* page_p = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)),
                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped_p != MAP_FAILED && mapped_header_p->magic == MAGIC && fstat(fd, &status) == 0 &&
        page_p != MAP_FAILED) {
      map_fd = fd;
      map_device = status.st_dev;
      map_inode = status.st_ino;
      header_p = mapped_header_p;
      use_cycles = header_p->clock == CLOCK_CYCLES;
      header_p->clock_floor = Clock_floor();
      if (header_p->end < HEADER_BYTES) header_p->end = HEADER_BYTES;
      header_p->pid = static_cast<int32_t>(getpid());
      cpu_set_t cpus;
      if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        header_p->cpus = static_cast<uint32_t>(CPU_COUNT(&cpus));
      header_p->fork_wiped = madvise(page_p, static_cast<size_t>(sysconf(_SC_PAGESIZE)),
                                     MADV_WIPEONFORK) == 0;
      char path[PATH_MAX];
      ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
      if (length > 0) {
        path[length] = '\0';
        pthread_mutex_lock(&map_mutex);  // the file's growth
        header_p->program_path = Keep_text(path);
        pthread_mutex_unlock(&map_mutex);
      }
      header_p->attached = 1;
      Core_attached();
      state_p = static_cast<measuring_s*>(page_p);
      // relaxed: published by the release below
      state_p->on.store(1, std::memory_order_relaxed);
      // where the kernel cannot wipe the page, a child made through fork() still stops
      if (!header_p->fork_wiped) pthread_atfork(nullptr, nullptr, Forked_child);
    } else if (mapped_p != MAP_FAILED) {
      munmap(mapped_p, HEADER_BYTES);
    }
  }
  // release: pairs with the acquire in Measuring, so the header set up above is seen
  measuring_p.store(state_p, std::memory_order_release);
}

[[gnu::constructor]] void Attach_at_load() { Attach(); }

}  // namespace

std::atomic<measuring_s*> measuring_p{nullptr};
header_s* header_p = nullptr;
bool use_cycles = false;
pthread_mutex_t map_mutex = PTHREAD_MUTEX_INITIALIZER;

void* Runtime_entry(const char* name) { return dlsym(RTLD_NEXT, name); }

int32_t Omp_thread_number() {
  static std::atomic<int (*)()> found{nullptr};
  int (*function)() = Next(&found, "omp_get_thread_num");
  return function != nullptr ? function() : 0;
}

void Attach() { pthread_once(&attach_once, Attach_now); }

bool Measuring_slow() {
  Attach();
  // acquire: pairs with the release in Attach_now
  measuring_s* state_p = measuring_p.load(std::memory_order_acquire);
  // relaxed: as in Measuring
  return state_p != nullptr && state_p->on.load(std::memory_order_relaxed) != 0;
}

front_e Front() {
  // relaxed: the front is a fact set once; nothing else hangs on it
  return header_p != nullptr ? static_cast<front_e>(header_p->front.load(std::memory_order_relaxed))
                             : FRONT_NONE;
}

void Runtime_seen(front_e front) {
  if (header_p == nullptr) return;
  uint32_t none = FRONT_NONE;
  // relaxed: set once, from FRONT_NONE; the first runtime seen wins
  header_p->front.compare_exchange_strong(none, front, std::memory_order_relaxed);
}

void* Wrapper_if_present(const char* name, void* wrapper) {
  return Runtime_entry(name) != nullptr ? wrapper : nullptr;
}

void* Allocate(uint64_t bytes, uint64_t* offset_p) {
  // relaxed: see its declaration
  if (growth_failed.load(std::memory_order_relaxed)) return nullptr;
  bytes = Round_up(bytes, LINE);
  if (piece_p == nullptr || piece_used + bytes > piece_size) {
    struct stat status {};
    if (fstat(map_fd, &status) != 0 || status.st_dev != map_device || status.st_ino != map_inode) {
      Fail_growth(GROWTH_FILE_REPLACED, 0);
      return nullptr;
    }
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t size = piece_size == 0 ? FIRST_PIECE : 2 * piece_size;
    while (size < bytes) size *= 2;
    uint64_t offset = Round_up(header_p->end, page);
    void* mapped_p = MAP_FAILED;
    if (ftruncate(map_fd, static_cast<off_t>(offset + size)) == 0)
      mapped_p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd,
                      static_cast<off_t>(offset));
    if (mapped_p == MAP_FAILED) {
      Fail_growth(GROWTH_NO_MEMORY, errno);
      return nullptr;
    }
    piece_p = static_cast<char*>(mapped_p);
    piece_offset = offset;
    piece_size = size;
    piece_used = 0;
  }
  void* record_p = piece_p + piece_used;  // a fresh file reads as zeros
  *offset_p = piece_offset + piece_used;
  piece_used += bytes;
  header_p->end = piece_offset + piece_used;
  return record_p;
}

uint64_t Keep_text(const char* text) {
  uint64_t length = std::strlen(text);
  uint64_t offset = 0;
  auto* text_p = static_cast<text_s*>(Allocate(sizeof(text_s) + length + 1, &offset));
  if (text_p == nullptr) return 0;
  text_p->length = length;
  std::memcpy(Text_bytes(text_p), text, length + 1);
  return offset;
}

bool Growth_failed() {
  // relaxed: see its declaration
  return growth_failed.load(std::memory_order_relaxed);
}

}  // namespace postprof
