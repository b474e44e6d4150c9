// Who attaches: only the process the launcher named, only the first copy of
// the library in it, only with the launcher's file; and no child it forks,
// however made, measures or writes into its records.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "ground.hpp"
#include "library_ground.hpp"
#include "runtime.hpp"

namespace {

using postprof::header_p;

// readlink adds no terminating null and returns the byte count, so the 4096-byte buffer is cut to
// that length; a failed call gives an empty string. The attach test compares this with the path
// the started process recorded, which works because that process runs this same executable.
std::string Self_path() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  path.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return path;
}

// What this process decided, and what a copy preloaded beside it did.
int Report(const std::vector<std::string>&) {
  std::printf("measuring=%d\ncore=%u\nfront=%u\ncycles=%d\npid=%d\n", postprof::Measuring() ? 1 : 0,
              ground::Core_calls(), static_cast<unsigned>(postprof::Front()),
              postprof::use_cycles ? 1 : 0, static_cast<int>(getpid()));
  // RTLD_NOLOAD gives a handle only if the copy is already in the process, so asking never loads
  // one. Without a preload the `copy` line is simply not printed. The probes are looked up through
  // that handle, so the answers come from the preloaded copy and not from the one this program
  // holds.
  if (void* copy_p = dlopen(ground::Copy_path().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    auto measuring = reinterpret_cast<int (*)()>(dlsym(copy_p, "postprof_probe_measuring"));
    auto core_calls = reinterpret_cast<unsigned (*)()>(dlsym(copy_p, "postprof_probe_core_calls"));
    std::printf("copy=%d,%u\n", measuring(), core_calls());
  }
  return 0;
}
const ground::scenario_entry_s report_entry("report", Report);

// The kinds differ in what runs around the fork: fork() calls the pthread_atfork handlers, while
// _Fork and the raw system calls skip them. An unknown kind gives -1, which Fork_child turns into
// exit status 3.
pid_t Fork_by(const std::string& kind) {
  if (kind == "fork") return fork();
  if (kind == "_Fork") return _Fork();
#ifdef SYS_fork
  if (kind == "raw fork") return static_cast<pid_t>(syscall(SYS_fork));
#endif
  // With no flags but the exit signal and a null stack, clone acts as fork does: the child goes on
  // in a copy of the parent's memory and stack. SIGCHLD as the exit signal is what lets a plain
  // waitpid collect it.
  if (kind == "raw clone") return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  return -1;
}

// A child forked by the kind named: what it is told, and what it could write.
int Fork_child(const std::vector<std::string>& arguments) {
  // Both values are read before the fork, so that the parent can print them beside what it finds
  // once the child has ended.
  int before = postprof::Measuring() ? 1 : 0;
  uint64_t end_before = header_p != nullptr ? header_p->end : 0;
  pid_t pid = Fork_by(arguments.at(1));
  if (pid < 0) return 3;
  if (pid == 0) {
    // The exit code is a set of bits: 1 for measuring, 2 for owning the file, 4 for a successful
    // allocation. A child that measured and grew the file would end with 5; the test wants 0.
    int code = postprof::Measuring() ? 1 : 0;
    if (postprof::Owns_file()) code |= 2;
    uint64_t offset = 0;
    pthread_mutex_lock(&postprof::map_mutex);
    // past the piece that attaching began: a growth, if one were allowed
    if (postprof::Allocate(uint64_t{1} << 21, &offset) != nullptr) code |= 4;
    pthread_mutex_unlock(&postprof::map_mutex);
    postprof::Runtime_seen(postprof::FRONT_OMPT);  // the header must not hear of it
    // _exit skips the exit handlers and the flush of stdio buffers inherited from the parent, so
    // the child adds nothing to the output the test parses.
    _exit(code);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only that case is retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as 100 plus the raw status, for example 111 for signal
  // 11 without a core dump, so it can't be taken for one of the bit sets 0 to 7.
  std::printf("before=%d\nafter=%d\nchild=%d\nend_before=%llu\nend_after=%llu\n", before,
              postprof::Measuring() ? 1 : 0, WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status,
              static_cast<unsigned long long>(end_before),
              static_cast<unsigned long long>(header_p != nullptr ? header_p->end : 0));
  return 0;
}
const ground::scenario_entry_s fork_entry("fork", Fork_child);

// The front, set once from none, by whoever first sees a runtime.
int Front_seen(const std::vector<std::string>&) {
  // Prints the front as this process sees it, then as the header holds it; 99 takes the second
  // place when no header is mapped. The pair shows whether the two agree at each step.
  auto both = [](const char* when) {
    std::printf("%s=%u,%u\n", when, static_cast<unsigned>(postprof::Front()),
                // relaxed: this process alone writes it
                header_p != nullptr ? header_p->front.load(std::memory_order_relaxed) : 99u);
  };
  both("attached");
  if (dlopen(ground::Gomp_plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) return 3;
  postprof::Runtime_seen(postprof::FRONT_LIBGOMP);
  both("seen");
  postprof::Runtime_seen(postprof::FRONT_OMPT);
  both("again");
  return 0;
}
const ground::scenario_entry_s front_entry("front", Front_seen);

// The affinity mask is inherited through fork and exec, so the count taken here in the test also
// holds for the process it starts, and can be compared with the header's `cpus`.
uint32_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<uint32_t>(CPU_COUNT(&set));
}

// A text record is a text_s followed directly by `length` bytes. Offset 0, or a short read of
// either part, gives an empty string. pread leaves the descriptor's file position where it was.
std::string Text_at(int fd, uint64_t offset) {
  postprof::text_s text{};
  if (offset == 0 || pread(fd, &text, sizeof text, static_cast<off_t>(offset)) != sizeof text)
    return "";
  std::string bytes(text.length, '\0');
  ssize_t got = pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset + sizeof text));
  return got == static_cast<ssize_t>(bytes.size()) ? bytes : "";
}

