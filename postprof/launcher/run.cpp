// The launcher keeps its stack small: a program is run under a small
// RLIMIT_STACK too (`ulimit -s 20`), and the launcher must run wherever the
// program does. So no path buffers on the stack, no iostreams, no realpath,
// no execvp (whose search and script fallback use the stack), and stderr
// is given a buffer (unbuffered, each fprintf takes 8 KiB of stack).
#include "run.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace postprof {

namespace {

// A clock reading of the library's kind, with CLOCK_MONOTONIC beside it.
struct instant_s {
  uint64_t ticks;
  uint64_t ns;
};

// The timers a process keeps across exec; each is moved to the program.
constexpr int TIMERS[3] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};

// The signals the launcher sets for itself from the start; the program gets them back.
constexpr int OWN_SIGNALS[] = {SIGCHLD, SIGPIPE, SIGXFSZ};

// the child, for the handler that passes signals on; 0 again from just
// before its reap
volatile sig_atomic_t child_pid = 0;

uint64_t Monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

instant_s Now(uint32_t clock) {
  uint64_t ns = Monotonic_ns();
#if defined(__x86_64__) || defined(__i386__)
  if (clock == CLOCK_CYCLES) return {__rdtsc(), ns};
#endif
  (void)clock;
  return {ns, ns};
}

// A whole small file, such as one of /proc, read into the heap; "" when it cannot be read.
std::string Read_small_file(const char* path, size_t most) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  for (;;) {
    size_t had = text.size();
    text.resize(had + 4096);
    ssize_t got = read(fd, text.data() + had, 4096);
    bool again = got < 0 && errno == EINTR;
    text.resize(had + static_cast<size_t>(got > 0 ? got : 0));
    if (again) continue;
    if (got <= 0 || text.size() >= most) break;
  }
  close(fd);
  return text;
}

// Whether the cycle counter runs at one rate, whatever the core's speed and state.
bool Cycles_are_constant() {
#if defined(__x86_64__) || defined(__i386__)
  // every processor has the same flags; the first one's are within some kilobytes
  std::string cpuinfo = Read_small_file("/proc/cpuinfo", 64 * 1024);
  for (size_t at = 0; at < cpuinfo.size();) {
    size_t end = cpuinfo.find('\n', at);
    if (end == std::string::npos) end = cpuinfo.size();
    if (cpuinfo.compare(at, 5, "flags") == 0) {
      std::string flags(1, ' ');
      flags.append(cpuinfo, at, end - at).push_back(' ');
      return flags.find(" constant_tsc ") != std::string::npos &&
             flags.find(" nonstop_tsc ") != std::string::npos;
    }
    at = end + 1;
  }
#endif
  return false;
}

#if defined(__x86_64__) || defined(__i386__)
// The cycle counter and CLOCK_MONOTONIC at one moment: the counter read on
// either side of the clock, the closest pair of a few.
void Read_both(uint64_t* ticks_p, uint64_t* ns_p) {
  uint64_t closest = UINT64_MAX;
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint64_t before = __rdtsc();
    uint64_t ns = Monotonic_ns();
    uint64_t after = __rdtsc();
    if (after - before >= closest) continue;
    closest = after - before;
    *ticks_p = before + closest / 2;
    *ns_p = ns;
  }
}
#endif

// The clock's kind, and its rate over a millisecond against CLOCK_MONOTONIC.
clock_s Measure_clock() {
  clock_s clock;
  clock.kind = Cycles_are_constant() ? CLOCK_CYCLES : CLOCK_NANOSECONDS;
#if defined(__x86_64__) || defined(__i386__)
  if (clock.kind == CLOCK_CYCLES) {
    constexpr uint64_t SPAN_NS = 1000000;
    uint64_t first_ticks = 0, first_ns = 0, last_ticks = 0, last_ns = 0;
    Read_both(&first_ticks, &first_ns);
    do {
      Read_both(&last_ticks, &last_ns);
    } while (last_ns - first_ns < SPAN_NS);
    long double rate = static_cast<long double>(last_ticks - first_ticks) * 1e6L /
                       static_cast<long double>(last_ns - first_ns);
    clock.ticks_per_ms = static_cast<uint64_t>(rate + 0.5L);
  }
#endif
  return clock;
}

