// `sigchld_ignored PROGRAM [ARGUMENTS...]`: runs PROGRAM with SIGCHLD
// ignored, as some supervisors and scripts leave it for what they start.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc < 2) return 125;
  signal(SIGCHLD, SIG_IGN);
  execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
