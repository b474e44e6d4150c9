// Every entry point the library stands in for. The program's calls come
// here first (the library is preloaded), are measured, and go on to the
// runtime's own entry point, wherever the runtime was loaded. The lock and
// critical-section wrappers measure the same way on both runtimes, each
// with its return address as the site; on LLVM's runtime the OMPT
// callbacks they cause are told apart (thread_state_s::in_runtime) and left
// alone. The region wrappers act on libgomp only: on LLVM's runtime the
// tools interface reports regions. An entry point a supported runtime may
// lack is exported as an IFUNC that resolves to the wrapper only where the
// runtime has it, so that a program's dlsym finds what it would find
// without the profiler; no wrapper ever calls an entry point that is not there.
#include "acquisition.hpp"
#include "guards.hpp"

using namespace postprof;

namespace {

// The site: where the program called the entry point, just after the call.
#define POSTPROF_SITE __builtin_return_address(0)

// A lock initialised: its record, with where and by which thread; the
// runtime's kind of lock where its tools interface said during the call.
template <class Init>
void Lock_made(guard_kind_e kind, void* lock_p, const void* site, Init init) {
  thread_state_s* me = Me();
  uint32_t impl = 0;
  if (me != nullptr) {
    me->seen_impl = 0;
    Inside(me, [&] { init(); return 0; });
    impl = me->seen_impl;
    me->seen_impl = 0;
  } else {
    init();
  }
  Guard_initialised(kind, reinterpret_cast<uintptr_t>(lock_p),
                    Site_of(reinterpret_cast<uintptr_t>(site)), Omp_thread_number(), impl);
}

template <class Destroy>
void Lock_unmade(void* lock_p, Destroy destroy) {
  Guard_destroyed(reinterpret_cast<uintptr_t>(lock_p));
  thread_state_s* me = Me();
  if (me != nullptr)
    Inside(me, [&] { destroy(); return 0; });
  else
    destroy();
}

// What GOMP_parallel hands each thread of the team in place of the
// program's outlined function, so that each thread's part has a begin and an end.
struct region_call_s {
  void (*fn)(void*);
  void* data;
};

void Region_trampoline(void* call_p) {
  auto* call = static_cast<region_call_s*>(call_p);
  thread_state_s* me = Measuring() ? Me() : nullptr;
  if (me != nullptr) Part_began(me, Omp_thread_number());
  call->fn(call->data);
  // asked again: a child forked inside the part returns here too, and must not write
  if (me != nullptr && Measuring()) Part_ended(me);
}

// A parallel region begun by any of libgomp's entry points that take the
// outlined function first and its data second; the rest passes through.
template <class Result, class... Rest>
Result Parallel(Result (*real)(void (*)(void*), void*, Rest...), void (*fn)(void*), void* data,
                Rest... rest) {
  if (real == nullptr) return Result();
  if (!Measuring()) return real(fn, data, rest...);
  Runtime_noticed();
  if (Front() != FRONT_LIBGOMP) return real(fn, data, rest...);
  region_call_s call{fn, data};  // lives until the whole team has ended
  real(Region_trampoline, &call, rest...);
  if (Measuring())
    if (thread_state_s* me = Me(); me != nullptr) Region_over(me);
}

}  // namespace

