// A plugin that brings its own OpenMP runtime (its dependency), loaded with
// RTLD_LOCAL as interpreters load extensions: its runtime is then in no
// global scope. It says which entry points the loader bound for it, holds
// the kinds of symbol a look-up must tell apart, and takes locks. With
// GROUND_PLUGIN_WAIT naming a FIFO, its constructor reads a byte from it
// first: the dlopen that loads it holds the loader's lock until it comes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

[[gnu::constructor]] void Wait_if_asked() {
  const char* fifo = std::getenv("GROUND_PLUGIN_WAIT");
  if (fifo == nullptr) return;
  int fd = open(fifo, O_RDONLY);
  char byte = 0;
  if (fd >= 0 && read(fd, &byte, 1) < 0) byte = 0;
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" {

void omp_init_lock(void*);
void omp_set_lock(void*);
void omp_unset_lock(void*);
void omp_destroy_lock(void*);
void omp_init_nest_lock(void*);
void omp_set_nest_lock(void*);
int omp_get_thread_num();
// GCC 12's libgomp has none: the plugin asks, as a careful program does
void omp_init_lock_with_hint(void*, int) __attribute__((weak));

// What the loader bound this plugin's calls to: the default versions.
__attribute__((visibility("default"))) void* ground_plugin_bound(const char* name) {
  if (std::strcmp(name, "omp_set_lock") == 0) return reinterpret_cast<void*>(&omp_set_lock);
  if (std::strcmp(name, "omp_init_nest_lock") == 0)
    return reinterpret_cast<void*>(&omp_init_nest_lock);
  if (std::strcmp(name, "omp_set_nest_lock") == 0)
    return reinterpret_cast<void*>(&omp_set_nest_lock);
  if (std::strcmp(name, "omp_get_thread_num") == 0)
    return reinterpret_cast<void*>(&omp_get_thread_num);
  return nullptr;
}

// Takes a lock made with a hint where the runtime has the entry point: 2,
// or without: 1.
__attribute__((visibility("default"))) int ground_plugin_hinted_lock() {
  alignas(16) unsigned char lock[64] = {};
  if (&omp_init_lock_with_hint == nullptr) return 1;
  omp_init_lock_with_hint(lock, 0);
  omp_set_lock(lock);
  omp_unset_lock(lock);
  omp_destroy_lock(lock);
  return 2;
}

// Takes a lock `rounds` times, counting under it: the rounds, when every call reached the runtime.
__attribute__((visibility("default"))) long ground_plugin_locks(long rounds) {
  alignas(16) unsigned char lock[64] = {};
  long counted = 0;  // guarded by lock
  omp_init_lock(lock);
  for (long round = 0; round < rounds; ++round) {
    omp_set_lock(lock);
    ++counted;
    omp_unset_lock(lock);
  }
  omp_destroy_lock(lock);
  return counted;
}

__attribute__((visibility("default"))) int ground_plugin_target() { return 7; }

int (*Resolve_ground_plugin_ifunc())() { return ground_plugin_target; }
__attribute__((visibility("default"))) int ground_plugin_ifunc()
    __attribute__((ifunc("Resolve_ground_plugin_ifunc")));

__attribute__((visibility("default"))) __attribute__((weak)) int ground_plugin_weak() { return 3; }

__attribute__((visibility("default"))) int ground_plugin_data = 5;

}  // extern "C"
