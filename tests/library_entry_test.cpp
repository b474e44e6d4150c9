// Finding the runtime's entry points wherever it was loaded: a plugin's
// runtime loaded with RTLD_LOCAL, the default version of a versioned name,
// copies of the library passed over; and the answer an IFUNC resolver gives
// for an entry point a runtime may lack. Each case runs in a forked child,
// so that what one loads is not there for the next.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library_ground.hpp"
#include "runtime.hpp"

namespace {

using ground::Copy_path;
using ground::Gomp_plugin_path;
using ground::Omp_plugin_path;

// What `work` returns in a forked child: this process loads nothing new.
std::vector<uintptr_t> In_child(std::vector<uintptr_t> (*work)(const void*), const void* case_p) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<uintptr_t> values = work(case_p);
    size_t bytes = values.size() * sizeof(uintptr_t);
    _exit(write(fds[1], values.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1);
  }
  close(fds[1]);
  std::vector<uintptr_t> values;
  uintptr_t value = 0;
  while (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value))
    values.push_back(value);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return values;
}

std::string Plugin_path(const char* runtime) {
  if (std::strcmp(runtime, "gomp") == 0) return Gomp_plugin_path();
  if (std::strcmp(runtime, "omp") == 0) return Omp_plugin_path();
  return "";
}

// The plugin's runtime, already loaded, by its own name.
void* Runtime_handle(const char* runtime) {
  if (std::strcmp(runtime, "gomp") == 0) return dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (std::strcmp(runtime, "omp") == 0) return dlopen("libomp.so.5", RTLD_NOW | RTLD_NOLOAD);
  return nullptr;
}

uintptr_t Address(void* address) { return reinterpret_cast<uintptr_t>(address); }

enum expect_e {
  BOUND,              // what the loader bound for the plugin's own calls, and dlsym in the runtime
  DEFAULT_VERSION,    // as BOUND, and the default version, not the hidden one at another address
  IN_RUNTIME,         // dlsym in the runtime (the copy, loaded globally, defines it too)
  PLUGIN_DEFINITION,  // dlsym in the plugin (a weak function; an IFUNC, resolved)
  NONE                // nobody defines a function of that name
};

struct lookup_case_s {
  const char* runtime;  // the plugin's: "gomp", "omp", "none" (no plugin)
  const char* name;
  expect_e expect;
  const char* default_version;
  const char* hidden_version;
};

enum lookup_value_e { FOUND, COPY_FOUND, ORACLE, HIDDEN, COPY_OWN, VALUES };