// The runtime's entry point `name`, of the type of the wrapper that stands in for it.
#define POSTPROF_NEXT_OF(wrapper, name)                             \
  ([]() {                                                           \
    static ::postprof::entry_cache_s found;                         \
    return ::postprof::Next<decltype(&wrapper)>(&found, #name);     \
  }())

// An entry point a supported runtime may lack: `name` resolves to `wrapper`
// when the runtime has `name`, and to null otherwise.
#define POSTPROF_IF_PRESENT(name, wrapper)                                    \
  extern "C" {                                                                \
  [[gnu::used]] decltype(&wrapper) name##_resolver() {                        \
    return reinterpret_cast<decltype(&wrapper)>(                              \
        Wrapper_if_present(#name, reinterpret_cast<void*>(&wrapper)));        \
  }                                                                           \
  POSTPROF_EXPORT decltype(wrapper) name [[gnu::ifunc(#name "_resolver")]];   \
  }

// The lock entry points, each under its C name and its Fortran one (which
// takes the address of the program's lock variable, as the C one takes the
// lock's), so that a Fortran program's locks are measured on libgomp too,
// which has no tools interface. The lock types differ between the runtimes;
// only their address matters here.

// Both runtimes: the record of the lock, made or made again.
#define POSTPROF_INIT(name, kind)                                           \
  POSTPROF_EXPORT void name(void* lock_p) {                                 \
    auto real = POSTPROF_NEXT(name);                                        \
    if (real == nullptr) return;                                            \
    if (!Measuring()) return real(lock_p);                                  \
    Lock_made(kind, lock_p, POSTPROF_SITE, [&] { real(lock_p); });          \
  }
// Both runtimes: the record stays, for the same thread to make the lock again.
#define POSTPROF_DESTROY(name)                                              \
  POSTPROF_EXPORT void name(void* lock_p) {                                 \
    auto real = POSTPROF_NEXT(name);                                        \
    if (real == nullptr) return;                                            \
    if (!Measuring()) return real(lock_p);                                  \
    Lock_unmade(lock_p, [&] { real(lock_p); });                             \
  }
// Both runtimes: tried first with the runtime's own test; a wait only when
// that failed; a nest lock's set by the task that holds it is a reentry.
#define POSTPROF_SET(name, test_name, kind)                                 \
  POSTPROF_EXPORT void name(void* lock_p) {                                 \
    auto real = POSTPROF_NEXT(name);                                        \
    if (real == nullptr) return;                                            \
    if (!Measuring()) return real(lock_p);                                  \
    auto test = POSTPROF_NEXT(test_name);                                   \
    Lock_set(                                                               \
        kind, lock_p, POSTPROF_SITE, [&] { real(lock_p); },                 \
        [&] { return test != nullptr ? test(lock_p) : 0; });                \
  }
// Both runtimes: an acquisition with no wait, or a failed test that the
// thread's next attempt at the same lock takes as having found it held.
#define POSTPROF_TEST(name, kind)                                           \
  POSTPROF_EXPORT int name(void* lock_p) {                                  \
    auto real = POSTPROF_NEXT(name);                                        \
    if (real == nullptr) return 0;                                          \
    if (!Measuring()) return real(lock_p);                                  \
    return Lock_test(kind, lock_p, POSTPROF_SITE, [&] { return real(lock_p); }); \
  }
// Both runtimes: the hold ends as the release begins and is counted after
// it; a nest lock's inner release only counts down.
#define POSTPROF_UNSET(name)                                                \
  POSTPROF_EXPORT void name(void* lock_p) {                                 \
    auto real = POSTPROF_NEXT(name);                                        \
    if (real == nullptr) return;                                            \
    if (!Measuring()) return real(lock_p);                                  \
    Lock_unset(lock_p, [&] { real(lock_p); });                              \
  }

// The whole set, under the C names (suffix: nothing) or the Fortran ones (_).
#define POSTPROF_LOCKS(suffix)                                                   \
  POSTPROF_EXPORT int omp_test_lock##suffix(void* lock_p);                       \
  POSTPROF_EXPORT int omp_test_nest_lock##suffix(void* lock_p);                  \
  POSTPROF_INIT(omp_init_lock##suffix, GUARD_LOCK)                               \
  POSTPROF_INIT(omp_init_nest_lock##suffix, GUARD_NEST_LOCK)                     \
  POSTPROF_DESTROY(omp_destroy_lock##suffix)                                     \
  POSTPROF_DESTROY(omp_destroy_nest_lock##suffix)                                \
  POSTPROF_SET(omp_set_lock##suffix, omp_test_lock##suffix, GUARD_LOCK)          \
  POSTPROF_SET(omp_set_nest_lock##suffix, omp_test_nest_lock##suffix, GUARD_NEST_LOCK) \
  POSTPROF_TEST(omp_test_lock##suffix, GUARD_LOCK)                               \
  POSTPROF_TEST(omp_test_nest_lock##suffix, GUARD_NEST_LOCK)                     \
  POSTPROF_UNSET(omp_unset_lock##suffix)                                         \
  POSTPROF_UNSET(omp_unset_nest_lock##suffix)

extern "C" {
POSTPROF_LOCKS()
POSTPROF_LOCKS(_)
}  // extern "C"
#undef POSTPROF_LOCKS
#undef POSTPROF_INIT
#undef POSTPROF_DESTROY
#undef POSTPROF_SET
#undef POSTPROF_TEST
#undef POSTPROF_UNSET

extern "C" {

// libgomp's unnamed critical section, and LLVM's runtime's copy of the
// entry point for programs built by GCC: found held as Judge_found_held tells.
POSTPROF_EXPORT void GOMP_critical_start() {
  auto real = POSTPROF_NEXT(GOMP_critical_start);
  if (real == nullptr) return;
  if (!Measuring()) return real();
  Critical_enter(UNNAMED_KEY, 0, POSTPROF_SITE, [&] { real(); });
}

POSTPROF_EXPORT void GOMP_critical_end() {
  auto real = POSTPROF_NEXT(GOMP_critical_end);
  if (real == nullptr) return;
  if (!Measuring()) return real();
  Critical_exit(UNNAMED_KEY, [&] { real(); });
}

// Both runtimes, for programs built by GCC: a named critical section, by its name variable.
POSTPROF_EXPORT void GOMP_critical_name_start(void** name_p) {
  auto real = POSTPROF_NEXT(GOMP_critical_name_start);
  if (real == nullptr) return;
  if (!Measuring()) return real(name_p);
  auto key = reinterpret_cast<uintptr_t>(name_p);
  Critical_enter(key, key, POSTPROF_SITE, [&] { real(name_p); });
}

POSTPROF_EXPORT void GOMP_critical_name_end(void** name_p) {
  auto real = POSTPROF_NEXT(GOMP_critical_name_end);
  if (real == nullptr) return;
  if (!Measuring()) return real(name_p);
  Critical_exit(reinterpret_cast<uintptr_t>(name_p), [&] { real(name_p); });
}

// libgomp: the region's parts through the trampoline; LLVM's runtime: straight through.
POSTPROF_EXPORT void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads,
                                   unsigned flags) {
  Parallel(POSTPROF_NEXT(GOMP_parallel), fn, data, num_threads, flags);
}

// The combined constructs: a parallel loop whose schedule is not static, and
// parallel sections. (GOMP_parallel_reductions reads the program's data
// itself, so it is left alone; a region it begins counts as outside any.)
POSTPROF_EXPORT void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned num_threads,
                                            unsigned count, unsigned flags) {
  Parallel(POSTPROF_NEXT(GOMP_parallel_sections), fn, data, num_threads, count, flags);
}

}  // extern "C"

// The loops with a chunk size, by schedule: libgomp makes some of them
// aliases of others, and each is found by its own name. The plain ones are
// in every supported runtime; the nonmonotonic ones came later.
#define POSTPROF_PARALLEL_LOOP(name)                                                          \
  void name(void (*fn)(void*), void* data, unsigned num_threads, long start, long end,        \
            long incr, long chunk_size, unsigned flags)
#define POSTPROF_PARALLEL_LOOP_BODY(wrapper, name)                                            \
  {                                                                                           \
    Parallel(POSTPROF_NEXT_OF(wrapper, name), fn, data, num_threads, start, end, incr,        \
             chunk_size, flags);                                                              \
  }
// The loops whose schedule is read at run time: no chunk size.
#define POSTPROF_PARALLEL_LOOP_RUNTIME(name)                                                  \
  void name(void (*fn)(void*), void* data, unsigned num_threads, long start, long end,        \
            long incr, unsigned flags)
#define POSTPROF_PARALLEL_LOOP_RUNTIME_BODY(wrapper, name)                                    \
  { Parallel(POSTPROF_NEXT_OF(wrapper, name), fn, data, num_threads, start, end, incr, flags); }

extern "C" {
POSTPROF_EXPORT POSTPROF_PARALLEL_LOOP(GOMP_parallel_loop_static)
POSTPROF_PARALLEL_LOOP_BODY(GOMP_parallel_loop_static, GOMP_parallel_loop_static)
POSTPROF_EXPORT POSTPROF_PARALLEL_LOOP(GOMP_parallel_loop_dynamic)
POSTPROF_PARALLEL_LOOP_BODY(GOMP_parallel_loop_dynamic, GOMP_parallel_loop_dynamic)
POSTPROF_EXPORT POSTPROF_PARALLEL_LOOP(GOMP_parallel_loop_guided)
POSTPROF_PARALLEL_LOOP_BODY(GOMP_parallel_loop_guided, GOMP_parallel_loop_guided)
POSTPROF_EXPORT POSTPROF_PARALLEL_LOOP_RUNTIME(GOMP_parallel_loop_runtime)
POSTPROF_PARALLEL_LOOP_RUNTIME_BODY(GOMP_parallel_loop_runtime, GOMP_parallel_loop_runtime)
}  // extern "C"

namespace {
POSTPROF_PARALLEL_LOOP(Nonmonotonic_dynamic)
POSTPROF_PARALLEL_LOOP_BODY(Nonmonotonic_dynamic, GOMP_parallel_loop_nonmonotonic_dynamic)
POSTPROF_PARALLEL_LOOP(Nonmonotonic_guided)
POSTPROF_PARALLEL_LOOP_BODY(Nonmonotonic_guided, GOMP_parallel_loop_nonmonotonic_guided)
POSTPROF_PARALLEL_LOOP_RUNTIME(Nonmonotonic_runtime)
POSTPROF_PARALLEL_LOOP_RUNTIME_BODY(Nonmonotonic_runtime, GOMP_parallel_loop_nonmonotonic_runtime)
POSTPROF_PARALLEL_LOOP_RUNTIME(Maybe_nonmonotonic_runtime)
POSTPROF_PARALLEL_LOOP_RUNTIME_BODY(Maybe_nonmonotonic_runtime,
                                    GOMP_parallel_loop_maybe_nonmonotonic_runtime)
}  // namespace
POSTPROF_IF_PRESENT(GOMP_parallel_loop_nonmonotonic_dynamic, Nonmonotonic_dynamic)
POSTPROF_IF_PRESENT(GOMP_parallel_loop_nonmonotonic_guided, Nonmonotonic_guided)
POSTPROF_IF_PRESENT(GOMP_parallel_loop_nonmonotonic_runtime, Nonmonotonic_runtime)
POSTPROF_IF_PRESENT(GOMP_parallel_loop_maybe_nonmonotonic_runtime, Maybe_nonmonotonic_runtime)

// LLVM's runtime only (libgomp has none of these, nor the hints):
namespace {

// A lock made with a hint: as omp_init_lock (the runtime picks its kind by the hint).
void Init_lock_with_hint(void* lock_p, int hint) {
  auto real = POSTPROF_NEXT_OF(Init_lock_with_hint, omp_init_lock_with_hint);
  if (real == nullptr) return;
  if (!Measuring()) return real(lock_p, hint);
  Lock_made(GUARD_LOCK, lock_p, POSTPROF_SITE, [&] { real(lock_p, hint); });
}

// The Fortran ones, which take the hint by reference.
void Init_lock_with_hint_fortran(void* lock_p, int* hint_p) {
  auto real = POSTPROF_NEXT_OF(Init_lock_with_hint_fortran, omp_init_lock_with_hint_);
  if (real == nullptr) return;
  if (!Measuring()) return real(lock_p, hint_p);
  Lock_made(GUARD_LOCK, lock_p, POSTPROF_SITE, [&] { real(lock_p, hint_p); });
}

void Init_nest_lock_with_hint_fortran(void* lock_p, int* hint_p) {
  auto real = POSTPROF_NEXT_OF(Init_nest_lock_with_hint_fortran, omp_init_nest_lock_with_hint_);
  if (real == nullptr) return;
  if (!Measuring()) return real(lock_p, hint_p);
  Lock_made(GUARD_NEST_LOCK, lock_p, POSTPROF_SITE, [&] { real(lock_p, hint_p); });
}

void Init_nest_lock_with_hint(void* lock_p, int hint) {
  auto real = POSTPROF_NEXT_OF(Init_nest_lock_with_hint, omp_init_nest_lock_with_hint);
  if (real == nullptr) return;
  if (!Measuring()) return real(lock_p, hint);
  Lock_made(GUARD_NEST_LOCK, lock_p, POSTPROF_SITE, [&] { real(lock_p, hint); });
}

// A critical section by its name variable (the runtime names it otherwise,
// by a lock it may make on the heap): found held as Judge_found_held tells.
void Kmpc_critical(void* loc, int32_t gtid, void* name_p) {
  auto real = POSTPROF_NEXT_OF(Kmpc_critical, __kmpc_critical);
  if (real == nullptr) return;
  if (!Measuring()) return real(loc, gtid, name_p);
  auto key = reinterpret_cast<uintptr_t>(name_p);
  Critical_enter(key, key, POSTPROF_SITE, [&] { real(loc, gtid, name_p); });
}

void Kmpc_critical_with_hint(void* loc, int32_t gtid, void* name_p, uintptr_t hint) {
  auto real = POSTPROF_NEXT_OF(Kmpc_critical_with_hint, __kmpc_critical_with_hint);
  if (real == nullptr) return;
  if (!Measuring()) return real(loc, gtid, name_p, hint);
  auto key = reinterpret_cast<uintptr_t>(name_p);
  Critical_enter(key, key, POSTPROF_SITE, [&] { real(loc, gtid, name_p, hint); });
}

// The hold ends as the release begins.
void Kmpc_end_critical(void* loc, int32_t gtid, void* name_p) {
  auto real = POSTPROF_NEXT_OF(Kmpc_end_critical, __kmpc_end_critical);
  if (real == nullptr) return;
  if (!Measuring()) return real(loc, gtid, name_p);
  Critical_exit(reinterpret_cast<uintptr_t>(name_p), [&] { real(loc, gtid, name_p); });
}

}  // namespace
POSTPROF_IF_PRESENT(omp_init_lock_with_hint, Init_lock_with_hint)
POSTPROF_IF_PRESENT(omp_init_nest_lock_with_hint, Init_nest_lock_with_hint)
POSTPROF_IF_PRESENT(omp_init_lock_with_hint_, Init_lock_with_hint_fortran)
POSTPROF_IF_PRESENT(omp_init_nest_lock_with_hint_, Init_nest_lock_with_hint_fortran)
POSTPROF_IF_PRESENT(__kmpc_critical, Kmpc_critical)
POSTPROF_IF_PRESENT(__kmpc_critical_with_hint, Kmpc_critical_with_hint)
POSTPROF_IF_PRESENT(__kmpc_end_critical, Kmpc_end_critical)
