// What the library's parts share about the process it lives in: the
// runtime's entry points wherever the runtime was loaded (entry.cpp),
// whether this process, this copy of the library and this side of a fork
// measure (attach.cpp), the clock, and the profile file's growth (file.cpp).
#pragma once

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#include <time.h>

#include <atomic>
#include <cstdint>

#include "records.hpp"

// The library shows only the entry points it stands in for, and its marker.
#define POSTPROF_EXPORT [[gnu::visibility("default")]]

namespace postprof {

// --- entry.cpp ---

// The runtime's own entry point of this name, in whichever loaded object
// defines it first in load order, copies of this library left out; nullptr
// when none does (yet). It calls nothing of the loader's but
// dl_iterate_phdr and allocates nothing, so an IFUNC resolver may call it.
void* Runtime_entry(const char* name);

// An entry point remembered once found (a static of the caller's own), and
// listed then, so that a dlclose, which may unmap the runtime it lies in,
// has it forgotten (see dlclose in entry.cpp).
struct entry_cache_s {
  std::atomic<void*> address{nullptr};
  std::atomic<bool> listed{false};
  entry_cache_s* next_p = nullptr;  // written once, before the cache is listed
};
void Entry_listed(entry_cache_s* cache_p);  // lists it, once

// Runtime_entry, remembered in `*cache_p`.
template <class Function>
Function Next(entry_cache_s* cache_p, const char* name) {
  // relaxed: every thread that looks finds the same address, or none once it is forgotten
  void* address = cache_p->address.load(std::memory_order_relaxed);
  if (address == nullptr) {
    address = Runtime_entry(name);
    if (address == nullptr) return nullptr;  // not remembered: a runtime may come later
    // relaxed: as above
    cache_p->address.store(address, std::memory_order_relaxed);
    Entry_listed(cache_p);
  }
  return reinterpret_cast<Function>(address);
}

// The runtime's own entry point that the enclosing wrapper, `name`, stands in for.
#define POSTPROF_NEXT(name)                                    \
  ([]() {                                                      \
    static ::postprof::entry_cache_s found;                    \
    return ::postprof::Next<decltype(&name)>(&found, #name);   \
  }())

// The runtime's omp_get_thread_num, or 0 while there is none.
int32_t Omp_thread_number();

// The loaded object holding `address`: where it was mapped (as dladdr's
// dli_fbase), and its path ("" for the program itself); false: none.
// Read as Runtime_entry reads, never through dladdr, which takes the
// loader's lock that a dlopen holds while it runs constructors, which may
// wait for a guard the caller holds.
bool Object_of(uintptr_t address, uintptr_t* base_p, const char** path_p);

// --- attach.cpp ---

// Whether this side measures, on a page that every kind of fork wipes in
// the child (MADV_WIPEONFORK).
struct measuring_s {
  std::atomic<uint32_t> on;  // 1: this process, this copy, not a forked child
};
// set once by Attach: the page, or a record that stays off
extern std::atomic<measuring_s*> measuring_p;
bool Measuring_slow();  // attaches first, if nothing has yet

// Every wrapper and every callback asks first.
inline bool Measuring() {
  // acquire: pairs with the release in Attach, so the header it set up is seen
  measuring_s* state_p = measuring_p.load(std::memory_order_acquire);
  // relaxed: the flag is set before the pointer is published, and a fork wipes it
  return state_p != nullptr ? state_p->on.load(std::memory_order_relaxed) != 0 : Measuring_slow();
}

// Maps the launcher's file, once: from the library's constructor, or the
// first entry point or ompt_start_tool reached before it.
void Attach();
// The file's header once attached, nullptr otherwise.
extern header_s* header_p;
// Defined by the core: called once by Attach, with the header mapped and
// set up, before Measuring() first says yes.
void Core_attached();
// How regions are seen; FRONT_NONE until a runtime is.
front_e Front();
// A runtime has shown itself: the front is set once, from FRONT_NONE.
void Runtime_seen(front_e front);

// The clock: the cycle counter when it runs at a constant rate, else
// CLOCK_MONOTONIC; decided by the launcher, read by Attach.
extern bool use_cycles;
inline uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  if (use_cycles) return __rdtsc();
#endif
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// An IFUNC resolver's answer for a wrapper of an entry point a runtime may
// lack: the wrapper when the runtime has `name`, else nullptr, so that a
// program's dlsym finds what it would find without the profiler.
void* Wrapper_if_present(const char* name, void* wrapper);

// --- file.cpp ---

// Guards the file's growth and the lists of records.
extern pthread_mutex_t map_mutex;
// Zeroed room for a record in the file, and its offset; nullptr once the
// file cannot grow (header_p->growth says why), at once and without a
// system call. The caller holds map_mutex. Never raises a signal.
void* Allocate(uint64_t bytes, uint64_t* offset_p);
// A copy of a string in the file, 0 when there is no room. The caller holds map_mutex.
uint64_t Keep_text(const char* text);
// Whether the file has stopped growing; read without the mutex, to spare a lookup.
bool Growth_failed();

}  // namespace postprof