// What the started process is given as the launcher's file: the real one, the real one with a
// wrong magic, a file of 100 bytes, a descriptor number followed by a letter, or -1.
enum file_e { LAUNCHERS, BAD_MAGIC, SHORT_FILE, NOT_A_NUMBER, NO_DESCRIPTOR };

struct attach_case_s {
  const char* label;
  bool other_pid;
  file_e file;
  postprof::clock_e clock;
  uint64_t end_before;  // an image before this one in the process made records up to here; 0: none
  bool attaches;
};

class Attach : public testing::TestWithParam<attach_case_s> {};

TEST_P(Attach, OnlyTheNamedProcessWithTheLaunchersFile) {
  const attach_case_s& attach = GetParam();
  ground::profile_s profile = ground::Make_profile(attach.clock);
  ground::profile_s other = ground::Make_profile(attach.clock);
  ASSERT_EQ(ftruncate(other.fd, 100), 0);
  if (attach.file == BAD_MAGIC) profile.header_p->magic = postprof::MAGIC + 1;
  profile.header_p->end = attach.end_before;
  std::vector<unsigned char> untouched(postprof::HEADER_BYTES);
  // The snapshot is taken after the magic and `end` are set and before the process starts, so any
  // later difference is the process's own writing.
  std::memcpy(untouched.data(), profile.header_p, untouched.size());
  ground::start_s start;
  start.arguments = {"report"};
  start.other_pid = attach.other_pid;
  if (attach.file == SHORT_FILE) start.fd_text = std::to_string(other.fd);
  // The digits name the valid profile, for example `5x` for descriptor 5, so a parser that stopped
  // at the first non-digit would attach. The case passes only if the whole text must be a number.
  if (attach.file == NOT_A_NUMBER) start.fd_text = std::to_string(profile.fd) + "x";
  if (attach.file == NO_DESCRIPTOR) start.fd_text = "-1";
  ground::ended_s ended = ground::Start(&start, &profile);
  // The cases that must not attach are held to this too: the program still has to run to its end
  // and exit with 0.
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  const postprof::header_s* header = profile.header_p;
  EXPECT_EQ(ended.values["measuring"], attach.attaches ? "1" : "0");
  EXPECT_EQ(ended.values["core"], attach.attaches ? "1" : "0");
  if (attach.attaches) {
    EXPECT_EQ(header->attached, 1u);
    EXPECT_EQ(std::to_string(header->pid), ended.values["pid"]);
    EXPECT_EQ(header->cpus, Processors());
    EXPECT_EQ(header->fork_wiped, 1u);
    EXPECT_EQ(header->growth, postprof::GROWTH_OK);
    EXPECT_EQ(ended.values["cycles"], attach.clock == postprof::CLOCK_CYCLES ? "1" : "0");
    // relaxed: the process has ended
    EXPECT_EQ(header->front.load(std::memory_order_relaxed), postprof::FRONT_NONE);
    // what it made comes after what the image before it made
    uint64_t first_free = std::max<uint64_t>(attach.end_before, postprof::HEADER_BYTES);
    // With end_before 0 the bound is HEADER_BYTES, as the header fills the bytes below it. In the
    // case with an earlier image it is HEADER_BYTES + 8256, so the new record may not overlap the
    // earlier ones.
    EXPECT_GE(header->program_path, first_free);
    EXPECT_GT(header->end, header->program_path);
    EXPECT_EQ(Text_at(profile.fd, header->program_path), Self_path());
  } else {
    EXPECT_EQ(std::memcmp(untouched.data(), header, untouched.size()), 0)
        << "the header was written";
    EXPECT_EQ(ground::File_size(profile.fd), static_cast<off_t>(postprof::HEADER_BYTES));
    EXPECT_EQ(ground::File_size(other.fd), 100);
  }
  ground::Free_profile(&other);
  ground::Free_profile(&profile);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, Attach,
    testing::Values(
        attach_case_s{"named", false, LAUNCHERS, postprof::CLOCK_NANOSECONDS, 0, true},
        attach_case_s{"named_cycles", false, LAUNCHERS, postprof::CLOCK_CYCLES, 0, true},
        attach_case_s{"after_an_image_before", false, LAUNCHERS, postprof::CLOCK_NANOSECONDS,
                      postprof::HEADER_BYTES + 8192 + 64, true},
        attach_case_s{"another_pid", true, LAUNCHERS, postprof::CLOCK_NANOSECONDS, 0, false},
        attach_case_s{"bad_magic", false, BAD_MAGIC, postprof::CLOCK_NANOSECONDS, 0, false},
        attach_case_s{"shorter_than_a_header", false, SHORT_FILE, postprof::CLOCK_NANOSECONDS, 0,
                      false},
        attach_case_s{"descriptor_not_a_number", false, NOT_A_NUMBER, postprof::CLOCK_NANOSECONDS,
                      0, false},
        attach_case_s{"no_descriptor", false, NO_DESCRIPTOR, postprof::CLOCK_NANOSECONDS, 0,
                      false}),
    [](const testing::TestParamInfo<attach_case_s>& info) {
      return std::string(info.param.label);
    });

