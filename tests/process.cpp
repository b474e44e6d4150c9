#include "process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

extern char** environ;

namespace posttest {

namespace {

std::string Temp_path() {
  char name[] = "/tmp/posttest-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  return name;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The write calls of a child that has exited but is not yet reaped.
long long Write_calls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value)
    if (name == "syscw:") return value;
  return -1;
}

// Reads a terminal's or a pipe's far end until the child has closed it.
std::string Drain(int fd, stdout_e kind) {
  std::string out;
  char chunk[4096];
  for (;;) {
    // a slow reader: a little at a time, so the writer finds the pipe full
    size_t want = kind == STDOUT_SLOW_PIPE ? 512 : sizeof chunk;
    ssize_t got = read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // a terminal's far end reports EIO once the child is gone
    out.append(chunk, static_cast<size_t>(got));
    if (kind == STDOUT_SLOW_PIPE) usleep(200);
  }
  return out;
}

// Writes text a little at a time, so that the reader finds the pipe empty
// again and again; stops early if the reader has gone.
void Feed_slowly(int fd, const std::string& text) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);  // a reader gone early fails its own test, not this process
  for (size_t at = 0; at < text.size();) {
    ssize_t wrote = write(fd, text.data() + at, std::min<size_t>(512, text.size() - at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    at += static_cast<size_t>(wrote);
    usleep(200);
  }
  sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace

int32_t Cores() { return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)); }

