// postprof: runs a program with the guard profiler preloaded and reports,
// once the program has ended, how its OpenMP locks and critical sections
// were taken. It behaves like env, nice and timeout: its options, then the
// program and its arguments untouched; the program's own exit status.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "records.hpp"
#include "report.hpp"

namespace {

using namespace postprof;

// Exit statuses of the launcher itself, as timeout and env have them.
constexpr int STATUS_OWN_FAILURE = 125;
constexpr int STATUS_NOT_EXECUTABLE = 126;
constexpr int STATUS_NOT_FOUND = 127;

constexpr uint32_t DEFAULT_TRACE_EVENTS = 3000;
// over all threads: some 250 MB of JSON, which Perfetto's UI still opens
constexpr uint64_t DEFAULT_TRACE_TOTAL = 2000000;

struct options_s {
  const char* output_path = nullptr;
  const char* trace_path = nullptr;
  uint32_t trace_events = DEFAULT_TRACE_EVENTS;
  uint64_t trace_total = DEFAULT_TRACE_TOTAL;
  bool csv = false;
};

// A clock reading of the library's kind, with CLOCK_MONOTONIC beside it.
struct instant_s {
  uint64_t ticks;
  uint64_t ns;
};

// the child, for the handlers that pass on SIGTERM and SIGHUP; 0 again
// from just before its reap
volatile sig_atomic_t child_pid = 0;

const char USAGE[] =
    "usage: postprof [--output FILE] [--csv] [--trace FILE] [--trace-events N] [--trace-total N] "
    "[--] PROGRAM [ARGUMENTS...]\n";

[[noreturn]] void Fail_usage(const char* what) {
  std::fprintf(stderr, "postprof: %s\n%s", what, USAGE);
  std::exit(STATUS_OWN_FAILURE);
}

void Print_help() {
  std::printf(
      "%s"
      "Runs PROGRAM with the guard profiler loaded and, when it ends, reports how\n"
      "its OpenMP locks and critical sections were taken: per guard and per thread.\n"
      "\n"
      "  -o, --output FILE     the report to FILE instead of standard error\n"
      "      --csv             the report as CSV\n"
      "  -t, --trace FILE      the guard events, as a Chrome trace (JSON), to FILE\n"
      "      --trace-events N  each thread's first N events go to the trace (default %u)\n"
      "      --trace-total N   and N events at most of all threads (default %llu)\n"
      "  -h, --help            this text\n"
      "\n"
      "The exit status is PROGRAM's, 128 + the signal that ended it, 125 when\n"
      "postprof itself fails, 126 when PROGRAM cannot be run and 127 when it is not found.\n",
      USAGE, DEFAULT_TRACE_EVENTS, static_cast<unsigned long long>(DEFAULT_TRACE_TOTAL));
}

uint64_t Parse_events(const char* option, const char* text, uint64_t most) {
  char* end_p = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end_p, 10);
  if (*text < '0' || *text > '9' || *end_p != '\0' || errno != 0 || value < 3 || value > most) {
    std::string what = std::string(option) + " wants a number of events from 3 to " +
                       std::to_string(most) + ", not '" + text + "'";
    Fail_usage(what.c_str());
  }
  return value;
}

