// A thread's private state: beside its record in the profile, reached
// through one initial-exec thread-local pointer, so that the library takes
// eight bytes of each thread's static TLS (which the C library carves from
// the thread's stack) and nothing large on any stack. Only the thread
// itself touches it, save the held list a task carries to another thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "records.hpp"

namespace postprof {

// Guards a task may hold at once and still be measured; deeper acquisitions are counted apart.
inline constexpr uint32_t HELD_CAP = 16;
// The pairs a thread keeps at hand; a power of two.
inline constexpr uint32_t CACHE_ENTRIES = 32;
// A thread's acquisitions of a pair counted in the pair's record before it keeps a slot of its own.
inline constexpr uint32_t SLOT_AFTER = 8;
// Chunks of one trace window a thread remembers, to reuse them when the window is dropped.
inline constexpr uint32_t WINDOW_CHUNKS = 16;

// JUDGED: found held is told after the release.
enum held_mark_e : uint32_t { JUDGED = 1 };

// One guard the current task has asked for (the top one, while it waits) or holds.
struct held_s {
  uintptr_t key;  // how the runtime names the guard
  guard_s* guard_p;
  pair_s* pair_p;
  slot_s* slot_p;     // the thread's own counts for the pair; nullptr: the pair's record
  uint64_t began;     // the clock as it asked
  uint64_t acquired;  // as it had it
  uint32_t found_held;
  uint32_t depth;      // a nest lock's acquisitions by the task, else 1
  uint32_t reentries;  // of a nest lock, counted at its last release
  uint32_t marked;     // held_mark_e bits
  uint32_t while_holding;  // 1: asked for while the task held another
  uint32_t cache_at;       // its pair's entry in the thread's cache; CACHE_ENTRIES: none
};

// A pair at hand, by the guard's key and the site's return address.
struct cache_entry_s {
  uintptr_t key;
  uintptr_t site;
  guard_s* guard_p;  // nullptr: an empty entry
  pair_s* pair_p;
  slot_s* slot_p;
  uint64_t uses;  // acquisitions counted in the pair's record since it came here
};

// The thread's slots, by pair index: at most one a pair, found again after
// the pair has left the cache or its lock was made again. In the profile.
struct slot_table_s {
  uint32_t mask;
  uint32_t used;
};
struct slot_entry_s {
  uint32_t pair_plus_one;  // 0: empty
  uint32_t unused;
  slot_s* slot_p;
};

// One chunk of a trace window, as the thread finds it again.
struct chunk_at_s {
  trace_chunk_s* chunk_p;
  uint64_t offset;
};

// What a thread knows of the trace windows it keeps (records: thread_s::windows).
struct trace_state_s {
  uint32_t chunks[THREAD_WINDOWS];  // chunks of each kept window, in `kept`
  chunk_at_s kept[THREAD_WINDOWS][WINDOW_CHUNKS];
  uint32_t spare_count;
  chunk_at_s spare[WINDOW_CHUNKS];  // chunks of dropped windows, for reuse
  // the span of the candidate last looked up, in ticks after the start, and its number
  uint64_t span_from;
  uint64_t span_to;
  int32_t span_window;
  // candidates before this one can no longer hold the run's middle
  int32_t live_from;
  uint64_t live_until;  // since the start: live_from stands until then
};

// Held lists saved with a task switched out holding guards, hung on its ompt_data_t.
struct saved_held_s {
  saved_held_s* next_free_p;
  uint32_t count;
  uint32_t unused;
  held_s held[HELD_CAP];
};

struct thread_state_s {
  thread_s* record_p;
  uint32_t in_runtime;  // 1 while a wrapper is inside the runtime: the OMPT callbacks let it be
  uint32_t held_count;
  uint32_t arriving;    // 1: held[held_count] has been asked for (seen by a callback only)
  uint32_t pending_lost;  // 1: and it has no record to count in, for this reason (an unmeasured_e)
  uint32_t pending_why;
  uint32_t unmeasured_held;  // acquisitions not measured and not yet released: their releases are no surprise
  uintptr_t failed_test;     // the key of a failed test, when that was the last attempt; 0: none
  uint32_t seen_impl;        // the lock kind a callback reported inside a wrapper
  uint32_t parts;            // parts of regions begun and not ended (nested ones inside)
  uint32_t barrier_over;     // libomp: the implicit barrier that marked the part's end is over
  uint64_t after_at_mark;    // after_total where the part's end was marked
  uint64_t closed_begin;     // the last closed region, for a hold that outlasts it
  uint64_t closed_end;
  uint64_t switches_read;    // the clock at the last reading of the context switches
  uint64_t holding_since;    // when the task came to hold its first guard
  uint64_t nested_waits;     // ticks waited while holding, this holding
  slot_table_s* slots_p;
  saved_held_s* free_saves_p;
  trace_state_s* trace_p;  // made on the first acquisition kept in a trace; nullptr: none yet
  held_s held[HELD_CAP + 1];  // one beyond the cap: where an arrival is made ready
  cache_entry_s cache[CACHE_ENTRIES];
};

// The calling thread's state, made on its first event; nullptr when it has
// none (the profile had no room: counted once, in lost_threads).
thread_state_s* Me_slow();

namespace detail {
// initial-exec: the library is loaded at the program's start (preloaded),
// so the pointer is reached without a call; UNMEASURED once it cannot be had
// constinit: no dynamic initialisation, so no call to check for one at each use
[[gnu::tls_model("initial-exec")]] extern constinit thread_local thread_state_s* my_state_p;
inline thread_state_s* const UNMEASURED = reinterpret_cast<thread_state_s*>(uintptr_t{1});
}  // namespace detail

inline thread_state_s* Me() {
  thread_state_s* me = detail::my_state_p;
  if (__builtin_expect(reinterpret_cast<uintptr_t>(me) > 1, 1)) return me;
  return me == detail::UNMEASURED ? nullptr : Me_slow();
}

// The thread's regions. A thread's region time runs from its part's begin
// to its part's end, and on to the release of any guard it waits for or
// holds after that part has ended and before the region is over for it
// (tasks run in the end barrier).
void Part_began(thread_state_s* me, int32_t omp_thread);
// The part's end, where its time stops unless a guard extends it.
void Part_end_marked(thread_state_s* me, uint64_t now);
// libgomp: the outlined function has returned, which ends the part.
void Part_ended(thread_state_s* me);
// libgomp: the primary thread's GOMP_parallel has returned; the region is over for it.
void Region_over(thread_state_s* me);
// libomp: the implicit barrier of the outermost part began (the part's
// end, as far as is known yet), or ended.
void Implicit_barrier(thread_state_s* me, bool begin);
// libomp: work goes on after a worksharing construct's barrier, which the
// runtime reports as it does the region's end barrier: the part had not ended.
void Part_resumed(thread_state_s* me);
// libomp: an implicit task has ended; the outermost one's end is the region's for the thread.
void Implicit_task_ended(thread_state_s* me);

// A thread or a region entry point has shown the runtime: libgomp's is
// known by its entry points, LLVM's by ompt_start_tool.
void Runtime_noticed();

// A guard released at `now`: the region extended to it when the part had ended.
inline void Region_extend(thread_state_s* me, uint64_t now) {
  thread_s* thread_p = me->record_p;
  if (thread_p->in_region && thread_p->region_mark != 0 && now > thread_p->region_mark) {
    thread_p->after_total += now - thread_p->region_mark;
    thread_p->region_mark = now;
  }
}

// Of the span [from, to), the ticks inside the thread's region time.
inline uint64_t Region_part(const thread_state_s* me, uint64_t from, uint64_t to) {
  const thread_s* thread_p = me->record_p;
  uint64_t low = thread_p->in_region ? thread_p->region_begin : me->closed_begin;
  uint64_t high = thread_p->in_region ? to : me->closed_end;
  if (from < low) from = low;
  if (to > high) to = high;
  return to > from ? to - from : 0;
}

}  // namespace postprof
