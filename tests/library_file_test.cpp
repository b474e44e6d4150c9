// The profile's growth: within a file-size limit (set before the program
// starts, or lowered by the program as it runs) and never by a signal; not
// into a file the program put at the launcher's descriptor number; and once
// failed, failing at once, with no system call and no retry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library_ground.hpp"
#include "runtime.hpp"

namespace {

// While set, this program's getrlimit says RLIMIT_FSIZE has no limit, so
// that a growth's ftruncate meets the real one: the signal the kernel then
// raises must be taken back.
std::atomic<bool> hide_file_size_limit{false};

}  // namespace

// Stands in for libc's within this program only, the library's ground compiled into it.
extern "C" int getrlimit(__rlimit_resource_t resource, struct rlimit* limit_p) noexcept {
  // relaxed: set and read by the scenario's one thread
  if (resource == RLIMIT_FSIZE && hide_file_size_limit.load(std::memory_order_relaxed)) {
    limit_p->rlim_cur = limit_p->rlim_max = RLIM_INFINITY;
    return 0;
  }
  return static_cast<int>(syscall(SYS_prlimit64, 0, resource, nullptr, limit_p));
}

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t RECORD = 64;

bool Has(const std::vector<std::string>& words, const char* word) {
  for (const std::string& each : words)
    if (each == word) return true;
  return false;
}

uint64_t Number_after(const std::vector<std::string>& words, const char* key) {
  for (const std::string& each : words)
    if (each.rfind(key, 0) == 0) return std::strtoull(each.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

void* Allocate_one(uint64_t bytes) {
  uint64_t offset = 0;
  pthread_mutex_lock(&postprof::map_mutex);
  void* record_p = postprof::Allocate(bytes, &offset);
  pthread_mutex_unlock(&postprof::map_mutex);
  return record_p;
}

bool Zeroed(const void* record_p, uint64_t bytes) {
  auto* byte_p = static_cast<const unsigned char*>(record_p);
  for (uint64_t at = 0; at < bytes; ++at)
    if (byte_p[at] != 0) return false;
  return true;
}

// Allocates records until the file cannot grow (or `most`), writing each.
//   limit=BYTES    lowers its own RLIMIT_FSIZE first
//   most=N         stops after N records
//   replace        first puts another file at the launcher's descriptor number
//   hide           hides the limit from the growth's reading of it
//   pending        a SIGXFSZ of its own is pending (blocked) before it begins
//   then-raise     once failed, lifts the limit and tries again
//   then-forbid    once failed, ends itself at the growth's system calls and tries again
int Grow(const std::vector<std::string>& words) {
  static char buffer[1 << 12];  // stdio's own would be sized by an fstat, which may be forbidden
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  if (!postprof::Measuring()) return 3;
  if (uint64_t limit = Number_after(words, "limit=")) {
    rlimit lowered{};
    getrlimit(RLIMIT_FSIZE, &lowered);
    lowered.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) return 4;
  }
  int fd = std::atoi(std::getenv(postprof::FD_VARIABLE));
  int other = -1;
  if (Has(words, "replace")) {
    other = memfd_create("the program's own", 0);
    if (other < 0 || dup2(other, fd) != fd) return 5;  // the launcher's file stays mapped
  }
  // relaxed: this thread alone
  hide_file_size_limit.store(Has(words, "hide"), std::memory_order_relaxed);
  if (Has(words, "pending")) {
    sigset_t file_size_signal;
    sigemptyset(&file_size_signal);
    sigaddset(&file_size_signal, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &file_size_signal, nullptr);
    raise(SIGXFSZ);
  }
  uint64_t most = Number_after(words, "most=");
  uint64_t made = 0;
  bool zeroed = true;
  for (; most == 0 || made < most; ++made) {
    void* record_p = Allocate_one(RECORD);
    if (record_p == nullptr) break;
    zeroed = zeroed && Zeroed(record_p, RECORD);
    std::memset(record_p, 0xa5, RECORD);
  }
  uint64_t retried = 0;
  if (Has(words, "then-raise")) {
    rlimit lifted{};
    getrlimit(RLIMIT_FSIZE, &lifted);
    lifted.rlim_cur = lifted.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &lifted) != 0) return 6;
  }
  if (Has(words, "then-forbid")) {
    std::vector<long> growth_calls{SYS_ftruncate,      SYS_mmap,       SYS_prlimit64,
                                   SYS_rt_sigprocmask, SYS_newfstatat, SYS_statx};
#ifdef SYS_fstat
    growth_calls.push_back(SYS_fstat);
#endif
#ifdef SYS_getrlimit
    growth_calls.push_back(SYS_getrlimit);
#endif
    if (!ground::Forbid_system_calls(growth_calls)) return 7;
  }
  if (Has(words, "then-raise") || Has(words, "then-forbid")) {
    for (int again = 0; again < 1000; ++again) {
      if (Allocate_one(RECORD) != nullptr) ++retried;
      pthread_mutex_lock(&postprof::map_mutex);
      if (postprof::Keep_text("a name") != 0) ++retried;
      pthread_mutex_unlock(&postprof::map_mutex);
    }
  }
  sigset_t pending;
  sigpending(&pending);
  std::printf(
      "made=%llu\nzeroed=%d\nretried=%llu\ngrowth=%u\nerrno=%d\nfailed=%d\nend=%llu\n"
      "pending=%d\nother_size=%lld\n",
      static_cast<unsigned long long>(made), zeroed ? 1 : 0,
      static_cast<unsigned long long>(retried), postprof::header_p->growth,
      postprof::header_p->growth_errno, postprof::Growth_failed() ? 1 : 0,
      static_cast<unsigned long long>(postprof::header_p->end), sigismember(&pending, SIGXFSZ),
      static_cast<long long>(other >= 0 ? ground::File_size(other) : -1));
  return 0;
}
const ground::scenario_entry_s grow_entry("grow", Grow);

