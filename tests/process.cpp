#include "process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

}  // namespace

int32_t Cores() { return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)); }

run_s Run(const launch_s* launch_p) {
  std::string out_path = launch_p->stdout_path.empty() ? Temp_path() : launch_p->stdout_path;
  std::string err_path = Temp_path();

  std::vector<char*> argv;
  for (const std::string& word : launch_p->argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** at = environ; *at != nullptr; ++at) envp.push_back(*at);
  for (const std::string& word : launch_p->env) envp.push_back(const_cast<char*>(word.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    dup2(err_fd, 2);
    if (launch_p->close_stdout) {
      close(1);
    } else {
      int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
      dup2(out_fd, 1);
    }
    if (launch_p->stack_limit > 0) {
      rlimit limit{static_cast<rlim_t>(launch_p->stack_limit),
                   static_cast<rlim_t>(launch_p->stack_limit)};
      setrlimit(RLIMIT_STACK, &limit);
    }
    execve(launch_p->path.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  run_s run;
  int wait_status = 0;
  if (pid < 0 || waitpid(pid, &wait_status, 0) != pid) {
    run.err = "fork or wait failed";
    return run;
  }
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  if (launch_p->stdout_path.empty()) {
    run.out = Slurp(out_path);
    unlink(out_path.c_str());
  }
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

postcheck::report_s Check_text(const std::string& text, int32_t thread_count, int32_t send_max) {
  std::FILE* in_p = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), in_p);
  std::rewind(in_p);
  postcheck::check_s check;
  postcheck::Check_init(&check, thread_count, send_max);
  postcheck::Check_stream(&check, in_p);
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

}  // namespace posttest