// The limit, for a message: "unlimited" or its number.
std::string Limit_text(rlim_t limit) {
  return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit);
}

// Why a descriptor of the launcher's own could not be had.
std::string Descriptor_problem(int error) {
  if (error != EMFILE && error != EINVAL) return std::strerror(error);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  return "no descriptor free from " + std::to_string(FIRST_OWN_FD) +
         " up to the open-file limit (ulimit -n) of " + Limit_text(files.rlim_cur);
}

// The same file at FIRST_OWN_FD or above, the low descriptor closed; -1 on failure.
int Move_high(int fd, bool close_on_exec) {
  if (fd < 0 || fd >= FIRST_OWN_FD) return fd;
  int high = fcntl(fd, close_on_exec ? F_DUPFD_CLOEXEC : F_DUPFD, FIRST_OWN_FD);
  int error = errno;
  close(fd);
  errno = error;
  return high;
}

bool Is_file(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// This program's own path, which the kernel gives with every link resolved.
std::string Own_path() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) return "";
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(2 * path.size());
  }
}

// A relative path followed from a folder with no link in it, so that each
// ".." is exactly the folder above.
std::string Follow(std::string folder, const std::string& relative) {
  for (size_t at = 0; at <= relative.size();) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(at, end - at);
    if (part == "..")
      folder.resize(folder.rfind('/') == 0 ? 1 : folder.rfind('/'));
    else if (!part.empty() && part != ".")
      folder += (folder.back() == '/' ? "" : "/") + part;
    at = end + 1;
  }
  return folder;
}

// The library beside the launcher in a build tree, or where the install put it.
std::string Find_library() {
  std::string own = Own_path();
  if (own.empty() || own[0] != '/') return "";
  std::string folder = own.substr(0, own.rfind('/'));
  if (folder.empty()) folder.push_back('/');
  for (const std::string& candidate :
       {Follow(folder, "libpostprof.so"),
        Follow(folder, POSTPROF_INSTALLED_LIBRARY_DIR "/libpostprof.so")})
    if (Is_file(candidate)) return candidate;
  return "";
}

// The launcher's action on a signal while the program runs.
enum action_e {
  ACTION_KEEP,    // as inherited
  ACTION_IGNORE,  // the terminal sends it to the program too
  ACTION_PASS_ON  // to the program, whose end then ends the launcher
};

action_e While_running(int number, const struct sigaction* inherited_p) {
  switch (number) {
    case SIGINT:
    case SIGQUIT:
      return ACTION_IGNORE;
    // the launcher's own faults, which are nobody else's
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
    // by default they end nothing, or cannot be caught
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGKILL:
    case SIGSTOP:
      return ACTION_KEEP;
    default:
      break;
  }
  if (number > SIGSYS && number < SIGRTMIN) return ACTION_KEEP;  // the C library's own
  // ignored by the caller: ignored by the program too, so nothing to pass on
  if (inherited_p->sa_handler == SIG_IGN) return ACTION_KEEP;
  return ACTION_PASS_ON;
}

void Pass_on(int number, siginfo_t* info_p, void*) {
  int saved_errno = errno;  // the interrupted call's, which its caller tests
  pid_t pid = child_pid;    // read once: Run_program may clear it between two reads
  if (pid > 0) {
    // a queued signal keeps its value (a real-time signal sent with sigqueue)
    if (info_p != nullptr && info_p->si_code == SI_QUEUE)
      sigqueue(pid, number, info_p->si_value);
    else
      kill(pid, number);
  }
  errno = saved_errno;
}

