// A program on the build's OpenMP runtime that the tests run plain and with
// copies of the library's ground preloaded: what it sees must not differ.
//   copies PATH...   what each preloaded copy decided: measuring, core set-ups
//   look [PLUGIN]    what a run-time look-up of the entry points a runtime
//                    may lack finds, and then what a plugin loaded later finds
//   criticals N      a team of four: thread 0 enters N critical sections,
//                    each for the first time, once the others have entered
//                    one of their own, which they then enter over and over;
//                    prints `name = value` lines
#include <dlfcn.h>
#include <omp.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// A critical section by the name of a variable, through the entry points
// the build's runtime has: LLVM's, as clang calls them, or GNU's.
struct ident_s {  // LLVM's ident_t
  int32_t reserved_1, flags, reserved_2, reserved_3;
  const char* source;
};
using kmpc_t = void (*)(ident_s*, int32_t, void*);
using gomp_t = void (*)(void**);

struct criticals_s {
  kmpc_t enter_kmpc, exit_kmpc;
  int32_t (*gtid)(ident_s*);
  gomp_t enter_gomp, exit_gomp;
};

void Critical(const criticals_s* entries_p, ident_s* where_p, void** name_p, long* count_p) {
  if (entries_p->enter_kmpc != nullptr) {
    int32_t gtid = entries_p->gtid(where_p);
    entries_p->enter_kmpc(where_p, gtid, name_p);
    ++*count_p;
    entries_p->exit_kmpc(where_p, gtid, name_p);
  } else {
    entries_p->enter_gomp(name_p);
    ++*count_p;
    entries_p->exit_gomp(name_p);
  }
}

int Criticals(long fresh) {
  criticals_s entries{
      reinterpret_cast<kmpc_t>(dlsym(RTLD_DEFAULT, "__kmpc_critical")),
      reinterpret_cast<kmpc_t>(dlsym(RTLD_DEFAULT, "__kmpc_end_critical")),
      reinterpret_cast<int32_t (*)(ident_s*)>(dlsym(RTLD_DEFAULT, "__kmpc_global_thread_num")),
      reinterpret_cast<gomp_t>(dlsym(RTLD_DEFAULT, "GOMP_critical_name_start")),
      reinterpret_cast<gomp_t>(dlsym(RTLD_DEFAULT, "GOMP_critical_name_end"))};
  if ((entries.enter_kmpc == nullptr || entries.exit_kmpc == nullptr || entries.gtid == nullptr) &&
      (entries.enter_gomp == nullptr || entries.exit_gomp == nullptr))
    return 2;
  if (entries.enter_kmpc == nullptr || entries.exit_kmpc == nullptr || entries.gtid == nullptr)
    entries.enter_kmpc = nullptr;
  ident_s where{0, 2, 0, 0, ";host;Criticals;0;0;;"};
  // a name variable each: the 8 words of LLVM's kmp_critical_name
  std::vector<void*> storage((static_cast<size_t>(fresh) + 4) * 8, nullptr);
  long counted_fresh = 0;   // under the fresh sections
  long counted[4] = {};     // under each other thread's own
  std::atomic<bool> done{false};
  std::atomic<int> started{0};  // the others that have entered their own once
#pragma omp parallel num_threads(4)
  {
    int thread = omp_get_thread_num();
    if (thread == 0) {
      // relaxed: a count polled; every other thread is in its loop once it is the rest of the team
      while (started.load(std::memory_order_relaxed) < omp_get_num_threads() - 1) sched_yield();
      for (long at = 0; at < fresh; ++at)
        Critical(&entries, &where, &storage[8 * static_cast<size_t>(at)], &counted_fresh);
      // release: the others stop once it is seen; nothing is published with it
      done.store(true, std::memory_order_release);
    } else {
      void** own_p = &storage[8 * static_cast<size_t>(fresh + thread)];
      Critical(&entries, &where, own_p, &counted[thread]);
      // relaxed: polled by thread 0 above
      started.fetch_add(1, std::memory_order_relaxed);
      // acquire: pairs with the release above
      while (!done.load(std::memory_order_acquire))
        Critical(&entries, &where, own_p, &counted[thread]);
    }
  }
  std::printf("fresh = %ld\nacquisitions = %ld\n", counted_fresh,
              counted_fresh + counted[1] + counted[2] + counted[3]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "copies") == 0) return Copies(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "look") == 0) return Look(argc >= 3 ? argv[2] : nullptr);
  if (argc == 3 && std::strcmp(argv[1], "criticals") == 0) return Criticals(std::atol(argv[2]));
  std::fprintf(stderr, "usage: %s copies PATH... | look [PLUGIN] | criticals N\n", argv[0]);
  return 2;
}
