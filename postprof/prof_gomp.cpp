// The front end on GNU's OpenMP runtime, which has no tools interface: the
// program's calls of the guard entry points and of the parallel region come
// here first (the library is preloaded), are measured, and go on to libgomp.
// LLVM's runtime exports the same names; there they go straight through and
// its tools interface measures instead.
#include <dlfcn.h>

#include "prof_core.hpp"

namespace postprof {

namespace {

// The runtime's own entry point of that name, found once.
template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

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

}  // namespace

}  // namespace postprof

using namespace postprof;

// The lock types differ between the runtimes; only their address matters here.
extern "C" {

POSTPROF_EXPORT void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads,
                                   unsigned flags) {
  static auto real = Next<void (*)(void (*)(void*), void*, unsigned, unsigned)>("GOMP_parallel");
  if (!Measuring_here()) return real(fn, data, num_threads, flags);
  region_call_s call{fn, data};  // lives until the whole team has ended
  real(Region_trampoline, &call, num_threads, flags);
}

POSTPROF_EXPORT void omp_init_lock(void* lock_p) {
  static auto real = Next<void (*)(void*)>("omp_init_lock");
  real(lock_p);
  if (Measuring_here()) Lock_initialised(lock_p, Omp_thread_number());
}

POSTPROF_EXPORT void omp_init_lock_with_hint(void* lock_p, int hint) {
  static auto real = Next<void (*)(void*, int)>("omp_init_lock_with_hint");
  real(lock_p, hint);
  if (Measuring_here()) Lock_initialised(lock_p, Omp_thread_number());
}

POSTPROF_EXPORT void omp_destroy_lock(void* lock_p) {
  static auto real = Next<void (*)(void*)>("omp_destroy_lock");
  if (Measuring_here()) Lock_destroyed(lock_p);
  real(lock_p);
}

POSTPROF_EXPORT void omp_set_lock(void* lock_p) {
  static auto real = Next<void (*)(void*)>("omp_set_lock");
  if (!Measuring_here()) return real(lock_p);
  Wait_began(GUARD_LOCK, lock_p);
  real(lock_p);
  Acquired(lock_p);
}

POSTPROF_EXPORT int omp_test_lock(void* lock_p) {
  static auto real = Next<int (*)(void*)>("omp_test_lock");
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
  static auto real = Next<void (*)(void*)>("omp_unset_lock");
  front_e front = Measuring_front();
  // on LLVM's runtime too, whose tools interface reports only the release's end
  if (front != FRONT_NONE) Release_began();
  if (front != FRONT_LIBGOMP) return real(lock_p);
  real(lock_p);
  Released(lock_p);
}

POSTPROF_EXPORT void GOMP_critical_start() {
  static auto real = Next<void (*)()>("GOMP_critical_start");
  if (!Measuring_here()) return real();
  Wait_began(GUARD_CRITICAL, nullptr);
  real();
  Acquired(nullptr);
}

POSTPROF_EXPORT void GOMP_critical_end() {
  static auto real = Next<void (*)()>("GOMP_critical_end");
  if (!Measuring_here()) return real();
  Release_began();
  real();
  Released(nullptr);
}

POSTPROF_EXPORT void GOMP_critical_name_start(void** name_p) {
  static auto real = Next<void (*)(void**)>("GOMP_critical_name_start");
  if (!Measuring_here()) return real(name_p);
  Wait_began(GUARD_CRITICAL, name_p);
  real(name_p);
  Acquired(name_p);
}

POSTPROF_EXPORT void GOMP_critical_name_end(void** name_p) {
  static auto real = Next<void (*)(void**)>("GOMP_critical_name_end");
  if (!Measuring_here()) return real(name_p);
  Release_began();
  real(name_p);
  Released(name_p);
}

}  // extern "C"
