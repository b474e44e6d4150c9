// What the two front ends of the preload library hand its core: the same
// points of a guard's and a region's life, whichever runtime reports them,
// so that both runtimes are measured the same way.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

#include "records.hpp"

// The library shows only the entry points it stands in for.
#define POSTPROF_EXPORT [[gnu::visibility("default")]]

namespace postprof {

// The runtime's own entry point of the name that a wrapper stands in for,
// found on the wrapper's first call, in `found` (a static of the wrapper's
// own). No lock is held meanwhile, as a static's guard would be: dlsym
// waits for a dlopen in another thread, whose constructors may call the
// same wrapper.
template <class Function>
Function Next(std::atomic<Function>* found_p, const char* name) {
  // relaxed: every thread that looks finds the same address
  Function function = found_p->load(std::memory_order_relaxed);
  if (function != nullptr) return function;
  function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  // relaxed: as above
  found_p->store(function, std::memory_order_relaxed);
  return function;
}

// The runtime's own entry point that the enclosing wrapper, `name`, stands in for.
#define POSTPROF_NEXT(name)                             \
  ([]() {                                               \
    static std::atomic<decltype(&name)> found{nullptr}; \
    return ::postprof::Next(&found, #name);             \
  }())

// Maps the launcher's file and decides the front end, once; the library's
// constructor calls it, and so do ompt_start_tool and Measuring_front, which
// may be reached first (from the runtime's start, another library's constructor).
void Attach();
// The front end that measures, after Attach; FRONT_NONE when the process is
// not the one the launcher started (or a child it forked), or runs no OpenMP
// runtime. Every wrapper and every callback asks it first.
front_e Measuring_front();
// The runtime's omp_get_thread_num, or 0 before it is known.
int32_t Omp_thread_number();

// A lock's life. The core names a guard by its kind and address: a lock's
// address, a critical section's name variable (nullptr: libgomp's unnamed
// one).
void Lock_initialised(const void* lock_p, int32_t omp_thread);
void Lock_destroyed(const void* lock_p);

// The name variable of the critical section that the calling thread asks
// for next, where the runtime names it otherwise (LLVM's names a critical
// section by its lock, which it may make on the heap).
void Name_next_critical(const void* name_p);

// One acquisition: the thread is about to ask for the guard; it has it; it
// has given it back (after the runtime's release; its hold ended at
// Release_began). An omp_test_lock that
// found the guard held ends with Test_failed instead; a Wait_began with no
// Acquired before the next one is taken as such (OMPT says nothing of a
// failed test). Between Acquired and Release_began the core only reads the
// clock.
void Wait_began(guard_kind_e kind, const void* address);
void Acquired(const void* address);
void Released(const void* address);
// The calling thread is about to give back the guard it holds, on either
// runtime: its hold ends here, before the runtime's release and the wake
// of a waiter inside it, which the next holder's hold would overlap.
void Release_began();
void Test_failed(const void* address);

// The calling thread's part of a parallel region. The region's end barrier
// may mark where its work ended, when the runtime reports the end later.
void Region_began(int32_t omp_thread);
void Region_end_mark();
void Region_ended();
// A thread the runtime has just started.
void Thread_began();

// The OMPT front end, started or not by LLVM's runtime; recorded for the report.
void Tool_started();

}  // namespace postprof
