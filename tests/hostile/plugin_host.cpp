// A program with no OpenMP of its own: `plugin_host PLUGIN` loads PLUGIN
// privately, runs it, and prints what it counted under each guard.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  void* plugin_p = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin_p == nullptr) {
    std::fprintf(stderr, "plugin_host: %s\n", dlerror());
    return 1;
  }
  using run_f = int (*)(long, long*, long*);
  auto run = reinterpret_cast<run_f>(dlsym(plugin_p, "Plugin_run"));
  if (run == nullptr) return 1;
  constexpr long ROUNDS = 1000;
  long locked = 0;
  long critical = 0;
  int status = run(ROUNDS, &locked, &critical);
  std::printf("lock = %ld\ncritical = %ld\n", locked, critical);
  return status;
}