run_s Run(const launch_s* launch_p) {
  stdout_e kind = launch_p->stdout_kind;
  bool to_file = kind == STDOUT_FILE;
  std::string out_path = launch_p->stdout_path.empty() ? Temp_path() : launch_p->stdout_path;
  std::string err_path = Temp_path();

  // the far end of a terminal or a pipe, and the near end the child writes
  int far_fd = -1;
  int near_fd = -1;
  std::string terminal_name;
  if (kind == STDOUT_TERMINAL) {
    far_fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (far_fd < 0 || grantpt(far_fd) != 0 || unlockpt(far_fd) != 0) return run_s{};
    terminal_name = ptsname(far_fd);
  } else if (kind == STDOUT_CLOSED_PIPE) {
    int fds[2];
    if (pipe(fds) != 0) return run_s{};
    close(fds[0]);
    near_fd = fds[1];
  } else if (kind == STDOUT_SLOW_PIPE) {
    int fds[2];
    if (pipe(fds) != 0) return run_s{};
    far_fd = fds[0];
    near_fd = fds[1];
    fcntl(near_fd, F_SETPIPE_SZ, 4096);
    // as a parent may leave it: the child's writes would block
    fcntl(near_fd, F_SETFL, fcntl(near_fd, F_GETFL) | O_NONBLOCK);
  }

  // the child's stdin, and the end this process feeds
  int in_fd = -1;
  int feed_fd = -1;
  std::string in_path;
  if (launch_p->stdin_kind == STDIN_FILE) {
    in_path = Temp_path();
    std::ofstream(in_path, std::ios::binary) << launch_p->input;
    in_fd = open(in_path.c_str(), O_RDONLY);
  } else if (launch_p->stdin_kind == STDIN_SLOW_PIPE) {
    int fds[2];
    if (pipe(fds) != 0) return run_s{};
    in_fd = fds[0];
    feed_fd = fds[1];
    // as a parent may leave it: the child's reads would fail, not wait
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }

  std::vector<char*> argv;
  for (const std::string& word : launch_p->argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!launch_p->clean_env)
    for (char** at = environ; *at != nullptr; ++at) envp.push_back(*at);
  for (const std::string& word : launch_p->env) envp.push_back(const_cast<char*>(word.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    dup2(err_fd, 2);
    if (in_fd >= 0) {
      dup2(in_fd, 0);
      close(in_fd);
    }
    if (feed_fd >= 0) close(feed_fd);  // else the child would never see its input end
    if (kind == STDOUT_CLOSED) {
      close(1);
    } else if (kind == STDOUT_TERMINAL) {
      setsid();
      int terminal_fd = open(terminal_name.c_str(), O_RDWR);
      termios mode{};
      tcgetattr(terminal_fd, &mode);
      cfmakeraw(&mode);  // no newline translation: the lines arrive as written
      tcsetattr(terminal_fd, TCSANOW, &mode);
      dup2(terminal_fd, 1);
      close(far_fd);
    } else if (kind == STDOUT_SLOW_PIPE || kind == STDOUT_CLOSED_PIPE) {
      dup2(near_fd, 1);
      if (far_fd >= 0) close(far_fd);
    } else {
      int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
      dup2(out_fd, 1);
    }
    if (launch_p->ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    if (launch_p->stack_limit > 0) {
      rlimit limit{static_cast<rlim_t>(launch_p->stack_limit),
                   static_cast<rlim_t>(launch_p->stack_limit)};
      setrlimit(RLIMIT_STACK, &limit);
    }
    if (launch_p->processors > 0) {
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      for (int cpu = 0; cpu < launch_p->processors; ++cpu) CPU_SET(cpu, &allowed);
      sched_setaffinity(0, sizeof allowed, &allowed);
    }
    if (launch_p->cpu_limit > 0) {
      rlimit limit{static_cast<rlim_t>(launch_p->cpu_limit),
                   static_cast<rlim_t>(launch_p->cpu_limit)};
      setrlimit(RLIMIT_CPU, &limit);
    }
    if (launch_p->file_size_limit > 0) {
      rlimit limit{static_cast<rlim_t>(launch_p->file_size_limit),
                   static_cast<rlim_t>(launch_p->file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (launch_p->address_limit > 0) {
      rlimit limit{static_cast<rlim_t>(launch_p->address_limit),
                   static_cast<rlim_t>(launch_p->address_limit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    execve(launch_p->path.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  run_s run;
  if (in_fd >= 0) close(in_fd);
  if (!in_path.empty()) unlink(in_path.c_str());
  if (feed_fd >= 0) {
    if (pid > 0) Feed_slowly(feed_fd, launch_p->input);
    close(feed_fd);
  }
  if (near_fd >= 0) close(near_fd);
  if (far_fd >= 0) {
    if (pid > 0) run.out = Drain(far_fd, kind);
    close(far_fd);
  }
  siginfo_t info{};
  if (pid < 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    run.err = "fork or wait failed";
    return run;
  }
  run.writes = Write_calls(pid);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  if (to_file && launch_p->stdout_path.empty()) {
    run.out = Slurp(out_path);
  }
  if (launch_p->stdout_path.empty()) unlink(out_path.c_str());
  run.err = Slurp(err_path);
  unlink(err_path.c_str());
  return run;
}

run_s Run_args(const std::string& path, const std::vector<std::string>& args) {
  launch_s launch;
  launch.path = path;
  launch.argv.push_back(path);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return Run(&launch);
}

run_s Run_postprof_script(const std::string& script, const std::vector<std::string>& args) {
  launch_s launch;
  launch.path = "/bin/bash";
  launch.argv = {"bash", "-c", script, POSTPROF_PATH};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return Run(&launch);
}

postcheck::report_s Check_text(const std::string& text, int32_t thread_count, int32_t send_max) {
  std::FILE* in_p = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), in_p);
  std::rewind(in_p);
  postcheck::check_s check;
  postcheck::Check_init(&check, thread_count, send_max);
  postcheck::Check_stream(&check, fileno(in_p));
  std::fclose(in_p);
  return check.report;
}

std::string Report_text(const postcheck::report_s* report_p) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out_p = open_memstream(&text, &size);
  postcheck::Print_report(report_p, out_p);
  std::fclose(out_p);
  std::string report(text, size);
  std::free(text);
  return report;
}

void Expect_exact_run(const run_s& run, int32_t thread_count, int32_t send_max) {
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  postcheck::report_s report = Check_text(run.out, thread_count, send_max);
  EXPECT_TRUE(postcheck::Report_ok(&report)) << Report_text(&report);
}

bool Lines_by_pair(const std::string& out, pairs_t* pairs_p, std::string* bad_line_p) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int32_t receiver = -1;
    int32_t mesg = -1;
    int32_t src = -1;
    bool parsed =
        std::sscanf(line.c_str(), "Thread %d > received %d from %d", &receiver, &mesg, &src) == 3 &&
        receiver >= 0 && mesg >= 0 && src >= 0 &&
        postcheck::Expected_line(receiver, mesg, src) == line + "\n";
    if (!parsed) {
      *bad_line_p = line;
      return false;
    }
    (*pairs_p)[src][receiver].push_back(mesg);
  }
  return true;
}

void Expect_only_missing(const std::string& out, int32_t thread_count, int32_t send_max) {
  // A failed run loses only what was not yet printed: each receiver's latest
  // lines, so every pair's lines are the first its sender sent it, in order.
  // Checked against the generator directly, however far into a sender's
  // messages a short output reaches.
  pairs_t got;
  std::string bad_line;
  ASSERT_TRUE(Lines_by_pair(out, &got, &bad_line)) << "not a line of a run: " << bad_line;
  ASSERT_TRUE(out.empty() || out.back() == '\n') << "the output ends in a cut line";
  for (const auto& [src, by_receiver] : got) {
    ASSERT_LT(src, thread_count);
    ASSERT_LT(by_receiver.rbegin()->first, thread_count) << "a receiver out of range";
    size_t unmatched = 0;
    for (const auto& [receiver, values] : by_receiver) unmatched += values.size();
    std::map<int32_t, size_t> matched;  // by receiver
    std::mt19937 generator(static_cast<uint32_t>(src));
    for (int32_t sent = 0; sent < send_max && unmatched > 0; ++sent) {
      auto mesg = static_cast<int32_t>(generator() % 10000);
      auto receiver = static_cast<int32_t>(generator() % static_cast<uint32_t>(thread_count));
      auto at = by_receiver.find(receiver);
      if (at == by_receiver.end() || matched[receiver] == at->second.size()) continue;
      ASSERT_EQ(at->second[matched[receiver]], mesg)
          << "message " << matched[receiver] << " from " << src << " to " << receiver;
      ++matched[receiver];
      --unmatched;
    }
    EXPECT_EQ(unmatched, 0u) << "lines from " << src << " beyond what it sent";
  }
}

}  // namespace posttest