// The index of PROGRAM in argv; ends the launcher on a bad command line.
int Parse_options(int argc, char* argv[], options_s* options_p) {
  enum { OPTION_CSV = 256, OPTION_TRACE_EVENTS, OPTION_TRACE_TOTAL };
  const option longs[] = {
      {"output", required_argument, nullptr, 'o'},
      {"csv", no_argument, nullptr, OPTION_CSV},
      {"trace", required_argument, nullptr, 't'},
      {"trace-events", required_argument, nullptr, OPTION_TRACE_EVENTS},
      {"trace-total", required_argument, nullptr, OPTION_TRACE_TOTAL},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // its messages here, in this program's form
  for (;;) {
    // "+": the options end at PROGRAM, whose own options are its business
    int option = getopt_long(argc, argv, "+:o:t:h", longs, nullptr);
    if (option == -1) break;
    std::string seen = argv[optind - 1] != nullptr ? argv[optind - 1] : "";
    switch (option) {
      case 'o':
        options_p->output_path = optarg;
        break;
      case 't':
        options_p->trace_path = optarg;
        break;
      case OPTION_CSV:
        options_p->csv = true;
        break;
      case OPTION_TRACE_EVENTS:
        options_p->trace_events =
            static_cast<uint32_t>(Parse_events("--trace-events", optarg, UINT32_MAX));
        break;
      case OPTION_TRACE_TOTAL:
        options_p->trace_total = Parse_events("--trace-total", optarg, UINT64_MAX / 2);
        break;
      case 'h':
        Print_help();
        std::exit(0);
      case ':':
        Fail_usage(("option '" + seen + "' needs an argument").c_str());
      default:
        if (optopt != 0)
          Fail_usage(
              ("unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'").c_str());
        Fail_usage(("unknown option '" + seen + "'").c_str());
    }
  }
  if (optind >= argc) Fail_usage("no program to run");
  return optind;
}

bool Is_file(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The library beside the launcher in a build tree, or where the install put it.
std::string Find_library() {
  char exe[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return "";
  exe[length] = '\0';
  std::string folder(exe);
  folder.resize(folder.rfind('/'));
  for (const std::string& candidate :
       {folder + "/libpostprof.so",
        folder + "/" POSTPROF_INSTALLED_LIBRARY_DIR "/libpostprof.so"}) {
    if (!Is_file(candidate)) continue;
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
  }
  return "";
}

// Whether the cycle counter runs at one rate, whatever the core's speed and state.
bool Cycles_are_constant() {
#if defined(__x86_64__) || defined(__i386__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 5, "flags") != 0) continue;
    std::string flags = line + " ";
    return flags.find(" constant_tsc ") != std::string::npos &&
           flags.find(" nonstop_tsc ") != std::string::npos;
  }
#endif
  return false;
}

instant_s Now(uint32_t clock) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ns =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
#if defined(__x86_64__) || defined(__i386__)
  if (clock == CLOCK_CYCLES) return {__rdtsc(), ns};
#endif
  (void)clock;
  return {ns, ns};
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "postprof: %s\n", what.c_str());
  std::exit(STATUS_OWN_FAILURE);
}

// The launcher's own descriptors start here, clear of the three standard
// ones even when one is closed, so that the program's 0, 1 and 2 are what
// they would be without postprof and its writes never land in a profile.
constexpr int FIRST_OWN_FD = 10;

// The same file at FIRST_OWN_FD or above, the low descriptor closed; -1 on failure.
int Move_high(int fd, bool close_on_exec) {
  if (fd < 0 || fd >= FIRST_OWN_FD) return fd;
  int high = fcntl(fd, close_on_exec ? F_DUPFD_CLOEXEC : F_DUPFD, FIRST_OWN_FD);
  int error = errno;
  close(fd);
  errno = error;
  return high;
}

FILE* Open_for_writing(const char* path, const char* what) {
  int fd = Move_high(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), true);
  FILE* file_p = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (file_p == nullptr) {
    std::fprintf(stderr, "postprof: cannot write the %s to %s: %s\n", what, path,
                 std::strerror(errno));
    std::exit(STATUS_OWN_FAILURE);
  }
  return file_p;
}

void Forward_signal(int signal_number) {
  int saved_errno = errno;  // the interrupted call's, which its caller tests
  pid_t pid = child_pid;    // read once: Run_program may clear it between two reads
  if (pid > 0) kill(pid, signal_number);
  errno = saved_errno;
}