// execve, and a file that the kernel cannot run (no #!) through /bin/sh,
// as execvp does. The errno of the last exec tried; *final_p once no other
// candidate of the search should be tried.
int Exec_file(const char* path, char* argv[], bool* final_p) {
  execve(path, argv, environ);
  *final_p = errno == ENOEXEC;
  if (errno != ENOEXEC) return errno;
  std::vector<char*> shell = {const_cast<char*>("/bin/sh"), const_cast<char*>(path)};
  for (char** word_p = argv + 1; *word_p != nullptr; ++word_p) shell.push_back(*word_p);
  shell.push_back(nullptr);
  execve(shell[0], shell.data(), environ);
  return errno;
}

// Where execvp's search looks for a name without a slash, in order,
// through PATH (the C library's default when unset), until visit says it is done.
template <class Visit>
void Search_path(const char* name, Visit visit) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) path = "/bin:/usr/bin";
  std::string candidate;
  for (const char* entry = path;;) {
    const char* end = std::strchr(entry, ':');
    if (end == nullptr) end = entry + std::strlen(entry);
    // an empty entry is the current folder
    candidate.assign(entry, static_cast<size_t>(end - entry));
    if (!candidate.empty()) candidate += '/';
    candidate += name;
    if (visit(candidate) || *end == '\0') return;
    entry = end + 1;
  }
}

// execvp's search, its buffers on the heap. Returns the errno.
int Exec_program(char* argv[]) {
  const char* name = argv[0];
  bool final = false;
  if (*name == '\0') return ENOENT;
  if (std::strchr(name, '/') != nullptr) return Exec_file(name, argv, &final);
  bool denied = false;
  int last = 0;  // the errno that ends the search, 0 while it goes on
  Search_path(name, [&](const std::string& candidate) {
    int error = Exec_file(candidate.c_str(), argv, &final);
    if (final) {
      last = error;
      return true;
    }
    switch (error) {
      case EACCES:
        denied = true;
        return false;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        return false;
      default:
        last = error;
        return true;
    }
  });
  if (last != 0) return last;
  return denied ? EACCES : ENOENT;
}

// In the child: what the launcher inherited, the profiler's variables, then
// the program. Reports exec's errno through the pipe when it fails.
[[noreturn]] void Start_program(char* argv[], const launch_s* launch_p, int error_fd) {
  for (int number : OWN_SIGNALS) sigaction(number, &launch_p->inherited[number], nullptr);
  for (size_t timer = 0; timer < std::size(TIMERS); ++timer)
    if (launch_p->timers[timer].it_value.tv_sec != 0 ||
        launch_p->timers[timer].it_value.tv_usec != 0)
      setitimer(TIMERS[timer], &launch_p->timers[timer], nullptr);
  sigprocmask(SIG_SETMASK, &launch_p->inherited_mask, nullptr);
  setenv(FD_VARIABLE, std::to_string(launch_p->map_fd).c_str(), 1);
  setenv(PID_VARIABLE, std::to_string(getpid()).c_str(), 1);
  const char* preload = std::getenv("LD_PRELOAD");
  std::string preloads = preload != nullptr && *preload != '\0'
                             ? std::string(preload) + ":" + launch_p->library
                             : launch_p->library;
  setenv("LD_PRELOAD", preloads.c_str(), 1);
  int error = Exec_program(argv);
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

// A file opened for writing and not yet emptied, so that a refusal leaves
// it as it was; *created_p when this call made it.
int Open_unemptied(const char* path, bool* created_p) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  *created_p = fd >= 0;
  if (fd >= 0 || errno != EEXIST) return fd;
  fd = open(path, O_WRONLY | O_CLOEXEC);
  // a link to nothing, whose target O_CREAT makes
  if (fd < 0 && errno == ENOENT) fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  return fd;
}

bool Same_file(const struct stat* one_p, const struct stat* other_p) {
  // a character device (/dev/null, a terminal) takes any number of writers
  return one_p->st_dev == other_p->st_dev && one_p->st_ino == other_p->st_ino &&
         !S_ISCHR(one_p->st_mode);
}