std::vector<uintptr_t> Look_up_in_child(const void* case_p) {
  auto* lookup_p = static_cast<const lookup_case_s*>(case_p);
  std::vector<uintptr_t> values(VALUES, 0);
  // loaded first and globally, as a preloaded copy: it defines omp_set_lock too
  void* copy_p = dlopen(Copy_path().c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (copy_p == nullptr) _exit(2);
  values[COPY_OWN] = Address(dlsym(copy_p, "omp_set_lock"));
  void* plugin_p = nullptr;
  if (std::strcmp(lookup_p->runtime, "none") != 0) {
    plugin_p = dlopen(Plugin_path(lookup_p->runtime).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin_p == nullptr) _exit(3);
  }
  void* runtime_p = Runtime_handle(lookup_p->runtime);
  values[FOUND] = Address(postprof::Runtime_entry(lookup_p->name));
  auto copy_entry = reinterpret_cast<void* (*)(const char*)>(dlsym(copy_p, "postprof_probe_entry"));
  values[COPY_FOUND] = Address(copy_entry(lookup_p->name));
  switch (lookup_p->expect) {
    case BOUND:
    case DEFAULT_VERSION: {
      auto bound = reinterpret_cast<void* (*)(const char*)>(dlsym(plugin_p, "ground_plugin_bound"));
      values[ORACLE] = Address(bound(lookup_p->name));
      if (Address(dlsym(runtime_p, lookup_p->name)) != values[ORACLE]) values[ORACLE] = 0;
      if (lookup_p->expect == DEFAULT_VERSION) {
        if (Address(dlvsym(runtime_p, lookup_p->name, lookup_p->default_version)) != values[ORACLE])
          values[ORACLE] = 0;
        values[HIDDEN] = Address(dlvsym(runtime_p, lookup_p->name, lookup_p->hidden_version));
      }
      break;
    }
    case IN_RUNTIME:
      values[ORACLE] = Address(dlsym(runtime_p, lookup_p->name));
      break;
    case PLUGIN_DEFINITION:
      values[ORACLE] = Address(dlsym(plugin_p, lookup_p->name));
      break;
    case NONE:
      break;
  }
  return values;
}

class RuntimeEntry : public testing::TestWithParam<lookup_case_s> {};

TEST_P(RuntimeEntry, FindsWhatTheProgramWouldBind) {
  const lookup_case_s& lookup = GetParam();
  if (std::strcmp(lookup.runtime, "omp") == 0 && Omp_plugin_path().empty())
    GTEST_SKIP() << "LLVM's OpenMP runtime (libomp) is not installed";
  std::vector<uintptr_t> values = In_child(Look_up_in_child, &lookup);
  ASSERT_EQ(values.size(), static_cast<size_t>(VALUES));
  ASSERT_NE(values[COPY_OWN], 0u)
      << "the copy must define omp_set_lock for the case to mean anything";
  EXPECT_EQ(values[COPY_FOUND], values[FOUND]) << "the copy and this program disagree";
  EXPECT_NE(values[FOUND], values[COPY_OWN]) << "a copy of the library was taken for the runtime";
  if (lookup.expect == NONE) {
    EXPECT_EQ(values[FOUND], 0u);
    return;
  }
  ASSERT_NE(values[ORACLE], 0u) << "the oracles disagree among themselves";
  EXPECT_EQ(values[FOUND], values[ORACLE]);
  if (lookup.expect == DEFAULT_VERSION) {
    ASSERT_NE(values[HIDDEN], 0u);
    ASSERT_NE(values[HIDDEN], values[ORACLE])
        << "the versions share an address: the case shows nothing";
  }
}

// The plugin's own undefined references come before its runtime's
// definitions in load order: they must be passed over.
INSTANTIATE_TEST_SUITE_P(
    Lookups, RuntimeEntry,
    testing::Values(
        lookup_case_s{"gomp", "omp_set_lock", IN_RUNTIME, nullptr, nullptr},
        lookup_case_s{"gomp", "omp_set_nest_lock", DEFAULT_VERSION, "OMP_3.0", "OMP_1.0"},
        lookup_case_s{"gomp", "omp_init_nest_lock", DEFAULT_VERSION, "OMP_3.0", "OMP_1.0"},
        lookup_case_s{"gomp", "omp_get_thread_num", BOUND, nullptr, nullptr},
        lookup_case_s{"gomp", "omp_no_such_entry", NONE, nullptr, nullptr},
        lookup_case_s{"gomp", "ground_plugin_ifunc", PLUGIN_DEFINITION, nullptr, nullptr},
        lookup_case_s{"gomp", "ground_plugin_weak", PLUGIN_DEFINITION, nullptr, nullptr},
        lookup_case_s{"gomp", "ground_plugin_data", NONE, nullptr, nullptr},
        lookup_case_s{"omp", "omp_set_lock", IN_RUNTIME, nullptr, nullptr},
        lookup_case_s{"omp", "omp_set_nest_lock", BOUND, nullptr, nullptr},
        lookup_case_s{"omp", "__kmpc_fork_call", IN_RUNTIME, nullptr, nullptr},
        lookup_case_s{"none", "omp_set_lock", NONE, nullptr, nullptr}),
    [](const testing::TestParamInfo<lookup_case_s>& info) {
      return std::string(info.param.runtime) + "_" + info.param.name;
    });

TEST(RuntimeEntry, IfuncResolvesToItsTarget) {
  auto work = [](const void*) -> std::vector<uintptr_t> {
    void* plugin_p = dlopen(Gomp_plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin_p == nullptr) _exit(3);
    return {Address(postprof::Runtime_entry("ground_plugin_ifunc")),
            Address(dlsym(plugin_p, "ground_plugin_target"))};
  };
  std::vector<uintptr_t> values = In_child(work, nullptr);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_NE(values[1], 0u);
  EXPECT_EQ(values[0], values[1]);
}

// The loaded object whose path holds `part`: where its segments lie.
struct span_s {
  const char* part;
  uintptr_t from;
  uintptr_t to;
};

span_s Span_of(const char* part) {
  span_s span{part, UINTPTR_MAX, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info_p, size_t, void* span_p) {
        auto* found = static_cast<span_s*>(span_p);
        if (info_p->dlpi_name == nullptr || std::strstr(info_p->dlpi_name, found->part) == nullptr)
          return 0;
        for (ElfW(Half) at = 0; at < info_p->dlpi_phnum; ++at) {
          const ElfW(Phdr)& segment = info_p->dlpi_phdr[at];
          if (segment.p_type != PT_LOAD) continue;
          uintptr_t start = info_p->dlpi_addr + segment.p_vaddr;
          found->from = std::min(found->from, start);
          found->to = std::max(found->to, start + segment.p_memsz);
        }
        return 1;
      },
      &span);
  return span;
}

