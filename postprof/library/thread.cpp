// A thread's record and private state, made on its first event; its
// regions (when its time counts, and what extends it); its context
// switches; and what it leaves as it ends. Also the core's start, once the
// profile is attached.
#include "thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "acquisition.hpp"
#include "guards.hpp"
#include "runtime.hpp"
#include "trace.hpp"

namespace postprof {

namespace detail {
[[gnu::tls_model("initial-exec")]] constinit thread_local thread_state_s* my_state_p = nullptr;
}  // namespace detail

namespace {

// its destructor leaves the thread's last counts as it ends
pthread_key_t thread_key;
bool thread_key_made = false;

uint64_t Ticks_per_ms() { return header_p->ticks_per_ms != 0 ? header_p->ticks_per_ms : 1000000; }

// The kernel's counts of the thread's own context switches, at most once a
// millisecond unless it is the last reading.
void Read_switches(thread_state_s* me, uint64_t now, bool last) {
  if (!last && me->switches_read != 0 && now - me->switches_read < Ticks_per_ms()) return;
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return;
  me->record_p->involuntary_switches = usage.ru_nivcsw;
  me->record_p->voluntary_switches = usage.ru_nvcsw;
  me->switches_read = now;
}

void Close_region(thread_state_s* me, uint64_t now) {
  thread_s* thread_p = me->record_p;
  uint64_t end = thread_p->region_mark != 0 ? thread_p->region_mark : now;
  if (end < thread_p->region_begin) end = thread_p->region_begin;
  thread_p->region_total += end - thread_p->region_begin;
  thread_p->last_end = end;
  me->closed_begin = thread_p->region_begin;
  me->closed_end = end;
  thread_p->in_region = 0;
  thread_p->region_mark = 0;
  me->barrier_over = 0;
}

// What a thread leaves as it ends: its open region, a test still pending, its switches.
void Thread_ended(void* state_p) {
  auto* me = static_cast<thread_state_s*>(state_p);
  if (!Measuring()) return;
  Finish_pending(me);
  uint64_t now = Ticks();
  if (me->record_p->in_region && me->parts == 0) Close_region(me, now);
  Read_switches(me, now, true);
}

// The thread that ends the process leaves its counts too; the others are
// idle in the runtime's pool, or cut short by the end.
[[gnu::destructor]] void Process_ended() {
  thread_state_s* me = detail::my_state_p;
  if (reinterpret_cast<uintptr_t>(me) > 1 && Measuring()) {
    Finish_pending(me);
    Read_switches(me, Ticks(), true);
  }
}

}  // namespace

void Runtime_noticed() {
  if (Front() != FRONT_NONE) return;
  // LLVM's runtime has libgomp's entry points too, and its own beside them
  if (Runtime_entry("__kmpc_fork_call") == nullptr && Runtime_entry("GOMP_parallel") != nullptr)
    Runtime_seen(FRONT_LIBGOMP);
}

void Core_attached() {
  header_p->guard_cap = GUARD_CAP;
  header_p->held_cap = HELD_CAP;
  thread_key_made = pthread_key_create(&thread_key, Thread_ended) == 0;
  Trace_configure();
}

thread_state_s* Me_slow() {
  if (header_p == nullptr) return nullptr;
  Runtime_noticed();
  thread_s* thread_p = nullptr;
  uint64_t offset = 0;
  if (!Growth_failed()) {
    pthread_mutex_lock(&map_mutex);  // the file's growth and the list of threads
    thread_p = static_cast<thread_s*>(Allocate(sizeof(thread_s) + sizeof(thread_state_s), &offset));
    if (thread_p != nullptr) {
      thread_p->index = header_p->threads++;
      thread_p->next = header_p->first_thread;
      header_p->first_thread = offset;
    }
    pthread_mutex_unlock(&map_mutex);
  }
  if (thread_p == nullptr) {
    // relaxed: a count read after the program's end
    header_p->lost_threads.fetch_add(1, std::memory_order_relaxed);
    detail::my_state_p = detail::UNMEASURED;
    return nullptr;
  }
  thread_p->tid = static_cast<int32_t>(syscall(SYS_gettid));
  thread_p->omp_thread = -1;
  thread_p->involuntary_switches = -1;
  thread_p->voluntary_switches = -1;
  for (thread_window_s& window : thread_p->windows) window.window = -1;
  auto* me = reinterpret_cast<thread_state_s*>(reinterpret_cast<char*>(thread_p) + sizeof(thread_s));
  me->record_p = thread_p;
  if (thread_key_made) pthread_setspecific(thread_key, me);
  detail::my_state_p = me;
  return me;
}

void Part_began(thread_state_s* me, int32_t omp_thread) {
  thread_s* thread_p = me->record_p;
  thread_p->omp_thread = omp_thread;
  thread_p->regions += 1;
  if (me->parts++ > 0) return;  // a nested region is time in the outer one
  uint64_t now = Ticks();
  // a worker's last region is over once it begins its next part
  if (thread_p->in_region) Close_region(me, now);
  if (thread_p->first_begin == 0) thread_p->first_begin = now;
  thread_p->region_begin = now;
  thread_p->region_mark = 0;
  thread_p->in_region = 1;
  me->barrier_over = 0;
}

void Part_end_marked(thread_state_s* me, uint64_t now) {
  me->record_p->region_mark = now;
  me->after_at_mark = me->record_p->after_total;
  Read_switches(me, now, false);
}

void Part_ended(thread_state_s* me) {
  if (me->parts == 0) return;
  if (--me->parts == 0) Part_end_marked(me, Ticks());
}

void Region_over(thread_state_s* me) {
  Finish_pending(me);
  if (me->parts == 0 && me->record_p->in_region) Close_region(me, Ticks());
}

void Implicit_barrier(thread_state_s* me, bool begin) {
  if (me->parts != 1) return;  // a nested region's barrier: the outer part goes on
  if (!begin) {
    me->barrier_over = 1;
    return;
  }
  if (me->barrier_over) Part_resumed(me);
  Part_end_marked(me, Ticks());
}

void Part_resumed(thread_state_s* me) {
  thread_s* thread_p = me->record_p;
  // what tasks in that barrier added is time of the part, not after it
  thread_p->after_total = me->after_at_mark;
  thread_p->region_mark = 0;
  me->barrier_over = 0;
}

void Implicit_task_ended(thread_state_s* me) {
  Finish_pending(me);
  if (me->parts == 0) return;
  if (--me->parts == 0 && me->record_p->in_region) Close_region(me, Ticks());
}

}  // namespace postprof