// The file Exec_program would run for name, found as its search finds it:
// the first that is a file the caller may execute. False when there is none.
bool Program_file(const char* name, struct stat* status_p) {
  auto runnable = [status_p](const std::string& path) {
    return stat(path.c_str(), status_p) == 0 && S_ISREG(status_p->st_mode) &&
           access(path.c_str(), X_OK) == 0;
  };
  if (*name == '\0') return false;
  if (std::strchr(name, '/') != nullptr) return runnable(name);
  bool found = false;
  Search_path(name, [&](const std::string& candidate) { return found = runnable(candidate); });
  return found;
}

}  // namespace

void Fail(const std::string& what) {
  std::fprintf(stderr, "postprof: %s\n", what.c_str());
  std::exit(STATUS_OWN_FAILURE);
}

void Take_signals(launch_s* launch_p) {
  sigprocmask(SIG_SETMASK, nullptr, &launch_p->inherited_mask);
  for (int number = 1; number < _NSIG; ++number)
    sigaction(number, nullptr, &launch_p->inherited[number]);
  struct sigaction own {};
  sigemptyset(&own.sa_mask);
  own.sa_handler = SIG_DFL;  // and no SA_NOCLDWAIT
  sigaction(SIGCHLD, &own, nullptr);
  own.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &own, nullptr);
  sigaction(SIGXFSZ, &own, nullptr);
}

void Check_limits(int outputs) {
  // the profile's memory and the pipe that tells a failed start, beside the outputs
  rlim_t needed = static_cast<rlim_t>(FIRST_OWN_FD + outputs + 3);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < needed)
    Fail("the open-file limit (ulimit -n) is " + Limit_text(files.rlim_cur) +
         ", and postprof needs " + std::to_string(needed) + " here: it keeps its own descriptors at " +
         std::to_string(FIRST_OWN_FD) + " and above, clear of the program's 0 to 9");
  rlimit size{};
  if (getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur < HEADER_BYTES)
    Fail("the profile's " + std::to_string(HEADER_BYTES) +
         "-byte header does not fit the file-size limit (ulimit -f) of " +
         Limit_text(size.rlim_cur) + " bytes");
}

void Open_outputs(const options_s* options_p, outputs_s* outputs_p) {
  bool run = options_p->command == COMMAND_RUN;
  for (const output_s& output :
       {output_s{"--output", run ? "report" : "comparison", options_p->output_path,
                 &outputs_p->report_p, -1, false, {}},
        output_s{"--trace", "trace", options_p->trace_path, &outputs_p->trace_p, -1, false, {}},
        output_s{"--html", "HTML page", options_p->html_path, &outputs_p->html_p, -1, false, {}}})
    if (output.path != nullptr) outputs_p->opened.push_back(output);

  std::vector<output_s>& opened = outputs_p->opened;
  for (output_s& output : opened) {
    output.fd = Open_unemptied(output.path, &output.created);
    int error = errno;
    if (output.fd < 0)
      Fail_outputs(outputs_p, std::string("cannot write the ") + output.what + " to " +
                                  output.path + ": " + std::strerror(error));
    if (run && (output.fd = Move_high(output.fd, true)) < 0)
      Fail_outputs(outputs_p, std::string("cannot write the ") + output.what + " to " +
                                  output.path + ": " + Descriptor_problem(errno));
    fstat(output.fd, &output.status);
  }
  // emptied, the program or the library could not be run (a file open for
  // writing is busy) and would be lost
  struct stat program {};
  bool program_known = run && Program_file(options_p->words[0], &program);
  std::string library = run ? Find_library() : "";
  struct stat preloaded {};
  bool library_known = !library.empty() && stat(library.c_str(), &preloaded) == 0;
  for (size_t one = 0; one < opened.size(); ++one) {
    for (size_t other = one + 1; other < opened.size(); ++other) {
      if (!Same_file(&opened[one].status, &opened[other].status)) continue;
      std::string names = std::strcmp(opened[one].path, opened[other].path) == 0
                              ? std::string(opened[one].path)
                              : std::string(opened[one].path) + " and " + opened[other].path;
      Fail_outputs(outputs_p, std::string(opened[one].option) + " and " + opened[other].option +
                                  " name one file: " + names);
    }
    for (int word = 0; !run && word < options_p->word_count; ++word) {
      struct stat input {};
      if (stat(options_p->words[word], &input) == 0 && Same_file(&opened[one].status, &input))
        Fail_outputs(outputs_p, std::string(opened[one].option) + " names " +
                                    options_p->words[word] + ", a profile to compare");
    }
    if (program_known && Same_file(&opened[one].status, &program))
      Fail_outputs(outputs_p, std::string(opened[one].option) + " names " + options_p->words[0] +
                                  ", the program to run");
    if (library_known && Same_file(&opened[one].status, &preloaded))
      Fail_outputs(outputs_p, std::string(opened[one].option) + " names " + library +
                                  ", the profiler's library");
  }
}