// A plugin that alone loaded its runtime, unloaded and loaded again (an
// interpreter's extension, say). libgomp is not marked to stay loaded, so
// what any copy of the library remembered in it would point at nothing:
// each copy forgets it at the dlclose, and finds it again where the runtime
// comes back. The old place is kept mapped, unusable, so that it does.
TEST(RuntimeEntry, APluginsRuntimeUnloadedAndLoadedAgainIsFoundWhereItComesBack) {
  enum { LOCKS, FOUND_AT, OWN_AT, GONE, OWN_GONE, PER_LOAD };
  auto work = [](const void*) -> std::vector<uintptr_t> {
    // loaded first and globally, as a preloaded copy: the plugin's omp_set_lock goes through it
    if (dlopen(Copy_path().c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) _exit(2);
    static postprof::entry_cache_s own;  // this program's own copy remembers it too
    using set_t = void (*)(void*);
    std::vector<uintptr_t> values;
    for (int load = 0; load < 2; ++load) {
      void* plugin_p = dlopen(Gomp_plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
      if (plugin_p == nullptr) _exit(3);
      auto locks = reinterpret_cast<long (*)(long)>(dlsym(plugin_p, "ground_plugin_locks"));
      if (locks == nullptr) _exit(4);
      values.push_back(static_cast<uintptr_t>(locks(100)));
      values.push_back(Address(postprof::Runtime_entry("omp_set_lock")));
      values.push_back(Address(reinterpret_cast<void*>(postprof::Next<set_t>(&own, "omp_set_lock"))));
      span_s span = Span_of("libgomp");
      if (dlclose(plugin_p) != 0) _exit(5);
      values.push_back(Address(postprof::Runtime_entry("omp_set_lock")));
      values.push_back(Address(reinterpret_cast<void*>(postprof::Next<set_t>(&own, "omp_set_lock"))));
      if (span.from < span.to)
        mmap(reinterpret_cast<void*>(span.from), span.to - span.from, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    return values;
  };
  std::vector<uintptr_t> values = In_child(work, nullptr);
  ASSERT_EQ(values.size(), 2u * PER_LOAD);
  for (size_t load = 0; load < 2; ++load) {
    SCOPED_TRACE(load == 0 ? "first load" : "loaded again");
    const uintptr_t* got = &values[load * PER_LOAD];
    EXPECT_EQ(got[LOCKS], 100u);
    EXPECT_NE(got[FOUND_AT], 0u);
    EXPECT_EQ(got[OWN_AT], got[FOUND_AT]);
    EXPECT_EQ(got[GONE], 0u) << "the plugin's runtime stayed loaded: the case shows nothing";
    EXPECT_EQ(got[OWN_GONE], 0u) << "an entry point in an unloaded runtime is still remembered";
  }
  EXPECT_NE(values[PER_LOAD + FOUND_AT], values[FOUND_AT]) << "the runtime came back where it was";
}

// Where an address lies, as dladdr says: the object's mapped start and its
// path ("" for the program itself), or none.
TEST(ObjectOf, SaysWhatDladdrSays) {
  auto work = [](const void*) -> std::vector<uintptr_t> {
    void* plugin_p = dlopen(Gomp_plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin_p == nullptr) _exit(3);
    static int on_the_heap_or_not;
    int on_the_stack = 0;
    void* addresses[] = {reinterpret_cast<void*>(&Span_of), dlsym(RTLD_DEFAULT, "getpid"),
                         dlsym(plugin_p, "ground_plugin_target"), &on_the_heap_or_not,
                         &on_the_stack};
    std::vector<uintptr_t> values;
    for (void* address : addresses) {
      uintptr_t base = 0;
      const char* path = nullptr;
      bool found = postprof::Object_of(Address(address), &base, &path);
      Dl_info info{};
      link_map* map_p = nullptr;
      bool known = dladdr1(address, &info, reinterpret_cast<void**>(&map_p), RTLD_DL_LINKMAP) != 0;
      values.push_back(found == known);
      values.push_back(!found || base == Address(info.dli_fbase));
      values.push_back(!found || std::strcmp(path, map_p->l_name) == 0);
      values.push_back(found);
    }
    return values;
  };
  std::vector<uintptr_t> values = In_child(work, nullptr);
  ASSERT_EQ(values.size(), 5u * 4);
  const char* whats[] = {"the program", "the C library", "a plugin loaded privately",
                         "a static of the program", "the stack"};
  for (size_t at = 0; at < 5; ++at) {
    SCOPED_TRACE(whats[at]);
    EXPECT_EQ(values[4 * at], 1u) << "found by one and not the other";
    EXPECT_EQ(values[4 * at + 1], 1u) << "another base";
    EXPECT_EQ(values[4 * at + 2], 1u) << "another path";
    EXPECT_EQ(values[4 * at + 3], at < 4 ? 1u : 0u);
  }
}

// While another thread's dlopen runs a constructor (which may wait for a
// guard this thread holds), the loader's lock is taken: where an address
// lies must be found without it.
TEST(ObjectOf, NeedsNotTheLoadersLockThatADlopenHolds) {
  auto work = [](const void*) -> std::vector<uintptr_t> {
    alarm(30);  // a deadlock ends the child, and the case
    std::string fifo = testing::TempDir() + "ground-fifo-" + std::to_string(getpid());
    if (mkfifo(fifo.c_str(), 0600) != 0) _exit(3);
    setenv("GROUND_PLUGIN_WAIT", fifo.c_str(), 1);
    std::thread loader([] {
      if (dlopen(Gomp_plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(4);
    });
    int fd = open(fifo.c_str(), O_WRONLY);  // once the constructor has opened it
    uintptr_t base = 0;
    const char* path = nullptr;
    bool found = postprof::Object_of(Address(reinterpret_cast<void*>(&Span_of)), &base, &path);
    char byte = 1;
    bool written = fd >= 0 && write(fd, &byte, 1) == 1;
    if (fd >= 0) close(fd);
    loader.join();
    unlink(fifo.c_str());
    return {found ? 1u : 0u, written ? 1u : 0u};
  };
  EXPECT_EQ(In_child(work, nullptr), (std::vector<uintptr_t>{1, 1}));
}

// omp_get_thread_num through the look-up: 0 while no runtime is loaded (and
// that is not remembered), then each thread's own number in a region.
TEST(OmpThreadNumber, FollowsARuntimeLoadedLater) {
  auto work = [](const void* runtime_p) -> std::vector<uintptr_t> {
    auto runtime = static_cast<const char*>(runtime_p);
    std::vector<uintptr_t> values{static_cast<uintptr_t>(postprof::Omp_thread_number())};
    if (dlopen(Plugin_path(runtime).c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(3);
    using parallel_t = void (*)(void (*)(void*), void*, unsigned, unsigned);
    auto parallel = reinterpret_cast<parallel_t>(dlsym(Runtime_handle(runtime), "GOMP_parallel"));
    if (parallel == nullptr) _exit(4);
    static std::atomic<uint32_t> seen{0};
    parallel(
        [](void*) {
          // relaxed: read after the region's end, which joins the team
          seen.fetch_or(1u << postprof::Omp_thread_number(), std::memory_order_relaxed);
        },
        nullptr, 4, 0);
    // relaxed: as above
    values.push_back(seen.load(std::memory_order_relaxed));
    return values;
  };
  for (const char* runtime : {"gomp", "omp"}) {
    if (Plugin_path(runtime).empty()) continue;
    std::vector<uintptr_t> values = In_child(work, runtime);
    ASSERT_EQ(values.size(), 2u) << runtime;
    EXPECT_EQ(values[0], 0u) << runtime;
    EXPECT_EQ(values[1], 0xfu) << runtime << ": the thread numbers seen in a team of 4";
  }
}

// An IFUNC resolver's answer for a wrapper: the wrapper where a loaded
// runtime defines the name, else nullptr; and what a program's dlsym then
// finds through the copy's IFUNC, loaded first and globally.
struct wrapper_case_s {
  const char* runtime;
  const char* name;
};

class WrapperIfPresent : public testing::TestWithParam<wrapper_case_s> {};

enum wrapper_value_e { ANSWER, RUNTIME_HAS, THROUGH_DLSYM, WRAPPER_VALUES };

TEST_P(WrapperIfPresent, AnswersAsTheRuntimeDoes) {
  const wrapper_case_s& wrapper = GetParam();
  if (std::strcmp(wrapper.runtime, "omp") == 0 && Omp_plugin_path().empty())
    GTEST_SKIP() << "LLVM's OpenMP runtime (libomp) is not installed";
  auto work = [](const void* case_p) -> std::vector<uintptr_t> {
    auto* wrapper_p = static_cast<const wrapper_case_s*>(case_p);
    if (dlopen(Copy_path().c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) _exit(2);
    if (std::strcmp(wrapper_p->runtime, "none") != 0 &&
        dlopen(Plugin_path(wrapper_p->runtime).c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
      _exit(3);
    void* runtime_p = Runtime_handle(wrapper_p->runtime);
    static char wrapper_function;
    void* answer_p = postprof::Wrapper_if_present(wrapper_p->name, &wrapper_function);
    return {answer_p == &wrapper_function ? 1u
            : answer_p == nullptr         ? 0u
                                          : 2u,
            runtime_p != nullptr && dlsym(runtime_p, wrapper_p->name) != nullptr ? 1u : 0u,
            dlsym(RTLD_DEFAULT, wrapper_p->name) != nullptr ? 1u : 0u};
  };
  std::vector<uintptr_t> values = In_child(work, &wrapper);
  ASSERT_EQ(values.size(), static_cast<size_t>(WRAPPER_VALUES));
  EXPECT_EQ(values[ANSWER], values[RUNTIME_HAS]) << "1: the wrapper, 0: nullptr, 2: neither";
  if (std::strstr(wrapper.name, "with_hint") != nullptr) {  // the copy's IFUNCs
    EXPECT_EQ(values[THROUGH_DLSYM], values[RUNTIME_HAS]);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, WrapperIfPresent,
                         testing::Values(wrapper_case_s{"none", "omp_init_lock"},
                                         wrapper_case_s{"none", "omp_init_lock_with_hint"},
                                         wrapper_case_s{"gomp", "omp_init_lock"},
                                         wrapper_case_s{"gomp", "omp_init_lock_with_hint"},
                                         wrapper_case_s{"gomp", "omp_init_nest_lock_with_hint"},
                                         wrapper_case_s{"gomp", "omp_no_such_entry"},
                                         wrapper_case_s{"omp", "omp_init_lock_with_hint"},
                                         wrapper_case_s{"omp", "omp_init_nest_lock_with_hint"}),
                         [](const testing::TestParamInfo<wrapper_case_s>& info) {
                           return std::string(info.param.runtime) + "_" + info.param.name;
                         });

// A program sees the same with the library's IFUNCs preloaded as without:
// its run-time look-up, its weak references (bound at start with -z now,
// at first use lazily), and a plugin on the same runtime loaded later. (A
// plugin on the other runtime is not among them: its lock calls, bound to
// its own runtime without the library, all go to the program's through
// wrappers that forward to the first runtime in load order.)
// The same program started plain, then with the copy preloaded; the
// look-ups are the same measured or not, so neither attaches.
struct twice_s {
  ground::ended_s plain;
  ground::ended_s preloaded;
};

twice_s Plain_and_preloaded(ground::start_s start) {
  ground::profile_s profile = ground::Make_profile(postprof::CLOCK_NANOSECONDS);
  start.other_pid = true;
  twice_s twice;
  twice.plain = ground::Start(&start, &profile);
  start.preload = Copy_path();
  twice.preloaded = ground::Start(&start, &profile);
  ground::Free_profile(&profile);
  EXPECT_TRUE(WIFEXITED(twice.plain.status) && WEXITSTATUS(twice.plain.status) == 0)
      << twice.plain.output;
  EXPECT_EQ(twice.preloaded.status, twice.plain.status);
  EXPECT_EQ(twice.preloaded.output, twice.plain.output);
  return twice;
}

struct host_case_s {
  bool bind_now;
  bool plugin;  // one on the build's own runtime
};

class PreloadedHost : public testing::TestWithParam<host_case_s> {};

TEST_P(PreloadedHost, SeesWhatItSeesPlain) {
  const host_case_s& host = GetParam();
  ground::start_s start;
  start.program = ground::Host_path(host.bind_now);
  start.arguments = {"look"};
  if (host.plugin) start.arguments.push_back(Plugin_path(ground::Build_runtime().c_str()));
  twice_s twice = Plain_and_preloaded(start);
  // GCC 12's libgomp has no omp_init_lock_with_hint, LLVM's runtime has
  std::string hint_found = ground::Build_runtime() == "omp" ? "found" : "null";
  EXPECT_NE(twice.plain.output.find("dlsym lock=" + hint_found), std::string::npos)
      << twice.plain.output;
}

INSTANTIATE_TEST_SUITE_P(Bindings, PreloadedHost,
                         testing::Values(host_case_s{true, false}, host_case_s{false, false},
                                         host_case_s{true, true}, host_case_s{false, true}),
                         [](const testing::TestParamInfo<host_case_s>& info) {
                           return std::string(info.param.bind_now ? "now" : "lazy") +
                                  (info.param.plugin ? "_plugin" : "");
                         });

// A library the loader relocates before the preloaded copy refers to an
// entry point the copy makes an IFUNC: the copy's resolver runs before the
// copy itself is relocated, and must not call through its unrelocated slots.
// (glibc warns on stderr that the library should be relinked; the resolver
// answers the wrapper, which calls nothing where the runtime lacks the name.)
TEST(PreloadedHost, LibraryRelocatedBeforeTheCopy) {
  ground::start_s start;
  start.program = ground::Early_host_path();
  start.arguments = {"look"};
  Plain_and_preloaded(start);
}

}  // namespace
