// A program on the build's OpenMP runtime that the tests run plain and with
// copies of the library's ground preloaded: what it sees must not differ.
//   copies PATH...   what each preloaded copy decided: measuring, core set-ups
//   look [PLUGIN]    what a run-time look-up of the entry points a runtime
//                    may lack finds, and then what a plugin loaded later finds
#include <dlfcn.h>
#include <omp.h>

#include <cstdio>
#include <cstring>

#pragma weak omp_init_lock_with_hint
#pragma weak omp_init_nest_lock_with_hint

namespace {

const char* Found(const void* address) { return address != nullptr ? "found" : "null"; }

int Copies(int count, char** paths) {
  for (int at = 0; at < count; ++at) {
    void* handle = dlopen(paths[at], RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
      std::printf("copy%d=not loaded\n", at);
      continue;
    }
    auto measuring = reinterpret_cast<int (*)()>(dlsym(handle, "postprof_probe_measuring"));
    auto core_calls = reinterpret_cast<unsigned (*)()>(dlsym(handle, "postprof_probe_core_calls"));
    std::printf("copy%d=%d,%u\n", at, measuring(), core_calls());
  }
  return 0;
}

int Look(const char* plugin) {
  using init_hint_t = void (*)(omp_lock_t*, omp_sync_hint_t);
  auto found = reinterpret_cast<init_hint_t>(dlsym(RTLD_DEFAULT, "omp_init_lock_with_hint"));
  std::printf("dlsym lock=%s nest=%s\n", Found(reinterpret_cast<void*>(found)),
              Found(dlsym(RTLD_DEFAULT, "omp_init_nest_lock_with_hint")));
  std::printf("weak lock=%s nest=%s\n", Found(reinterpret_cast<void*>(&omp_init_lock_with_hint)),
              Found(reinterpret_cast<void*>(&omp_init_nest_lock_with_hint)));
  if (found != nullptr) {  // what the program does with what it found
    omp_lock_t lock;
    found(&lock, omp_sync_hint_none);
    omp_set_lock(&lock);
    omp_unset_lock(&lock);
    omp_destroy_lock(&lock);
    std::printf("hinted lock taken\n");
  }
  if (plugin == nullptr) return 0;
  void* handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  auto hinted = reinterpret_cast<int (*)()>(dlsym(handle, "ground_plugin_hinted_lock"));
  std::printf("plugin hinted=%d\n", hinted());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "copies") == 0) return Copies(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "look") == 0) return Look(argc >= 3 ? argv[2] : nullptr);
  std::fprintf(stderr, "usage: %s copies PATH... | look [PLUGIN]\n", argv[0]);
  return 2;
}
