// The OMPT tool, on LLVM's runtime: the regions (implicit tasks and their
// barriers), threads, task switches (a task's held list goes with it), the
// kinds of lock the runtime chose, and the mutex callbacks for what no
// wrapper saw (an entry point reached inside the runtime, a Fortran one),
// measured with codeptr_ra as the site and "found held" told as for a
// critical section, since no try can be made there. What a wrapper is measuring causes
// callbacks too; they are left alone (thread_state_s::in_runtime).
#include <omp-tools.h>
#include <pthread.h>

#include "acquisition.hpp"
#include "guards.hpp"

namespace postprof {

namespace {

// The kind of guard of a mutex event; 0 for those not measured (atomics, ordered).
guard_kind_e Kind_of(ompt_mutex_t kind) {
  switch (kind) {
    case ompt_mutex_lock:
    case ompt_mutex_test_lock:
      return GUARD_LOCK;
    case ompt_mutex_nest_lock:
    case ompt_mutex_test_nest_lock:
      return GUARD_NEST_LOCK;
    case ompt_mutex_critical:
      return GUARD_CRITICAL;  // by the runtime's lock: no wrapper saw its name variable
    default:
      return guard_kind_e{};
  }
}

uintptr_t Key_of(ompt_wait_id_t wait_id) { return static_cast<uintptr_t>(wait_id); }

void Unseen_lock();

// The calling thread's state when a callback should act: measuring, and no wrapper inside.
thread_state_s* Me_here() {
  if (!Measuring()) return nullptr;
  thread_state_s* me = Me();
  return me != nullptr && !me->in_runtime ? me : nullptr;
}

void On_mutex_acquire(ompt_mutex_t kind, unsigned int, unsigned int impl, ompt_wait_id_t wait_id,
                      const void* codeptr_ra) {
  guard_kind_e guard_kind = Kind_of(kind);
  if (guard_kind == guard_kind_e{} || !Measuring()) return;
  thread_state_s* me = Me();
  if (me == nullptr) return;
  if (me->in_runtime) {
    me->seen_impl = impl;  // for the wrapper's guard, once it has been had
    return;
  }
  // a nest lock the task holds is taken again: the nest_lock callback says so
  if (guard_kind == GUARD_NEST_LOCK && Held_of(me, Key_of(wait_id)) != nullptr) return;
  unmeasured_e why = UNMEASURED_LOST;
  held_s* held_p = Arrive(me, guard_kind, Key_of(wait_id), reinterpret_cast<uintptr_t>(codeptr_ra),
                          0, &why);
  me->arriving = 1;
  if (held_p == nullptr) {
    me->pending_lost = 1;
    me->pending_why = why;
    return;
  }
  Guard_impl(held_p->guard_p, impl);  // before the guard is had: a glance once it is known
  held_p->began = Ticks();
}

void On_mutex_acquired(ompt_mutex_t kind, ompt_wait_id_t wait_id, const void*) {
  if (Kind_of(kind) == guard_kind_e{}) return;
  thread_state_s* me = Me_here();
  if (me == nullptr || !me->arriving) return;
  me->arriving = 0;
  if (me->pending_lost) {
    me->pending_lost = 0;
    Unmeasured(me, static_cast<unmeasured_e>(me->pending_why));
    return;
  }
  held_s* held_p = &me->held[me->held_count];
  if (held_p->key != Key_of(wait_id)) return;
  held_p->acquired = Ticks();
  held_p->marked = JUDGED;  // no try was made: see Judge_found_held
  Acquired(me, held_p);
}

// Reported after the runtime's release: the hold ends here, a little late.
void On_mutex_released(ompt_mutex_t kind, ompt_wait_id_t wait_id, const void*) {
  if (Kind_of(kind) == guard_kind_e{}) return;
  thread_state_s* me = Me_here();
  if (me == nullptr) return;
  held_s* held_p = Held_of(me, Key_of(wait_id));
  uint64_t now = Ticks();
  if (held_p == nullptr) {
    Released_unseen(me);
    return;
  }
  Judge_found_held(held_p, now);
  Released(me, held_p, now);
}

// A nest lock taken again by the task that holds it, or given back short of the last.
void On_nest_lock(ompt_scope_endpoint_t endpoint, ompt_wait_id_t wait_id, const void*) {
  thread_state_s* me = Me_here();
  if (me == nullptr) return;
  held_s* held_p = Held_of(me, Key_of(wait_id));
  if (held_p == nullptr) return;
  if (endpoint == ompt_scope_begin)
    Reentered(me, held_p);
  else if (held_p->depth > 1)
    held_p->depth -= 1;
}

void On_lock_init(ompt_mutex_t kind, unsigned int, unsigned int impl, ompt_wait_id_t wait_id,
                  const void* codeptr_ra) {
  guard_kind_e guard_kind = Kind_of(kind);
  if (guard_kind != GUARD_LOCK && guard_kind != GUARD_NEST_LOCK) return;
  if (!Measuring()) return;
  thread_state_s* me = Me();
  if (me != nullptr && me->in_runtime) {
    me->seen_impl = impl;  // for the wrapper making the record
    return;
  }
  Unseen_lock();  // its acquisitions will reach no wrapper either
  Guard_initialised(guard_kind, Key_of(wait_id), Site_of(reinterpret_cast<uintptr_t>(codeptr_ra)),
                    Omp_thread_number(), impl);
}

void On_lock_destroy(ompt_mutex_t kind, ompt_wait_id_t wait_id, const void*) {
  guard_kind_e guard_kind = Kind_of(kind);
  if (guard_kind != GUARD_LOCK && guard_kind != GUARD_NEST_LOCK) return;
  if (!Measuring()) return;
  thread_state_s* me = Me();
  if (me == nullptr || !me->in_runtime) Guard_destroyed(Key_of(wait_id));
}

void On_implicit_task(ompt_scope_endpoint_t endpoint, ompt_data_t*, ompt_data_t*, unsigned int,
                      unsigned int index, int flags) {
  // the initial task is no region
  if ((flags & ompt_task_implicit) == 0 || !Measuring()) return;
  thread_state_s* me = Me();
  if (me == nullptr) return;
  if (endpoint == ompt_scope_begin)
    Part_began(me, static_cast<int32_t>(index));
  else if (endpoint == ompt_scope_end)
    Implicit_task_ended(me);
}

// The part ends where the region's end barrier begins. This runtime reports
// a worksharing construct's barrier by the same (older) kind, so the end is
// taken back if work goes on after it.
void On_sync_region(ompt_sync_region_t kind, ompt_scope_endpoint_t endpoint, ompt_data_t*,
                    ompt_data_t*, const void*) {
  if (kind != ompt_sync_region_barrier_implicit &&
      kind != ompt_sync_region_barrier_implicit_parallel)
    return;
  if (!Measuring()) return;
  thread_state_s* me = Me();
  if (me != nullptr) Implicit_barrier(me, endpoint == ompt_scope_begin);
}

void On_thread_begin(ompt_thread_t, ompt_data_t*) {
  if (Measuring()) Me();
}

// The held list is the task's: it leaves with a task switched out holding
// guards, and comes back with it, on whatever thread it resumes.
void On_task_schedule(ompt_data_t* prior_p, ompt_task_status_t status, ompt_data_t* next_p) {
  if (!Measuring()) return;
  thread_state_s* me = Me();
  if (me == nullptr) return;
  bool complete = status == ompt_task_complete || status == ompt_task_cancel ||
                  status == ompt_task_detach || status == ompt_task_late_fulfill;
  Task_switched(me, prior_p != nullptr ? &prior_p->ptr : nullptr, complete,
                next_p != nullptr ? &next_p->ptr : nullptr);
}

// set once by Initialize, before the program can fork
ompt_set_callback_t set_callback_p = nullptr;

struct callback_s {
  ompt_callbacks_t event;
  ompt_callback_t callback;
};

// The mutex callbacks cost every acquisition on this runtime, though the
// wrappers see every acquisition a program makes through its entry points:
// they are on once the runtime reports a lock made where no wrapper saw it
// (an entry point the library does not stand in for), from then on; and
// mutex_acquire, alone, while a thread enters a critical section whose
// kind of lock is still to be learnt, which only that callback tells.
pthread_mutex_t mutex_callbacks_mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the two below
bool unseen_locks = false;  // a lock was made where no wrapper saw it
int probing = 0;            // threads inside a critical section that probes its kind

// The runtime reads a callback's switch, then calls the callback, unguarded:
// one that another thread turns off (to null) between the two is a call to
// address 0. So while the program runs no mutex callback is turned off: once
// a probe is over, mutex_acquire points at one that does nothing.
void On_mutex_acquire_idle(ompt_mutex_t, unsigned int, unsigned int, ompt_wait_id_t,
                           const void*) {}

enum mutex_callbacks_e {
  MUTEX_OFF,      // none: only in a forked child, which runs this thread alone
  MUTEX_IDLE,     // mutex_acquire the one that does nothing, the others none
  MUTEX_ACQUIRE,  // mutex_acquire alone
  MUTEX_ALL
};

// From MUTEX_OFF or MUTEX_IDLE to any, between MUTEX_IDLE and MUTEX_ACQUIRE, to
// MUTEX_ALL; to MUTEX_OFF only in a forked child: no switch turns off.
void Set_mutex_callbacks(mutex_callbacks_e which) {
  callback_s const callbacks[] = {
      {ompt_callback_mutex_acquired, reinterpret_cast<ompt_callback_t>(On_mutex_acquired)},
      {ompt_callback_mutex_released, reinterpret_cast<ompt_callback_t>(On_mutex_released)},
      {ompt_callback_nest_lock, reinterpret_cast<ompt_callback_t>(On_nest_lock)},
  };
  auto acquire = reinterpret_cast<ompt_callback_t>(
      which == MUTEX_IDLE ? On_mutex_acquire_idle : On_mutex_acquire);
  set_callback_p(ompt_callback_mutex_acquire, which == MUTEX_OFF ? nullptr : acquire);
  for (const callback_s& entry : callbacks)
    set_callback_p(entry.event, which == MUTEX_ALL ? entry.callback : nullptr);
}

void Unseen_lock() {
  pthread_mutex_lock(&mutex_callbacks_mutex);  // the callbacks' switching
  if (!unseen_locks) Set_mutex_callbacks(MUTEX_ALL);
  unseen_locks = true;
  pthread_mutex_unlock(&mutex_callbacks_mutex);
}

void Probe(bool on) {
  pthread_mutex_lock(&mutex_callbacks_mutex);  // the callbacks' switching
  probing += on ? 1 : -1;
  if (!unseen_locks && probing == (on ? 1 : 0))
    Set_mutex_callbacks(on ? MUTEX_ACQUIRE : MUTEX_IDLE);
  pthread_mutex_unlock(&mutex_callbacks_mutex);
}

// Turns the callbacks on, or off. The table is made at the call: the runtime
// may start the tool before the library's constructor has run.
void Set_callbacks(bool on) {
  callback_s const callbacks[] = {
      {ompt_callback_lock_init, reinterpret_cast<ompt_callback_t>(On_lock_init)},
      {ompt_callback_lock_destroy, reinterpret_cast<ompt_callback_t>(On_lock_destroy)},
      {ompt_callback_implicit_task, reinterpret_cast<ompt_callback_t>(On_implicit_task)},
      {ompt_callback_sync_region, reinterpret_cast<ompt_callback_t>(On_sync_region)},
      {ompt_callback_thread_begin, reinterpret_cast<ompt_callback_t>(On_thread_begin)},
      {ompt_callback_task_schedule, reinterpret_cast<ompt_callback_t>(On_task_schedule)},
  };
  for (const callback_s& entry : callbacks)
    set_callback_p(entry.event, on ? entry.callback : nullptr);
  if (!on) Set_mutex_callbacks(MUTEX_OFF);
}

// A forked child runs unmeasured, and as if no tool were there: libomp starts
// afresh in a child, and with a mutex callback on it first asks the lock its
// kind, which stops on an assertion for a lock made before the fork.
void Forked_child() { Set_callbacks(false); }

int Initialize(ompt_function_lookup_t lookup, int, ompt_data_t*) {
  set_callback_p = reinterpret_cast<ompt_set_callback_t>(lookup("ompt_set_callback"));
  if (set_callback_p == nullptr) return 0;
  Set_callbacks(true);
  // release: pairs with the acquire of every caller, so set_callback_p is seen
  impl_probe_p.store(Probe, std::memory_order_release);
  pthread_atfork(nullptr, nullptr, Forked_child);
  header_p->tool_started = 1;
  return 1;  // nonzero: stay active
}

void Finalize(ompt_data_t*) {}

}  // namespace

}  // namespace postprof

using namespace postprof;

extern "C" {

// The runtime calls it by name as it starts; the preloaded library's is the first it finds.
POSTPROF_EXPORT ompt_start_tool_result_t* ompt_start_tool(unsigned int omp_version,
                                                          const char* runtime_version) {
  Attach();  // the runtime may start before the library's constructor has run
  if (Measuring()) {
    Runtime_seen(FRONT_OMPT);
    static ompt_start_tool_result_t result = {Initialize, Finalize, {0}};
    return &result;
  }
  // not this process's profiler: leave the slot to a tool loaded after this library
  auto next = reinterpret_cast<ompt_start_tool_result_t* (*)(unsigned int, const char*)>(
      Runtime_entry("ompt_start_tool"));
  return next != nullptr ? next(omp_version, runtime_version) : nullptr;
}

}  // extern "C"
