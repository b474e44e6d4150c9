// The front end on GNU's OpenMP runtime, which has no tools interface: the
// program's calls of the guard entry points and of the parallel region come
// here first (the library is preloaded), are measured, and go on to libgomp.
// LLVM's runtime exports the same names; there they go straight through and
// its tools interface measures instead.
#include "core.hpp"

namespace postprof {

namespace {

bool Measuring_here() { return Measuring_front() == FRONT_LIBGOMP; }

// What GOMP_parallel hands each thread of the team in place of the
// program's outlined function, so that each thread's part has a begin and an end.
struct region_call_s {
  void (*fn)(void*);
  void* data;
};

void Region_trampoline(void* call_p) {
  auto* call = static_cast<region_call_s*>(call_p);
  Region_began(Omp_thread_number());
  call->fn(call->data);
  Region_ended();
}

// A parallel region begun by any of libgomp's entry points that take the
// outlined function first and its data second; the rest passes through.
template <class Result, class... Rest>
Result Parallel(Result (*real)(void (*)(void*), void*, Rest...), void (*fn)(void*), void* data,
                Rest... rest) {
  if (!Measuring_here()) return real(fn, data, rest...);
  region_call_s call{fn, data};  // lives until the whole team has ended
  return real(Region_trampoline, &call, rest...);
}

}  // namespace

}  // namespace postprof

using namespace postprof;

// The lock types differ between the runtimes; only their address matters here.
extern "C" {

POSTPROF_EXPORT void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads,
                                   unsigned flags) {
  auto real = POSTPROF_NEXT(GOMP_parallel);
  Parallel(real, fn, data, num_threads, flags);
}

// The combined constructs: a parallel loop whose schedule is not static, and
// parallel sections. (GOMP_parallel_reductions reads the program's data
// itself, so it is left alone; a region it begins counts as outside any.)
POSTPROF_EXPORT void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned num_threads,
                                            unsigned count, unsigned flags) {
  auto real = POSTPROF_NEXT(GOMP_parallel_sections);
  Parallel(real, fn, data, num_threads, count, flags);
}

// The loops with a chunk size, by schedule: libgomp makes some of them
// aliases of others, and each is found by its own name.
#define POSTPROF_PARALLEL_LOOP(name)                                                         \
  POSTPROF_EXPORT void name(void (*fn)(void*), void* data, unsigned num_threads, long start, \
                            long end, long incr, long chunk_size, unsigned flags) {          \
    auto real = POSTPROF_NEXT(name);                                                         \
    Parallel(real, fn, data, num_threads, start, end, incr, chunk_size, flags);              \
  }
POSTPROF_PARALLEL_LOOP(GOMP_parallel_loop_static)
POSTPROF_PARALLEL_LOOP(GOMP_parallel_loop_dynamic)
POSTPROF_PARALLEL_LOOP(GOMP_parallel_loop_guided)
POSTPROF_PARALLEL_LOOP(GOMP_parallel_loop_nonmonotonic_dynamic)
POSTPROF_PARALLEL_LOOP(GOMP_parallel_loop_nonmonotonic_guided)
#undef POSTPROF_PARALLEL_LOOP

// The loops whose schedule is read at run time: no chunk size.
#define POSTPROF_PARALLEL_LOOP_RUNTIME(name)                                                 \
  POSTPROF_EXPORT void name(void (*fn)(void*), void* data, unsigned num_threads, long start, \
                            long end, long incr, unsigned flags) {                           \
    auto real = POSTPROF_NEXT(name);                                                         \
    Parallel(real, fn, data, num_threads, start, end, incr, flags);                          \
  }
POSTPROF_PARALLEL_LOOP_RUNTIME(GOMP_parallel_loop_runtime)
POSTPROF_PARALLEL_LOOP_RUNTIME(GOMP_parallel_loop_nonmonotonic_runtime)
POSTPROF_PARALLEL_LOOP_RUNTIME(GOMP_parallel_loop_maybe_nonmonotonic_runtime)
#undef POSTPROF_PARALLEL_LOOP_RUNTIME

POSTPROF_EXPORT void omp_init_lock(void* lock_p) {
  auto real = POSTPROF_NEXT(omp_init_lock);
  real(lock_p);
  if (Measuring_here()) Lock_initialised(lock_p, Omp_thread_number());
}

POSTPROF_EXPORT void omp_init_lock_with_hint(void* lock_p, int hint) {
  auto real = POSTPROF_NEXT(omp_init_lock_with_hint);
  real(lock_p, hint);
  if (Measuring_here()) Lock_initialised(lock_p, Omp_thread_number());
}

POSTPROF_EXPORT void omp_destroy_lock(void* lock_p) {
  auto real = POSTPROF_NEXT(omp_destroy_lock);
  if (Measuring_here()) Lock_destroyed(lock_p);
  real(lock_p);
}

POSTPROF_EXPORT void omp_set_lock(void* lock_p) {
  auto real = POSTPROF_NEXT(omp_set_lock);
  if (!Measuring_here()) return real(lock_p);
  Wait_began(GUARD_LOCK, lock_p);
  real(lock_p);
  Acquired(lock_p);
}

POSTPROF_EXPORT int omp_test_lock(void* lock_p) {
  auto real = POSTPROF_NEXT(omp_test_lock);
  if (!Measuring_here()) return real(lock_p);
  Wait_began(GUARD_LOCK, lock_p);
  int got = real(lock_p);
  if (got)
    Acquired(lock_p);
  else
    Test_failed(lock_p);
  return got;
}

POSTPROF_EXPORT void omp_unset_lock(void* lock_p) {
  auto real = POSTPROF_NEXT(omp_unset_lock);
  front_e front = Measuring_front();
  // on LLVM's runtime too, whose tools interface reports only the release's end
  if (front != FRONT_NONE) Release_began();
  if (front != FRONT_LIBGOMP) return real(lock_p);
  real(lock_p);
  Released(lock_p);
}

POSTPROF_EXPORT void GOMP_critical_start() {
  auto real = POSTPROF_NEXT(GOMP_critical_start);
  if (!Measuring_here()) return real();
  Wait_began(GUARD_CRITICAL, nullptr);
  real();
  Acquired(nullptr);
}

POSTPROF_EXPORT void GOMP_critical_end() {
  auto real = POSTPROF_NEXT(GOMP_critical_end);
  if (!Measuring_here()) return real();
  Release_began();
  real();
  Released(nullptr);
}

POSTPROF_EXPORT void GOMP_critical_name_start(void** name_p) {
  auto real = POSTPROF_NEXT(GOMP_critical_name_start);
  if (!Measuring_here()) return real(name_p);
  Wait_began(GUARD_CRITICAL, name_p);
  real(name_p);
  Acquired(name_p);
}

POSTPROF_EXPORT void GOMP_critical_name_end(void** name_p) {
  auto real = POSTPROF_NEXT(GOMP_critical_name_end);
  if (!Measuring_here()) return real(name_p);
  Release_began();
  real(name_p);
  Released(name_p);
}

}  // extern "C"
