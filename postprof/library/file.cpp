// The profile file's growth: pieces that double, mapped from the launcher's
// descriptor. A growth never raises a signal in the program (a file-size
// limit is kept to, SIGXFSZ blocked around the call that could raise it),
// never writes a file the program opened at that descriptor number, and
// once one has failed no later allocation makes a system call.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ground.hpp"
#include "runtime.hpp"

namespace postprof {

pthread_mutex_t map_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The file grows by pieces that double, from this size.
constexpr uint64_t FIRST_PIECE = uint64_t{1} << 20;
// A request beyond this is refused without stopping the growth.
constexpr uint64_t LARGEST_RECORD = uint64_t{1} << 40;

// written by Attach, before any growth
int file_fd = -1;
dev_t file_device = 0;
ino_t file_inode = 0;
// under map_mutex: the piece being filled, and where it lies in the file
char* piece_p = nullptr;
uint64_t piece_offset = 0;
uint64_t piece_size = 0;
uint64_t piece_used = 0;
// set under map_mutex once a growth failed; read relaxed by Growth_failed, only to spare a lookup
std::atomic<bool> growth_failed{false};

uint64_t Round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

bool Fail(growth_e growth, int error) {
  header_p->growth = growth;
  header_p->growth_errno = error;
  // relaxed: see its declaration
  growth_failed.store(true, std::memory_order_relaxed);
  return false;
}

// ftruncate's errno, 0: done. A SIGXFSZ the call raises is taken back: the
// limit may have been lowered by another thread since it was read.
int Truncate(uint64_t size) {
  sigset_t file_size_signal;
  sigemptyset(&file_size_signal);
  sigaddset(&file_size_signal, SIGXFSZ);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &file_size_signal, &old_mask);
  sigset_t pending;
  bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
  int error = 0;
  while (ftruncate(file_fd, static_cast<off_t>(size)) != 0) {
    error = errno;
    if (error != EINTR) break;
    error = 0;
  }
  if (error == EFBIG && !was_pending) {
    timespec now{};  // a zero timeout: take what is there, wait for nothing
    while (sigtimedwait(&file_size_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return error;
}

// A new piece that holds `bytes`; false once the file cannot grow.
bool Grow(uint64_t bytes) {
  struct stat status {};
  if (fstat(file_fd, &status) != 0) return Fail(GROWTH_FILE_REPLACED, errno);
  // a program that closes what it inherited may open a file of its own at that number
  if (status.st_dev != file_device || status.st_ino != file_inode)
    return Fail(GROWTH_FILE_REPLACED, 0);
  auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t needed = Round_up(bytes, page);
  uint64_t size = piece_size == 0 ? FIRST_PIECE : 2 * piece_size;
  while (size < needed) size *= 2;
  uint64_t offset = Round_up(header_p->end, page);
  // read at each growth: a program may lower its own limit as it runs
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    uint64_t room = limit.rlim_cur > offset ? (limit.rlim_cur - offset) / page * page : 0;
    if (room < needed) return Fail(GROWTH_FILE_SIZE_LIMIT, EFBIG);
    if (size > room) size = room;  // a last piece, smaller than the doubling
  }
  // an image before this one may have left the file longer than its records
  if (static_cast<uint64_t>(status.st_size) < offset + size) {
    int error = Truncate(offset + size);
    if (error == EFBIG) return Fail(GROWTH_FILE_SIZE_LIMIT, error);
    if (error != 0) return Fail(GROWTH_NO_MEMORY, error);
  }
  void* mapped_p =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file_fd, static_cast<off_t>(offset));
  if (mapped_p == MAP_FAILED) return Fail(GROWTH_NO_MEMORY, errno);
  piece_p = static_cast<char*>(mapped_p);
  piece_offset = offset;
  piece_size = size;
  piece_used = 0;
  return true;
}

}  // namespace

void File_adopt(int fd, dev_t device, ino_t inode) {
  file_fd = fd;
  file_device = device;
  file_inode = inode;
}

void* Allocate(uint64_t bytes, uint64_t* offset_p) {
  // relaxed: see growth_failed; a forked child never grows its parent's file
  if (growth_failed.load(std::memory_order_relaxed) || !Owns_file() || bytes > LARGEST_RECORD)
    return nullptr;
  bytes = Round_up(bytes == 0 ? 1 : bytes, LINE);
  if (piece_p == nullptr || bytes > piece_size - piece_used) {
    int saved_errno = errno;  // the program's, in whose call this runs
    bool grown = Grow(bytes);
    errno = saved_errno;
    if (!grown) return nullptr;
  }
  void* record_p = piece_p + piece_used;  // a fresh piece of the file reads as zeros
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
