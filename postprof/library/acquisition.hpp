// One acquisition, carried by the call that makes it: the guard and site
// found through the thread's cache, "found held" as a reader takes it (a
// try that failed first; for a critical section, a holder ahead that gave
// it back after this one asked), the wait and the hold, and the counting
// after the release. Between having a guard and beginning to give it back
// only the thread's own state is written where it can be, since anything
// more stretches every waiter's wait: what is shared is counted before the
// guard is had, or after it is given back, but for a reentry the runtime
// reports and an unmeasured try or test that got the guard, known only
// once had. The wrappers and the OMPT callbacks both come here.
#pragma once

#include <atomic>
#include <cstdint>

#include "guards.hpp"
#include "runtime.hpp"
#include "thread.hpp"

namespace postprof {

// What the entry made ready by Arrive comes to, when there is none.
enum unmeasured_e : uint32_t {
  UNMEASURED_LOST = 0,    // no record for its guard or pair: the profile had no room
  UNMEASURED_CAPPED = 1,  // its guard has no record: the guard records reached the cap
  UNMEASURED_DEEP = 2     // the task already holds HELD_CAP guards
};

// Where a guard taken at a site is kept at hand in the thread's cache.
inline uint32_t Cache_index(uintptr_t key, uintptr_t site) {
  uintptr_t mixed = (key ^ (site * 0x9e3779b97f4a7c15u)) >> 4;
  return static_cast<uint32_t>(mixed ^ mixed >> 7) & (CACHE_ENTRIES - 1);
}

// An arrival that finds its pair away from the thread's hands, or the thread
// in a state that must be seen to first (see Arrive).
held_s* Arrive_slow(thread_state_s* me, guard_kind_e kind, uintptr_t key, uintptr_t site,
                    uintptr_t name_address, unmeasured_e* why_p);

// The held entry of an acquisition about to begin, from its cache entry.
inline held_s* Ready(thread_state_s* me, uintptr_t key, uint32_t at) {
  const cache_entry_s* entry_p = &me->cache[at];
  held_s* held_p = &me->held[me->held_count];
  held_p->key = key;
  held_p->guard_p = entry_p->guard_p;
  held_p->pair_p = entry_p->pair_p;
  held_p->slot_p = entry_p->slot_p;
  held_p->found_held = me->failed_test == key;  // the thread's last attempt was a failed test of it
  me->failed_test = 0;
  held_p->depth = 1;
  held_p->reentries = 0;
  held_p->marked = 0;
  held_p->while_holding = me->held_count > 0;
  held_p->cache_at = at;
  return held_p;
}

// The entry of an acquisition about to begin, at the top of the task's held
// list but not yet in it; nullptr when it is not measured (why in `*why_p`).
inline held_s* Arrive(thread_state_s* me, guard_kind_e kind, uintptr_t key, uintptr_t site,
                      uintptr_t name_address, unmeasured_e* why_p) {
  uint32_t at = Cache_index(key, site);
  const cache_entry_s* entry_p = &me->cache[at];
  if (__builtin_expect((me->arriving | me->barrier_over) != 0 || me->held_count >= HELD_CAP ||
                           entry_p->key != key || entry_p->site != site ||
                           Guard_live(entry_p->guard_p) == nullptr,
                       0))
    return Arrive_slow(me, kind, key, site, name_address, why_p);
  return Ready(me, key, at);
}

// The guard is the task's.
inline void Acquired(thread_state_s* me, held_s* held_p) {
  if (me->held_count++ == 0) me->holding_since = held_p->acquired;
  me->record_p->acquisitions += 1;
}
// An acquisition not measured: counted by why (before its guard is had, but
// for a test), its release expected.
void Unmeasured(thread_state_s* me, unmeasured_e why);
// By a thread that has no record.
void Lost_acquisition();
// A test that found the guard held: counted, and remembered as the thread's last attempt.
void Test_failed(thread_state_s* me, held_s* held_p);
// A nest lock taken again by the task that holds it.
inline void Reentered(thread_state_s* me, held_s* held_p) {
  held_p->depth += 1;
  held_p->reentries += 1;
  me->record_p->reentries += 1;
}
// A nest lock the runtime says the thread holds already, which the task was not seen to take.
void Reentered_unseen(thread_state_s* me, held_s* arrived_p);
// A nest lock taken again by the task, which holds it unmeasured (beyond a cap, say).
inline void Reentered_unmeasured(thread_state_s* me) {
  me->record_p->reentries += 1;
  me->unmeasured_held += 1;  // its release is no surprise
}
// The task's entry for a guard, the newest first; nullptr: it holds none such.
inline held_s* Held_of(thread_state_s* me, uintptr_t key) {
  for (uint32_t at = me->held_count; at-- > 0;)
    if (me->held[at].key == key) return &me->held[at];
  return nullptr;
}
// Where no try exists (a critical section; a lock only OMPT reports), a
// guard was found held when the holder before this one gave it back after
// this one asked, which is whether it was held as this one arrived (but for
// a rival that came after it and was let in first). Each holder reads its
// predecessor's release and writes its own after its own release, outside
// the guard: the line passes from holder to holder and no arrival touches it,
// where a mark the holder set would be fetched by every arrival and fetched
// back, inside the guard, by every holder. A holder switched out between its
// release and its exchange leaves a successor that was quicker unaware of it.
inline void Judge_found_held(held_s* held_p, uint64_t now) {
  if ((held_p->marked & JUDGED) == 0) return;
  std::atomic<uint64_t>* last_p = &held_p->guard_p->last_release;
  // relaxed, both: moments compared with this holder's own; the runtime's lock
  // orders the holds. One exchange takes the line once, and tells the predecessor's.
  uint64_t last = last_p->exchange(now, std::memory_order_relaxed);
  // one newer than this holder's acquisition is a later holder's, who was quicker to
  // write: it is put back, for the holder after that one
  if (last > held_p->began && last <= held_p->acquired) held_p->found_held = 1;
  for (uint64_t seen = now; last > seen;)
    if (last_p->compare_exchange_weak(seen, last, std::memory_order_relaxed)) break;
}

// The guard has been given back; its hold ended at `now`, as the release began.
void Released(thread_state_s* me, held_s* held_p, uint64_t now);
// A release of a guard the task was not seen to take.
void Released_unseen(thread_state_s* me);
// An arrival seen by a callback that never had its guard (a failed test the
// runtime does not report) ends here, at the thread's next event.
void Finish_pending(thread_state_s* me);
// A task switched out (its held list saved in `*prior_p`, unless it is
// complete), and the one switched in (its list, if it saved one, restored).
void Task_switched(thread_state_s* me, void** prior_p, bool prior_complete, void** next_p);

// While a wrapper is inside the runtime, the OMPT callbacks it causes are its own.
template <class Call>
auto Inside(thread_state_s* me, Call call) {
  me->in_runtime = 1;
  auto result = call();
  me->in_runtime = 0;
  return result;
}

// omp_set_lock, omp_set_nest_lock: try first; a failed try (or a failed
// test just before, by this thread) is a guard found held, and only then
// is there a wait. `set` and `test` call the runtime's own.
template <class Set, class Test>
void Lock_set(guard_kind_e kind, void* lock_p, const void* site, Set set, Test test) {
  thread_state_s* me = Me();
  // one not measured is counted before its guard is had, so that nothing
  // shared is written while held
  if (me == nullptr) {
    Lost_acquisition();
    set();
    return;
  }
  auto key = reinterpret_cast<uintptr_t>(lock_p);
  if (kind == GUARD_NEST_LOCK) {
    if (held_s* held_p = Held_of(me, key); held_p != nullptr) {
      Inside(me, [&] { set(); return 0; });
      Reentered(me, held_p);
      return;
    }
  }
  unmeasured_e why = UNMEASURED_LOST;
  held_s* held_p = Arrive(me, kind, key, reinterpret_cast<uintptr_t>(site), 0, &why);
  if (held_p == nullptr) {
    // a nest lock the task may hold unmeasured: a try tells its reentry, no
    // acquisition (an acquisition it makes is then counted once had)
    if (kind == GUARD_NEST_LOCK && me->unmeasured_held > 0) {
      int got = Inside(me, test);
      if (got > 1) {
        Reentered_unmeasured(me);
        return;
      }
      if (got == 1) {
        Unmeasured(me, why);
        return;
      }
    }
    Unmeasured(me, why);
    Inside(me, [&] { set(); return 0; });
    return;
  }
  // the clock is read before the try, which mostly succeeds: then the guard
  // is had with no reading inside it, and no wait
  held_p->acquired = held_p->began = Ticks();
  me->in_runtime = 1;
  int got = held_p->found_held ? 0 : test();
  if (got == 0) {
    held_p->found_held = 1;
    set();
    held_p->acquired = Ticks();
  }
  me->in_runtime = 0;
  if (got > 1)
    Reentered_unseen(me, held_p);
  else
    Acquired(me, held_p);
}

// omp_test_lock, omp_test_nest_lock by the program: an acquisition with no
// wait, or a failed test.
template <class Test>
int Lock_test(guard_kind_e kind, void* lock_p, const void* site, Test test) {
  thread_state_s* me = Me();
  if (me == nullptr) {
    int got = test();
    if (got != 0) Lost_acquisition();
    return got;
  }
  auto key = reinterpret_cast<uintptr_t>(lock_p);
  if (kind == GUARD_NEST_LOCK) {
    if (held_s* held_p = Held_of(me, key); held_p != nullptr) {
      int got = Inside(me, test);
      if (got != 0) Reentered(me, held_p);
      return got;
    }
  }
  unmeasured_e why = UNMEASURED_LOST;
  held_s* held_p = Arrive(me, kind, key, reinterpret_cast<uintptr_t>(site), 0, &why);
  uint64_t now = Ticks();  // before the try, as in Lock_set
  int got = Inside(me, test);
  if (held_p == nullptr) {
    if (got > 1)
      Reentered_unmeasured(me);  // a nest lock the task holds unmeasured
    else if (got != 0)
      Unmeasured(me, why);
  } else if (got == 0) {
    Test_failed(me, held_p);
  } else {
    held_p->acquired = held_p->began = now;
    if (got > 1)
      Reentered_unseen(me, held_p);
    else
      Acquired(me, held_p);
  }
  return got;
}

// omp_unset_lock, omp_unset_nest_lock: the hold ends as the release begins.
template <class Unset>
void Lock_unset(void* lock_p, Unset unset) {
  thread_state_s* me = Me();
  if (me == nullptr) {
    unset();
    return;
  }
  uint64_t now = Ticks();  // the hold ends as the release begins
  held_s* held_p = Held_of(me, reinterpret_cast<uintptr_t>(lock_p));
  if (held_p == nullptr || held_p->depth > 1) {
    Inside(me, [&] { unset(); return 0; });
    if (held_p == nullptr)
      Released_unseen(me);
    else
      held_p->depth -= 1;
    return;
  }
  Inside(me, [&] { unset(); return 0; });
  Released(me, held_p, now);
}

// A critical section: no try exists; see Judge_found_held.
template <class Enter>
void Critical_enter(uintptr_t key, uintptr_t name_address, const void* site, Enter enter) {
  thread_state_s* me = Me();
  if (me == nullptr) {  // counted before it is had: see Lock_set
    Lost_acquisition();
    enter();
    return;
  }
  // LLVM's runtime enters a GCC-built program's critical section through its
  // own __kmpc_critical, a wrapper too: the one the program called measures it
  if (me->in_runtime) {
    enter();
    return;
  }
  unmeasured_e why = UNMEASURED_LOST;
  held_s* held_p =
      Arrive(me, GUARD_CRITICAL, key, reinterpret_cast<uintptr_t>(site), name_address, &why);
  if (held_p == nullptr) {
    Unmeasured(me, why);
    Inside(me, [&] { enter(); return 0; });
    return;
  }
  held_p->began = Ticks();
  Inside(me, [&] { enter(); return 0; });
  held_p->acquired = Ticks();
  held_p->marked |= JUDGED;  // found held or not, it is told after the release
  Acquired(me, held_p);
}

template <class Exit>
void Critical_exit(uintptr_t key, Exit exit) {
  thread_state_s* me = Me();
  if (me == nullptr) {
    exit();
    return;
  }
  if (me->in_runtime) {  // the runtime's own exit, inside the program's: see Critical_enter
    exit();
    return;
  }
  uint64_t now = Ticks();
  held_s* held_p = Held_of(me, key);
  Inside(me, [&] { exit(); return 0; });
  if (held_p == nullptr) {
    Released_unseen(me);
    return;
  }
  Judge_found_held(held_p, now);
  Released(me, held_p, now);
}

}  // namespace postprof
