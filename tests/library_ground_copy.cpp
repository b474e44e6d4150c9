// A copy of the library's ground, built as the library is (a shared object,
// hidden by default), with what a real copy exports: the marker, a wrapper
// of an entry point every runtime has, and IFUNCs for entry points a runtime
// may lack. The probes let a test ask this copy what it decided.
#include <atomic>
#include <cstdint>

#include "runtime.hpp"

namespace postprof {

namespace {
std::atomic<uint32_t> core_calls{0};
}

void Core_attached() {
  // relaxed: read by the probe, on the same thread or after a join
  core_calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace postprof

using namespace postprof;

namespace {

using init_hint_t = void (*)(void*, int);

void Init_lock_with_hint(void* lock_p, int hint) {
  static entry_cache_s found;
  if (init_hint_t real = Next<init_hint_t>(&found, "omp_init_lock_with_hint")) real(lock_p, hint);
}

void Init_nest_lock_with_hint(void* lock_p, int hint) {
  static entry_cache_s found;
  if (init_hint_t real = Next<init_hint_t>(&found, "omp_init_nest_lock_with_hint")) real(lock_p, hint);
}

}  // namespace

extern "C" {

init_hint_t Resolve_init_lock_with_hint() {
  return reinterpret_cast<init_hint_t>(
      Wrapper_if_present("omp_init_lock_with_hint", reinterpret_cast<void*>(&Init_lock_with_hint)));
}

init_hint_t Resolve_init_nest_lock_with_hint() {
  return reinterpret_cast<init_hint_t>(Wrapper_if_present(
      "omp_init_nest_lock_with_hint", reinterpret_cast<void*>(&Init_nest_lock_with_hint)));
}

POSTPROF_EXPORT void omp_init_lock_with_hint(void*, int)
    __attribute__((ifunc("Resolve_init_lock_with_hint")));
POSTPROF_EXPORT void omp_init_nest_lock_with_hint(void*, int)
    __attribute__((ifunc("Resolve_init_nest_lock_with_hint")));

// A wrapper of an entry point every runtime has: what a look-up must pass over.
POSTPROF_EXPORT void omp_set_lock(void* lock_p) {
  static entry_cache_s found;
  if (auto real = Next<void (*)(void*)>(&found, "omp_set_lock")) real(lock_p);
}

POSTPROF_EXPORT int postprof_probe_measuring() { return Measuring() ? 1 : 0; }

POSTPROF_EXPORT uint32_t postprof_probe_core_calls() {
  // relaxed: see Core_attached
  return core_calls.load(std::memory_order_relaxed);
}

POSTPROF_EXPORT void* postprof_probe_entry(const char* name) { return Runtime_entry(name); }

}  // extern "C"
