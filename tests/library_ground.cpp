// The shared part of the ground's tests, and their main: run with
// --ground-scenario NAME ..., this program is the process under test.
#include "library_ground.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "runtime.hpp"

extern char** environ;

namespace postprof {

namespace {
// Counts Core_attached within this program's own copy of the ground; a process started by Start
// has its own count, beginning at zero.
std::atomic<unsigned> core_calls{0};
}

void Core_attached() {
  // relaxed: read by the same thread, later
  core_calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace postprof

namespace ground {

namespace {

// The map is a function's static, so it is built on first use: scenario entries in other source
// files register while globals are being constructed, in an order the language does not fix
// between files.
std::map<std::string, scenario_t>* Scenarios() {
  static std::map<std::string, scenario_t> scenarios;
  return &scenarios;
}

#if defined(__x86_64__)
// System call numbers differ between architectures, so both filters compare this first and let a
// call from any other architecture through.
constexpr uint32_t AUDIT_ARCH_HERE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t AUDIT_ARCH_HERE = AUDIT_ARCH_AARCH64;
#endif

// Without the no-new-privileges flag an unprivileged process may not install a filter. An
// installed filter cannot be removed and stays in force across execve.
bool Install_filter(std::vector<sock_filter> program) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

sock_filter Statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return BPF_JUMP(code, k, if_true, if_false);
}

// madvise(..., MADV_WIPEONFORK) fails with EINVAL, as on a kernel before 4.14.
bool Refuse_wipe() {
  // Jump offsets count the instructions skipped. A foreign architecture at instruction 1 skips 4
  // and a call other than madvise at 3 skips 2, both landing on the allow at 6; a matching advice
  // at 5 skips 1 to the EINVAL at 7. The advice is the third argument, of which the low 32 bits
  // are loaded.
  return Install_filter({
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      Jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_HERE, 0, 4),
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 0, 2),
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(uint64_t)),
      Jump(BPF_JMP | BPF_JEQ | BPF_K, MADV_WIPEONFORK, 1, 0),
      Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
  });
}

// Writes into the caller's room without allocating, since the child uses it between fork and
// execve. Digits come out last first and are then reversed: 305 is stored as 5, 0, 3. Zero still
// gives one digit; the value must not be negative.
void Put_number(char* text_p, long value) {
  char digits[24];
  int count = 0;
  do digits[count++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) > 0);
  while (count > 0) *text_p++ = digits[--count];
  *text_p = '\0';
}

}  // namespace

profile_s Make_profile(postprof::clock_e clock) {
  int fd = memfd_create("ground profile", 0);  // inherited, as the launcher's
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, postprof::HEADER_BYTES), 0);
  // Shared, so the test reads in the header what the started process wrote there.
  void* mapped_p = mmap(nullptr, postprof::HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  EXPECT_NE(mapped_p, MAP_FAILED);
  auto* header_p = static_cast<postprof::header_s*>(mapped_p);
  header_p->magic = postprof::MAGIC;
  header_p->clock = clock;
  return {fd, header_p};
}

void Free_profile(profile_s* profile_p) {
  munmap(profile_p->header_p, postprof::HEADER_BYTES);
  close(profile_p->fd);
}

off_t File_size(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? status.st_size : -1;
}