struct fork_case_s {
  const char* kind;
  bool refuse_wipe;  // as on a kernel without MADV_WIPEONFORK: pthread_atfork tells the child
};

class Fork : public testing::TestWithParam<fork_case_s> {};

TEST_P(Fork, ChildNeitherMeasuresNorWrites) {
  const fork_case_s& fork_case = GetParam();
  ground::profile_s profile = ground::Make_profile(postprof::CLOCK_NANOSECONDS);
  ground::start_s start;
  start.arguments = {"fork", fork_case.kind};
  start.refuse_wipe = fork_case.refuse_wipe;
  ground::ended_s ended = ground::Start(&start, &profile);
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  EXPECT_EQ(profile.header_p->fork_wiped, fork_case.refuse_wipe ? 0u : 1u);
  EXPECT_EQ(ended.values["before"], "1");
  EXPECT_EQ(ended.values["after"], "1") << "the parent goes on measuring";
  EXPECT_EQ(ended.values["child"], "0") << "1: measuring, 2: owns the file, 4: grew it";
  // The parent reads `end` from the header again after the child is gone, so an allocation by the
  // child that reached the shared file would show here.
  EXPECT_EQ(ended.values["end_after"], ended.values["end_before"]);
  // relaxed: the process has ended
  EXPECT_EQ(profile.header_p->front.load(std::memory_order_relaxed), postprof::FRONT_NONE);
  ground::Free_profile(&profile);
}