void Empty_outputs(const options_s* options_p, outputs_s* outputs_p) {
  for (output_s& output : outputs_p->opened) {
    int error = S_ISREG(output.status.st_mode) && ftruncate(output.fd, 0) != 0 ? errno : 0;
    *output.file_pp = error == 0 ? fdopen(output.fd, "w") : nullptr;
    if (*output.file_pp == nullptr)
      Fail_outputs(outputs_p, std::string("cannot write the ") + output.what + " to " +
                                  output.path + ": " + std::strerror(error != 0 ? error : errno));
    output.fd = -1;  // the stream's now
    output.created = false;
  }
  if (outputs_p->report_p == nullptr)
    outputs_p->report_p = options_p->command == COMMAND_RUN ? stderr : stdout;
}

void Fail_outputs(outputs_s* outputs_p, const std::string& what) {
  for (output_s& output : outputs_p->opened) {
    if (output.fd < 0) continue;
    close(output.fd);
    if (output.created) unlink(output.path);  // as it was: not there
  }
  Fail(what);
}

void Set_up(const options_s* options_p, launch_s* launch_p) {
  launch_p->library = Find_library();
  if (launch_p->library.empty())
    Fail("cannot find libpostprof.so beside the launcher or in " POSTPROF_INSTALLED_LIBRARY_DIR);
  if (launch_p->library.find_first_of(": ") != std::string::npos)
    Fail("cannot preload " + launch_p->library +
         ": LD_PRELOAD cannot hold a path with a colon or a space");

  // not close-on-exec: the program's copy of the library maps it
  int map_fd = memfd_create("postprof", 0);
  if (map_fd < 0 || (map_fd = Move_high(map_fd, false)) < 0)
    Fail("cannot make the profile's memory: " + Descriptor_problem(errno));
  if (ftruncate(map_fd, HEADER_BYTES) != 0) {
    int error = errno;
    rlimit size{};
    getrlimit(RLIMIT_FSIZE, &size);
    Fail("cannot size the profile's memory: " + std::string(std::strerror(error)) +
         (error == EFBIG ? " (the file-size limit, ulimit -f, is " + Limit_text(size.rlim_cur) +
                               " bytes)"
                         : ""));
  }
  void* mapped_p = mmap(nullptr, HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
  if (mapped_p == MAP_FAILED)
    Fail(std::string("cannot map the profile's memory: ") + std::strerror(errno));
  launch_p->map_fd = map_fd;
  launch_p->header_p = static_cast<header_s*>(mapped_p);
  launch_p->clock = Measure_clock();
  launch_p->trace_window = Trace_window(options_p, launch_p->clock.ticks_per_ms);

  header_s* header_p = launch_p->header_p;
  header_p->magic = MAGIC;
  header_p->clock = launch_p->clock.kind;
  // the HTML page draws the trace's window too
  bool traced = options_p->trace_path != nullptr || options_p->html_path != nullptr;
  header_p->trace_events = traced ? options_p->trace_events : 0;
  header_p->trace_total = options_p->trace_total;
  header_p->ticks_per_ms = launch_p->clock.ticks_per_ms;
  header_p->trace_from = launch_p->trace_window.from;
  header_p->trace_for = launch_p->trace_window.length;
}

void Read_load_average(double load_average[3]) {
  std::string text = Read_small_file("/proc/loadavg", 4096);
  const char* at = text.c_str();
  for (int span = 0; span < 3; ++span) {
    char* end_p = nullptr;
    double value = std::strtod(at, &end_p);
    bool read = end_p != at && value >= 0;
    load_average[span] = read ? value : -1;
    if (read) at = end_p;
  }
}

void Run_program(char* command[], launch_s* launch_p, run_s* run_p) {
  action_e actions[_NSIG] = {};
  sigset_t handled;  // held back until the launcher is ready to pass them on
  sigemptyset(&handled);
  for (int number = 1; number < _NSIG; ++number) {
    actions[number] = While_running(number, &launch_p->inherited[number]);
    if (actions[number] != ACTION_KEEP) sigaddset(&handled, number);
  }
  sigprocmask(SIG_BLOCK, &handled, nullptr);

  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0)
    Fail("cannot start: " + Descriptor_problem(errno));
  for (int& end : error_pipe)
    if ((end = Move_high(end, true)) < 0) Fail("cannot start: " + Descriptor_problem(errno));
  Read_load_average(run_p->load_average);
  // the timers run down in the program, as they would without postprof
  const itimerval stopped{};
  for (size_t timer = 0; timer < std::size(TIMERS); ++timer)
    setitimer(TIMERS[timer], &stopped, &launch_p->timers[timer]);
  instant_s start = Now(launch_p->clock.kind);
  launch_p->header_p->start_ticks = start.ticks;  // the trace's windows count from here
  pid_t pid = fork();
  if (pid < 0) Fail(std::string("cannot start ") + command[0] + ": " + std::strerror(errno));
  if (pid == 0) Start_program(command, launch_p, error_pipe[1]);
  close(error_pipe[1]);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction pass_on {};
  pass_on.sa_sigaction = Pass_on;
  pass_on.sa_flags = SA_SIGINFO;
  sigemptyset(&pass_on.sa_mask);
  for (int number = 1; number < _NSIG; ++number)
    if (actions[number] != ACTION_KEEP)
      sigaction(number, actions[number] == ACTION_IGNORE ? &ignore : &pass_on, nullptr);
  child_pid = pid;
  sigprocmask(SIG_SETMASK, &launch_p->inherited_mask, nullptr);

  int error = Exec_error(error_pipe[0]);
  close(error_pipe[0]);
  // The program, once ended, is a zombie until reaped: its pid is not reused
  // and a signal passed on until then reaches it or nothing. Past the reap
  // the launcher has no one to pass signals to: they act on it as they
  // would have without it, held back until their actions are put back;
  // SIGPIPE and SIGXFSZ stay ignored, so that a report that cannot be
  // written is a write error.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0)
    if (errno != EINTR) Fail(std::string("cannot wait for ") + command[0] + ": " + std::strerror(errno));
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  child_pid = 0;
  for (int number = 1; number < _NSIG; ++number) {
    if (actions[number] == ACTION_KEEP) continue;
    bool own = number == SIGPIPE || number == SIGXFSZ;
    sigaction(number, own ? &ignore : &launch_p->inherited[number], nullptr);
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0)
    if (errno != EINTR) Fail(std::string("cannot wait for ") + command[0] + ": " + std::strerror(errno));
  sigprocmask(SIG_SETMASK, &launch_p->inherited_mask, nullptr);
  instant_s end = Now(launch_p->clock.kind);
  if (error != 0) {
    std::fprintf(stderr, "postprof: %s: %s\n", command[0], std::strerror(error));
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

int Finish_file(FILE* file_p, bool close_it) {
  int error = std::fflush(file_p) != 0 || std::ferror(file_p) ? (errno != 0 ? errno : EIO) : 0;
  if (close_it && std::fclose(file_p) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace postprof