// Builds every string and pointer array before the fork, leaving the child only simple calls
// before execve. The parent then drains the pipe, reaps the child and parses its output.
ended_s Start(const start_s* start_p, const profile_s* profile_p) {
  std::string self(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  self.resize(length > 0 ? static_cast<size_t>(length) : 0);
  std::vector<std::string> words{start_p->program.empty() ? self : start_p->program};
  if (start_p->program.empty()) words.push_back("--ground-scenario");
  words.insert(words.end(), start_p->arguments.begin(), start_p->arguments.end());
  std::vector<std::string> variables;
  // Settings inherited from the test's own environment are dropped, so the process sees just those
  // chosen here.
  for (char** at = environ; *at != nullptr; ++at)
    if (std::strncmp(*at, "POSTPROF_", 9) != 0 && std::strncmp(*at, "LD_PRELOAD=", 11) != 0)
      variables.push_back(*at);
  variables.push_back(
      std::string(postprof::FD_VARIABLE) + "=" +
      (start_p->fd_text.empty() ? std::to_string(profile_p->fd) : start_p->fd_text));
  if (!start_p->preload.empty()) variables.push_back("LD_PRELOAD=" + start_p->preload);
  std::string pid_variable = std::string(postprof::PID_VARIABLE) + "=";
  size_t pid_at = pid_variable.size();
  // The room is made before envp takes the pointer, as a later resize could move the string. The
  // zero bytes left over end the value after its last digit.
  pid_variable.resize(pid_at + 24, '\0');  // the child writes its own pid here
  if (start_p->other_pid) Put_number(pid_variable.data() + pid_at, getpid());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(pid_variable.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own ends out of the started program; the copy dup2 makes as
  // standard output stays open.
  EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    // execve keeps the pid, so the number written here is still right in the started program.
    if (!start_p->other_pid) Put_number(pid_variable.data() + pid_at, getpid());
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur =
        start_p->file_size_limit;  // the soft one only, as ulimit -S -f: the program may lift it
    if (start_p->file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0)
      _exit(120);
    if (start_p->refuse_wipe && !Refuse_wipe()) _exit(121);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the read loop below would never meet the end of the output.
  close(pipe_fds[1]);
  ended_s ended{};
  char buffer[4096];
  for (;;) {
    // Reading to the end comes before waitpid: a child blocked on a full pipe would never exit.
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ended.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  while (waitpid(pid, &ended.status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(ended.output);
  for (std::string line; std::getline(lines, line);) {
    size_t equals = line.find('=');
    // Splits at the first equals sign, keeping spaces; a repeated key keeps its last value.
    if (equals != std::string::npos) ended.values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return ended;
}

scenario_entry_s::scenario_entry_s(const char* name, scenario_t run) { (*Scenarios())[name] = run; }

int Run_scenario(const std::vector<std::string>& arguments) {
  if (arguments.empty() || Scenarios()->count(arguments[0]) == 0) {
    std::fprintf(stderr, "no such scenario\n");
    return 125;
  }
  // The scenario's own name stays at index 0 of what it receives.
  int status = (*Scenarios())[arguments[0]](arguments);
  std::fflush(stdout);
  return status;
}

unsigned Core_calls() {
  // relaxed: see Core_attached
  return postprof::core_calls.load(std::memory_order_relaxed);
}

bool Forbid_system_calls(const std::vector<long>& numbers) {
  std::vector<sock_filter> program{
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      Jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_HERE, 0, static_cast<uint8_t>(numbers.size() + 1)),
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  // With two numbers, the checks at instructions 3 and 4 skip 2 and 1, both reaching the kill at
  // 6, past the allow at 5. Offsets are 8 bits wide, so the list can hold at most 254 numbers.
  for (size_t at = 0; at < numbers.size(); ++at)
    program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(numbers[at]),
                           static_cast<uint8_t>(numbers.size() - at), 0));
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  return Install_filter(program);
}

std::string Copy_path() { return GROUND_COPY_PATH; }
std::string Host_path(bool bind_now) {
  return bind_now ? GROUND_HOST_NOW_PATH : GROUND_HOST_LAZY_PATH;
}
std::string Early_host_path() { return GROUND_HOST_EARLY_PATH; }
std::string Gomp_plugin_path() { return GROUND_GOMP_PLUGIN_PATH; }
std::string Omp_plugin_path() { return GROUND_OMP_PLUGIN_PATH; }
std::string Build_runtime() { return GROUND_RUNTIME; }

}  // namespace ground

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so a process started as a scenario runs that alone and no
  // tests.
  if (argc >= 2 && std::strcmp(argv[1], "--ground-scenario") == 0)
    return ground::Run_scenario(std::vector<std::string>(argv + 2, argv + argc));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
