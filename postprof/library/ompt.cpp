// The front end on LLVM's OpenMP runtime: the library registers as an OMPT
// tool, the standard way for a tool on that runtime, and its callbacks feed
// the same core points as the wrappers on libgomp. The runtime calls
// ompt_start_tool by name when it starts; the preloaded library's is the
// first it finds.
#include <dlfcn.h>
#include <omp-tools.h>
#include <pthread.h>

#include "core.hpp"

namespace postprof {

namespace {

// Every callback asks first: a forked child is no longer measured, and must
// not write into its parent's records.
bool Measuring_here() { return Measuring_front() == FRONT_OMPT; }

// The kind of guard of a mutex event, or 0 for those not measured here
// (nested locks, atomics, ordered).
uint32_t Kind_of(ompt_mutex_t kind) {
  switch (kind) {
    case ompt_mutex_lock:
    case ompt_mutex_test_lock:
      return GUARD_LOCK;
    case ompt_mutex_critical:
      return GUARD_CRITICAL;  // named by its name variable's address
    default:
      return 0;
  }
}

const void* Address_of(ompt_wait_id_t wait_id) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(wait_id));
}

void On_mutex_acquire(ompt_mutex_t kind, unsigned int, unsigned int, ompt_wait_id_t wait_id,
                      const void*) {
  uint32_t guard_kind = Kind_of(kind);
  if (guard_kind != 0 && Measuring_here())
    Wait_began(static_cast<guard_kind_e>(guard_kind), Address_of(wait_id));
}

void On_mutex_acquired(ompt_mutex_t kind, ompt_wait_id_t wait_id, const void*) {
  if (Kind_of(kind) != 0 && Measuring_here()) Acquired(Address_of(wait_id));
}

void On_mutex_released(ompt_mutex_t kind, ompt_wait_id_t wait_id, const void*) {
  if (Kind_of(kind) != 0 && Measuring_here()) Released(Address_of(wait_id));
}

void On_lock_init(ompt_mutex_t kind, unsigned int, unsigned int, ompt_wait_id_t wait_id,
                  const void*) {
  if (kind == ompt_mutex_lock && Measuring_here())
    Lock_initialised(Address_of(wait_id), Omp_thread_number());
}

void On_lock_destroy(ompt_mutex_t kind, ompt_wait_id_t wait_id, const void*) {
  if (kind == ompt_mutex_lock && Measuring_here()) Lock_destroyed(Address_of(wait_id));
}

void On_implicit_task(ompt_scope_endpoint_t endpoint, ompt_data_t*, ompt_data_t*, unsigned int,
                      unsigned int index, int flags) {
  // the initial task is no region
  if ((flags & ompt_task_implicit) == 0 || !Measuring_here()) return;
  if (endpoint == ompt_scope_begin)
    Region_began(static_cast<int32_t>(index));
  else if (endpoint == ompt_scope_end)
    Region_ended();
}

// A worker's implicit task ends only when the runtime next wakes it, so the
// region's end is where its end barrier began, as on libgomp.
void On_sync_region(ompt_sync_region_t kind, ompt_scope_endpoint_t endpoint, ompt_data_t*,
                    ompt_data_t*, const void*) {
  if (endpoint != ompt_scope_begin || !Measuring_here()) return;
  if (kind == ompt_sync_region_barrier_implicit ||
      kind == ompt_sync_region_barrier_implicit_parallel)
    Region_end_mark();
}

void On_thread_begin(ompt_thread_t, ompt_data_t*) {
  if (Measuring_here()) Thread_began();
}

// set once by Initialize, before the program can fork
ompt_set_callback_t set_callback_p = nullptr;

// Turns the callbacks on, or off. The table is made at the call: the runtime
// may start the tool before the library's constructor has run.
void Set_callbacks(bool on) {
  struct callback_s {
    ompt_callbacks_t event;
    ompt_callback_t callback;
  } const callbacks[] = {
      {ompt_callback_mutex_acquire, reinterpret_cast<ompt_callback_t>(On_mutex_acquire)},
      {ompt_callback_mutex_acquired, reinterpret_cast<ompt_callback_t>(On_mutex_acquired)},
      {ompt_callback_mutex_released, reinterpret_cast<ompt_callback_t>(On_mutex_released)},
      {ompt_callback_lock_init, reinterpret_cast<ompt_callback_t>(On_lock_init)},
      {ompt_callback_lock_destroy, reinterpret_cast<ompt_callback_t>(On_lock_destroy)},
      {ompt_callback_implicit_task, reinterpret_cast<ompt_callback_t>(On_implicit_task)},
      {ompt_callback_sync_region, reinterpret_cast<ompt_callback_t>(On_sync_region)},
      {ompt_callback_thread_begin, reinterpret_cast<ompt_callback_t>(On_thread_begin)},
  };
  for (const callback_s& entry : callbacks)
    set_callback_p(entry.event, on ? entry.callback : nullptr);
}

// A forked child runs unmeasured, and as if no tool were there: libomp starts
// afresh in a child, and with a mutex callback on it first asks the lock its
// kind, which stops on an assertion for a lock made before the fork.
void Forked_child() { Set_callbacks(false); }

int Initialize(ompt_function_lookup_t lookup, int, ompt_data_t*) {
  set_callback_p = reinterpret_cast<ompt_set_callback_t>(lookup("ompt_set_callback"));
  if (set_callback_p == nullptr) return 0;
  Set_callbacks(true);
  pthread_atfork(nullptr, nullptr, Forked_child);
  Tool_started();
  return 1;  // nonzero: stay active
}

void Finalize(ompt_data_t*) {}

}  // namespace

}  // namespace postprof

using namespace postprof;

extern "C" {

// The program's critical sections pass through, noting their name variable
// on the way: OMPT names a critical section by the runtime's lock.
POSTPROF_EXPORT void __kmpc_critical(void* loc, int32_t gtid, void* name_p) {
  auto real = POSTPROF_NEXT(__kmpc_critical);
  if (Measuring_here()) Name_next_critical(name_p);
  real(loc, gtid, name_p);
}

POSTPROF_EXPORT void __kmpc_critical_with_hint(void* loc, int32_t gtid, void* name_p,
                                               uintptr_t hint) {
  auto real = POSTPROF_NEXT(__kmpc_critical_with_hint);
  if (Measuring_here()) Name_next_critical(name_p);
  real(loc, gtid, name_p, hint);
}

// A hold ends as the release begins; OMPT reports only the release's end.
POSTPROF_EXPORT void __kmpc_end_critical(void* loc, int32_t gtid, void* name_p) {
  auto real = POSTPROF_NEXT(__kmpc_end_critical);
  if (Measuring_here()) Release_began();
  real(loc, gtid, name_p);
}

POSTPROF_EXPORT ompt_start_tool_result_t* ompt_start_tool(unsigned int omp_version,
                                                          const char* runtime_version) {
  Attach();  // the runtime may start before the library's constructor has run
  if (Measuring_front() == FRONT_OMPT) {
    static ompt_start_tool_result_t result = {Initialize, Finalize, {0}};
    return &result;
  }
  // not this process's profiler: leave the slot to a tool loaded after this library
  auto next = reinterpret_cast<ompt_start_tool_result_t* (*)(unsigned int, const char*)>(
      dlsym(RTLD_NEXT, "ompt_start_tool"));
  return next != nullptr ? next(omp_version, runtime_version) : nullptr;
}

}  // extern "C"