// The room the program's path takes in the file, before any record.
uint64_t Path_bytes() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  return (sizeof(postprof::text_s) + static_cast<uint64_t>(length) + 1 + RECORD - 1) / RECORD *
         RECORD;
}

struct growth_case_s {
  const char* label;
  rlim_t limit_at_start;           // RLIMIT_FSIZE when the program starts
  std::vector<std::string> words;  // what the program does, as Grow reads them
  postprof::growth_e growth;
  uint64_t records;  // what fits: records of RECORD bytes
  int pending;       // SIGXFSZ pending at the end
};

class Growth : public testing::TestWithParam<growth_case_s> {};

TEST_P(Growth, StopsWithinTheLimitWithoutASignal) {
  const growth_case_s& growth = GetParam();
  ground::profile_s profile = ground::Make_profile(postprof::CLOCK_NANOSECONDS);
  ground::start_s start;
  start.arguments = {"grow"};
  start.arguments.insert(start.arguments.end(), growth.words.begin(), growth.words.end());
  start.file_size_limit = growth.limit_at_start;
  ground::ended_s ended = ground::Start(&start, &profile);
  ASSERT_FALSE(WIFSIGNALED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  EXPECT_EQ(profile.header_p->attached, 1u);
  EXPECT_EQ(ended.values["growth"], std::to_string(growth.growth));
  EXPECT_EQ(ended.values["failed"], growth.growth != postprof::GROWTH_OK ? "1" : "0");
  if (growth.growth == postprof::GROWTH_FILE_SIZE_LIMIT) {
    EXPECT_EQ(ended.values["errno"], std::to_string(EFBIG));
  }
  EXPECT_EQ(ended.values["made"], std::to_string(growth.records));
  EXPECT_EQ(ended.values["zeroed"], "1");
  EXPECT_EQ(ended.values["retried"], "0");
  EXPECT_EQ(ended.values["pending"], std::to_string(growth.pending)) << "SIGXFSZ";
  if (growth.limit_at_start != RLIM_INFINITY) {
    EXPECT_LE(ground::File_size(profile.fd), static_cast<off_t>(growth.limit_at_start));
  }
  EXPECT_LE(std::stoull(ended.values["end"]), static_cast<uint64_t>(ground::File_size(profile.fd)));
  if (growth.growth == postprof::GROWTH_FILE_REPLACED) {
    EXPECT_EQ(ended.values["other_size"], "0");
  }
  ground::Free_profile(&profile);
}

// `ulimit -f 1000`: the first piece at the header's end, cut to the limit.
const uint64_t ulimit_records = ((1000 * 1024 - PAGE) / PAGE * PAGE - Path_bytes()) / RECORD;

INSTANTIATE_TEST_SUITE_P(
    Limits, Growth,
    testing::Values(
        growth_case_s{
            "ulimit_1000", 1000 * 1024, {}, postprof::GROWTH_FILE_SIZE_LIMIT, ulimit_records, 0},
        // the path at attach finds no room: the program runs on, unmeasured
        growth_case_s{"ulimit_4_before_main", 4 * 1024, {}, postprof::GROWTH_FILE_SIZE_LIMIT, 0, 0},
        // pieces of 1 MiB and 2 MiB, the second cut at the limit the program set itself
        growth_case_s{"lowered_by_the_program",
                      RLIM_INFINITY,
                      {"limit=" + std::to_string(3 * MiB)},
                      postprof::GROWTH_FILE_SIZE_LIMIT,
                      (MiB - Path_bytes()) / RECORD + (2 * MiB - PAGE) / RECORD,
                      0},
        growth_case_s{"no_limit", RLIM_INFINITY, {"most=60000"}, postprof::GROWTH_OK, 60000, 0},
        growth_case_s{"once_failed_no_retry_no_system_call",
                      1000 * 1024,
                      {"then-raise", "then-forbid"},
                      postprof::GROWTH_FILE_SIZE_LIMIT,
                      ulimit_records,
                      0},
        // the growth's own reading of the limit is fooled (after the first
        // piece, made at attach): ftruncate meets the limit
        growth_case_s{"signal_taken_back",
                      1000 * 1024,
                      {"hide"},
                      postprof::GROWTH_FILE_SIZE_LIMIT,
                      ulimit_records,
                      0},
        growth_case_s{"programs_own_signal_left_pending",
                      1000 * 1024,
                      {"hide", "pending"},
                      postprof::GROWTH_FILE_SIZE_LIMIT,
                      ulimit_records,
                      1},
        growth_case_s{"descriptor_replaced",
                      RLIM_INFINITY,
                      {"replace", "most=200000"},
                      postprof::GROWTH_FILE_REPLACED,
                      (MiB - Path_bytes()) / RECORD,
                      0}),
    [](const testing::TestParamInfo<growth_case_s>& info) {
      return std::string(info.param.label);
    });

}  // namespace