// In the child: the profiler's variables, then the program. Reports exec's
// errno through the pipe when it fails.
[[noreturn]] void Start_program(char* argv[], int map_fd, const std::string& library,
                                const sigset_t* old_mask_p, int error_fd) {
  sigprocmask(SIG_SETMASK, old_mask_p, nullptr);
  setenv(FD_VARIABLE, std::to_string(map_fd).c_str(), 1);
  setenv(PID_VARIABLE, std::to_string(getpid()).c_str(), 1);
  const char* preload = std::getenv("LD_PRELOAD");
  std::string preloads =
      preload != nullptr && *preload != '\0' ? std::string(preload) + ":" + library : library;
  setenv("LD_PRELOAD", preloads.c_str(), 1);
  execvp(argv[0], argv);
  int error = errno;
  ssize_t wrote = write(error_fd, &error, sizeof error);
  (void)wrote;  // the parent takes a silent end for a failed start anyway
  _exit(STATUS_NOT_FOUND);
}

// The errno of a failed exec, or 0 once the program runs.
int Exec_error(int error_fd) {
  int error = 0;
  for (;;) {
    ssize_t got = read(error_fd, &error, sizeof error);
    if (got < 0 && errno == EINTR) continue;
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

header_s* Make_map(int* map_fd_p, const options_s* options_p) {
  // not close-on-exec: the program's copy of the library maps it
  int map_fd = Move_high(memfd_create("postprof", 0), false);
  if (map_fd < 0) Fail(std::string("cannot make the profile's memory: ") + std::strerror(errno));
  if (ftruncate(map_fd, HEADER_BYTES) != 0)
    Fail(std::string("cannot size the profile's memory: ") + std::strerror(errno));
  void* mapped_p = mmap(nullptr, HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
  if (mapped_p == MAP_FAILED)
    Fail(std::string("cannot map the profile's memory: ") + std::strerror(errno));
  auto* header_p = static_cast<header_s*>(mapped_p);
  header_p->magic = MAGIC;
  header_p->clock = Cycles_are_constant() ? CLOCK_CYCLES : CLOCK_NANOSECONDS;
  header_p->trace_events = options_p->trace_path != nullptr ? options_p->trace_events : 0;
  header_p->trace_total = options_p->trace_total;
  // the window holding the run's middle, by the clock's rate over a few milliseconds
  header_p->trace_from = UINT64_MAX;
  instant_s before = Now(header_p->clock);
  instant_s after = before;
  while (after.ns - before.ns < 2000000) after = Now(header_p->clock);
  header_p->ticks_per_ms = (after.ticks - before.ticks) * 1000000 / (after.ns - before.ns);
  *map_fd_p = map_fd;
  return header_p;
}

// Runs the program to its end; fills the run's status and times.
void Run_program(char* argv[], int map_fd, const std::string& library, uint32_t clock,
                 run_s* run_p) {
  // the terminal sends SIGINT and SIGQUIT to the program too; SIGTERM and
  // SIGHUP are for the program, not for the report
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction forward {};
  forward.sa_handler = Forward_signal;
  sigemptyset(&forward.sa_mask);
  struct held_s {
    int number;
    const struct sigaction* while_running_p;
    struct sigaction inherited;
  } held[] = {{SIGINT, &ignore, {}},
              {SIGQUIT, &ignore, {}},
              {SIGTERM, &forward, {}},
              {SIGHUP, &forward, {}}};

  // the signals that the launcher handles itself, held back until it is ready
  sigset_t handled;
  sigset_t old_mask;
  sigemptyset(&handled);
  for (const held_s& signal : held) sigaddset(&handled, signal.number);
  sigprocmask(SIG_BLOCK, &handled, &old_mask);

  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) Fail(std::string("cannot start: ") + std::strerror(errno));
  for (int& end : error_pipe)
    if ((end = Move_high(end, true)) < 0)
      Fail(std::string("cannot start: ") + std::strerror(errno));
  instant_s start = Now(clock);
  pid_t pid = fork();
  if (pid < 0) Fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) Start_program(argv, map_fd, library, &old_mask, error_pipe[1]);
  close(error_pipe[1]);

  for (held_s& signal : held) sigaction(signal.number, signal.while_running_p, &signal.inherited);
  sigaction(SIGPIPE, &ignore, nullptr);  // a closed stderr is a write error, reported
  child_pid = pid;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  int error = Exec_error(error_pipe[0]);
  close(error_pipe[0]);
  // The program, once ended, is a zombie until reaped: its pid is not reused
  // and a signal forwarded until then reaches it or nothing. Past the reap
  // the launcher has no one to pass signals to: they act on it as they
  // would have without it, held back until their actions are put back.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  child_pid = 0;
  for (const held_s& signal : held) sigaction(signal.number, &signal.inherited, nullptr);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  instant_s end = Now(clock);
  if (error != 0) {
    std::fprintf(stderr, "postprof: %s: %s\n", argv[0], std::strerror(error));
    std::exit(error == ENOENT ? STATUS_NOT_FOUND : STATUS_NOT_EXECUTABLE);
  }
  run_p->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run_p->signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  run_p->seconds = static_cast<double>(end.ns - start.ns) / 1e9;
  run_p->start_ticks = start.ticks;
  run_p->end_ticks = end.ticks;
  run_p->ns_per_tick = end.ticks > start.ticks ? static_cast<double>(end.ns - start.ns) /
                                                     static_cast<double>(end.ticks - start.ticks)
                                               : 1.0;
}

// 0 once everything was written, else the errno of the failure.
int Finish_file(FILE* file_p, bool close_it) {
  int error = std::fflush(file_p) != 0 || std::ferror(file_p) ? (errno != 0 ? errno : EIO) : 0;
  if (close_it && std::fclose(file_p) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && std::strcmp(argv[1], "--compare") == 0)
    return Compare_profiles(stdout, stderr, std::vector<std::string>(argv + 2, argv + argc));
  options_s options;
  int first = Parse_options(argc, argv, &options);
  std::string library = Find_library();
  if (library.empty())
    Fail("cannot find libpostprof.so beside the launcher or in " POSTPROF_INSTALLED_LIBRARY_DIR);
  if (library.find_first_of(": ") != std::string::npos)
    Fail("cannot preload " + library + ": LD_PRELOAD cannot hold a path with a colon or a space");
  FILE* report_p =
      options.output_path != nullptr ? Open_for_writing(options.output_path, "report") : stderr;
  FILE* trace_p =
      options.trace_path != nullptr ? Open_for_writing(options.trace_path, "trace") : nullptr;

  int map_fd = -1;
  header_s* header_p = Make_map(&map_fd, &options);
  run_s run{};
  run.command.assign(argv + first, argv + argc);
  Read_load_average(&run);
  header_p->start_ticks = Now(header_p->clock).ticks;
  Run_program(argv + first, map_fd, library, header_p->clock, &run);

  profile_s profile{};
  bool readable = Read_profile(map_fd, &run, &profile);
  errno = 0;
  if (options.csv)
    Write_csv_report(report_p, &profile);
  else
    Write_text_report(report_p, &profile, options.trace_path);
  int report_error = Finish_file(report_p, report_p != stderr);
  int trace_error = 0;
  if (trace_p != nullptr) {
    errno = 0;
    if (readable) Write_trace(trace_p, &profile);
    trace_error = Finish_file(trace_p, true);
  }
  if (report_error != 0)
    std::fprintf(stderr, "postprof: cannot write the report: %s\n", std::strerror(report_error));
  if (trace_error != 0)
    std::fprintf(stderr, "postprof: cannot write the trace to %s: %s\n", options.trace_path,
                 std::strerror(trace_error));
  // a program that failed says more than a report that could not follow it
  // (`postprof lockpost 8 100000 2>&1 | head -1`: SIGPIPE, then EPIPE)
  int program_status = Exit_status(&run);
  if (program_status == 0 && (report_error != 0 || trace_error != 0)) return STATUS_OWN_FAILURE;
  return program_status;
}