// A function builds the list because the `raw fork` entry depends on an #ifdef, which can't
// portably stand inside a macro's arguments. The refused wipe is paired with plain fork alone,
// since the other kinds skip the pthread_atfork handlers that must then tell the child.
std::vector<fork_case_s> Fork_cases() {
  std::vector<fork_case_s> cases{{"fork", false}, {"_Fork", false}, {"raw clone", false}};
#ifdef SYS_fork
  cases.push_back({"raw fork", false});
#endif
  cases.push_back({"fork", true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fork, testing::ValuesIn(Fork_cases()),
                         [](const testing::TestParamInfo<fork_case_s>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, and they must be unique. `raw fork` becomes `rawxfork`,
                           // `_Fork` becomes `xFork`, and the suffix keeps the two `fork` cases
                           // apart.
                           std::string name = info.param.kind;
                           for (char& letter : name)
                             if (letter == ' ' || letter == '_') letter = 'x';
                           return name + (info.param.refuse_wipe ? "_without_wipe" : "");
                         });

TEST(Front, SetOnceByWhoeverFirstSeesARuntime) {
  ground::profile_s profile = ground::Make_profile(postprof::CLOCK_NANOSECONDS);
  ground::start_s start;
  start.arguments = {"front"};
  ground::ended_s ended = ground::Start(&start, &profile);
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  EXPECT_EQ(ended.values["attached"], "0,0");  // this program has no runtime of its own
  // FRONT_LIBGOMP now stands both in the process and in the header. The later call with FRONT_OMPT
  // must leave both as they are, hence the same pair again.
  EXPECT_EQ(ended.values["seen"], "1,1");
  EXPECT_EQ(ended.values["again"], "1,1");
  ground::Free_profile(&profile);
}

// Copies of the library: the first in load order measures, every other one
// passes through and writes nothing.
struct copies_case_s {
  const char* label;
  std::vector<int> preload_order;  // indices of the copies, in LD_PRELOAD's order
  int measuring;                   // the copy that measures
};

class Copies : public testing::TestWithParam<copies_case_s> {};

TEST_P(Copies, FirstInLoadOrderMeasures) {
  const copies_case_s& copies = GetParam();
  // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/ground-copies-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string paths[2] = {ground::Copy_path(), std::string(folder) + "/copy-again.so"};
  // The loader maps one file only once, however often it is listed. A second file with the same
  // content is loaded as a separate library with its own globals.
  std::filesystem::copy_file(paths[0], paths[1]);
  ground::profile_s profile = ground::Make_profile(postprof::CLOCK_NANOSECONDS);
  ground::start_s start;
  // A separate host is needed because this test program holds a copy of its own, which would come
  // first and leave both preloaded ones passive.
  start.program = ground::Host_path(true);
  start.arguments = {"copies", paths[0], paths[1]};
  for (int index : copies.preload_order)
    start.preload += (start.preload.empty() ? "" : ":") + paths[index];
  ground::ended_s ended = ground::Start(&start, &profile);
  // Removed once the process has ended but before the assertions, so a failed one leaves no folder
  // behind.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.output;
  for (int index = 0; index < 2; ++index) {
    bool loaded = std::find(copies.preload_order.begin(), copies.preload_order.end(), index) !=
                  copies.preload_order.end();
    // For the order {1, 0}, copy 1 must report `1,1` and copy 0 `0,0`; for {0}, copy 1 must be
    // `not loaded`.
    std::string expected = !loaded ? "not loaded" : index == copies.measuring ? "1,1" : "0,0";
    EXPECT_EQ(ended.values["copy" + std::to_string(index)], expected) << "measuring, core set-ups";
  }
  EXPECT_EQ(profile.header_p->attached, 1u);
  postprof::front_e front =
      ground::Build_runtime() == "omp" ? postprof::FRONT_OMPT : postprof::FRONT_LIBGOMP;
  // relaxed: the process has ended
  EXPECT_EQ(profile.header_p->front.load(std::memory_order_relaxed), front);
  ground::Free_profile(&profile);
}

INSTANTIATE_TEST_SUITE_P(Orders, Copies,
                         testing::Values(copies_case_s{"one", {0}, 0},
                                         copies_case_s{"two", {0, 1}, 0},
                                         copies_case_s{"two_the_other_way", {1, 0}, 1}),
                         [](const testing::TestParamInfo<copies_case_s>& info) {
                           return std::string(info.param.label);
                         });

// This program holds a copy of its own, loaded before any preloaded one.
TEST(Copies, ProgramsOwnComesFirst) {
  ground::profile_s profile = ground::Make_profile(postprof::CLOCK_NANOSECONDS);
  ground::start_s start;
  start.arguments = {"report"};
  start.preload = ground::Copy_path();
  ground::ended_s ended = ground::Start(&start, &profile);
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  EXPECT_EQ(ended.values["measuring"], "1");
  EXPECT_EQ(ended.values["core"], "1");
  // The preloaded copy is present, or this value would be missing, yet it neither measures nor has
  // set up its core.
  EXPECT_EQ(ended.values["copy"], "0,0");
  ground::Free_profile(&profile);
}

}  // namespace
