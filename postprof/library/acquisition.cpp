// The acquisition's state machine (see acquisition.hpp) and its counting:
// a pair's counts go to the pair's record (relaxed atomics) until the
// thread has taken it often enough to keep a slot of its own, after which
// they add to cache lines no other thread writes. Also the held lists that
// tasks carry from thread to thread on LLVM's runtime.
#include "acquisition.hpp"

#include <pthread.h>

#include "guards.hpp"
#include "trace.hpp"

namespace postprof {

namespace {

constexpr uint32_t FIRST_SLOT_TABLE = 16;

slot_entry_s* Slot_entries(slot_table_s* table_p) {
  return reinterpret_cast<slot_entry_s*>(table_p + 1);
}

// The thread's entry for a pair in its slot table, or the empty one where it would go.
slot_entry_s* Slot_entry(slot_table_s* table_p, uint32_t pair) {
  slot_entry_s* entries = Slot_entries(table_p);
  for (uint32_t at = (pair * 0x9e3779b1u) & table_p->mask;; at = (at + 1) & table_p->mask)
    if (entries[at].pair_plus_one == pair + 1 || entries[at].pair_plus_one == 0) return &entries[at];
}

// The thread's slot for a pair, if it has one.
slot_s* Slot_find(thread_state_s* me, uint32_t pair) {
  if (me->slots_p == nullptr) return nullptr;
  return Slot_entry(me->slots_p, pair)->slot_p;
}

// A slot for a pair the thread takes often; nullptr when the profile has no
// room (it goes on counting in the pair's record).
slot_s* Slot_make(thread_state_s* me, const pair_s* pair_p) {
  if (slot_s* slot_p = Slot_find(me, pair_p->index); slot_p != nullptr) return slot_p;
  if (Growth_failed()) return nullptr;
  thread_s* thread_p = me->record_p;
  slot_table_s* table_p = me->slots_p;
  pthread_mutex_lock(&map_mutex);  // the file's growth
  if (table_p == nullptr || 2 * (table_p->used + 1) > table_p->mask + 1) {
    uint32_t entries = table_p == nullptr ? FIRST_SLOT_TABLE : 2 * (table_p->mask + 1);
    uint64_t offset = 0;
    auto* larger_p = static_cast<slot_table_s*>(
        Allocate(sizeof(slot_table_s) + entries * sizeof(slot_entry_s), &offset));
    if (larger_p != nullptr) {
      larger_p->mask = entries - 1;
      for (uint32_t at = 0; table_p != nullptr && at <= table_p->mask; ++at) {
        slot_entry_s* old_p = &Slot_entries(table_p)[at];
        if (old_p->pair_plus_one != 0) *Slot_entry(larger_p, old_p->pair_plus_one - 1) = *old_p;
      }
      if (table_p != nullptr) larger_p->used = table_p->used;
    }
    table_p = larger_p;
  }
  slot_s* slot_p = nullptr;
  uint64_t offset = 0;
  if (table_p != nullptr) slot_p = static_cast<slot_s*>(Allocate(sizeof(slot_s), &offset));
  pthread_mutex_unlock(&map_mutex);
  if (table_p == nullptr) return nullptr;
  me->slots_p = table_p;
  if (slot_p == nullptr) return nullptr;
  slot_p->pair = pair_p->index;
  slot_p->guard = pair_p->guard;
  slot_p->next = thread_p->first_slot;
  thread_p->first_slot = offset;
  thread_p->slots += 1;
  slot_entry_s* entry_p = Slot_entry(table_p, pair_p->index);
  entry_p->pair_plus_one = pair_p->index + 1;
  entry_p->slot_p = slot_p;
  table_p->used += 1;
  return slot_p;
}

// The cache entry for a guard at a site, made anew; false when the
// acquisition has no record to count in.
[[gnu::noinline]] bool Cache_fill(thread_state_s* me, cache_entry_s* entry_p, guard_kind_e kind,
                                  uintptr_t key, uintptr_t site, uintptr_t name_address,
                                  unmeasured_e* why_p) {
  guard_s* guard_p = Guard_for_use(kind, key, name_address);
  if (guard_p == nullptr) {
    *why_p = Guards_capped() ? UNMEASURED_CAPPED : UNMEASURED_LOST;
    return false;
  }
  pair_s* pair_p = Pair_of(guard_p, Site_of(site));
  if (pair_p == nullptr) {
    *why_p = UNMEASURED_LOST;
    return false;
  }
  *entry_p = {key, site, guard_p, pair_p, Slot_find(me, pair_p->index), 0};
  return true;
}

// Adding to a count of a thread's own slot, or of a pair's record.
void Add(uint64_t* count_p, uint64_t value) { *count_p += value; }
void Add(std::atomic<uint64_t>* count_p, uint64_t value) {
  // relaxed: a count read after the program's end, on its own
  count_p->fetch_add(value, std::memory_order_relaxed);
}
void Raise(uint64_t* maximum_p, uint64_t value) {
  if (value > *maximum_p) *maximum_p = value;
}
void Raise(std::atomic<uint64_t>* maximum_p, uint64_t value) {
  // relaxed, the load and the exchange: a maximum read after the program's end
  uint64_t seen = maximum_p->load(std::memory_order_relaxed);
  while (value > seen &&
         !maximum_p->compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

template <class Number>
void Count(site_counts_s<Number>* counts_p, const held_s* held_p, uint64_t wait, uint64_t hold) {
  Add(&counts_p->acquisitions, 1);
  if (held_p->found_held) Add(&counts_p->found_held, 1);
  if (held_p->reentries != 0) Add(&counts_p->reentries, held_p->reentries);
  Add(&counts_p->wait_total, wait);
  Add(&counts_p->hold_total, hold);
  Raise(&counts_p->wait_max, wait);
  Raise(&counts_p->hold_max, hold);
}

void Count_in_slot(slot_s* slot_p, const held_s* held_p, uint64_t wait, uint64_t hold) {
  Count(&slot_p->counts, held_p, wait, hold);
  int bucket = Bucket_of(wait);
  if (++slot_p->wait_buckets[bucket] < UINT32_MAX) return;
  // relaxed: a count read after the program's end; the slot's stays narrow
  held_p->guard_p->wait_buckets[bucket].fetch_add(slot_p->wait_buckets[bucket],
                                                  std::memory_order_relaxed);
  slot_p->wait_buckets[bucket] = 0;
}

// In the pair's record, and then a slot of the thread's own once it has
// taken the pair often enough from where it keeps it at hand.
void Count_in_pair(thread_state_s* me, const held_s* held_p, uint64_t wait, uint64_t hold) {
  Count(&held_p->pair_p->counts, held_p, wait, hold);
  // relaxed: a count read after the program's end
  held_p->guard_p->wait_buckets[Bucket_of(wait)].fetch_add(1, std::memory_order_relaxed);
  if (held_p->cache_at >= CACHE_ENTRIES) return;  // it came from another thread's hands
  cache_entry_s* entry_p = &me->cache[held_p->cache_at];
  if (entry_p->pair_p != held_p->pair_p || entry_p->slot_p != nullptr) return;
  if (++entry_p->uses >= SLOT_AFTER) entry_p->slot_p = Slot_make(me, held_p->pair_p);
}

saved_held_s* Saved_block(thread_state_s* me) {
  saved_held_s* saved_p = me->free_saves_p;
  if (saved_p != nullptr) {
    me->free_saves_p = saved_p->next_free_p;
    return saved_p;
  }
  if (Growth_failed()) return nullptr;
  uint64_t offset = 0;
  pthread_mutex_lock(&map_mutex);  // the file's growth
  saved_p = static_cast<saved_held_s*>(Allocate(sizeof(saved_held_s), &offset));
  pthread_mutex_unlock(&map_mutex);
  return saved_p;
}

// The thread's holding ends here (or moves on with its task): its share of it.
void Holding_ended(thread_state_s* me, uint64_t now) {
  uint64_t held = Region_part(me, me->holding_since, now);
  me->record_p->hold_total += held > me->nested_waits ? held - me->nested_waits : 0;
  me->nested_waits = 0;
}

}  // namespace

held_s* Arrive_slow(thread_state_s* me, guard_kind_e kind, uintptr_t key, uintptr_t site,
                    uintptr_t name_address, unmeasured_e* why_p) {
  if (me->arriving) Finish_pending(me);
  if (me->barrier_over) Part_resumed(me);
  if (me->held_count >= HELD_CAP) {
    me->failed_test = 0;
    *why_p = UNMEASURED_DEEP;
    return nullptr;
  }
  uint32_t at = Cache_index(key, site);
  cache_entry_s* entry_p = &me->cache[at];
  if ((entry_p->key != key || entry_p->site != site || Guard_live(entry_p->guard_p) == nullptr) &&
      !Cache_fill(me, entry_p, kind, key, site, name_address, why_p)) {
    me->failed_test = 0;
    return nullptr;
  }
  return Ready(me, key, at);
}

void Unmeasured(thread_state_s* me, unmeasured_e why) {
  std::atomic<uint64_t>* count_p = why == UNMEASURED_DEEP     ? &header_p->deep_acquisitions
                                   : why == UNMEASURED_CAPPED ? &header_p->capped_acquisitions
                                                              : &header_p->lost_acquisitions;
  // relaxed: a count read after the program's end
  count_p->fetch_add(1, std::memory_order_relaxed);
  me->unmeasured_held += 1;
}

void Lost_acquisition() {
  // relaxed: a count read after the program's end
  if (header_p != nullptr) header_p->lost_acquisitions.fetch_add(1, std::memory_order_relaxed);
}

void Test_failed(thread_state_s* me, held_s* held_p) {
  if (held_p->slot_p != nullptr)
    held_p->slot_p->counts.failed_tests += 1;
  else
    // relaxed: a count read after the program's end
    held_p->pair_p->counts.failed_tests.fetch_add(1, std::memory_order_relaxed);
  me->failed_test = held_p->key;
  me->seen_impl = 0;  // said of this guard, whose acquisition this was not
}

void Reentered_unseen(thread_state_s* me, held_s* arrived_p) {
  // relaxed: a count read after the program's end
  arrived_p->pair_p->counts.reentries.fetch_add(1, std::memory_order_relaxed);
  me->record_p->reentries += 1;
  me->unmeasured_held += 1;  // its release is no surprise
}

void Released(thread_state_s* me, held_s* held_p, uint64_t now) {
  uint64_t wait = held_p->acquired - held_p->began;
  uint64_t hold = now - held_p->acquired;
  if (held_p->slot_p != nullptr)
    Count_in_slot(held_p->slot_p, held_p, wait, hold);
  else
    Count_in_pair(me, held_p, wait, hold);
  if (__builtin_expect(me->seen_impl != 0, 0)) {
    Guard_impl(held_p->guard_p, me->seen_impl);
    me->seen_impl = 0;
  }

  thread_s* thread_p = me->record_p;
  thread_p->releases += 1;
  Region_extend(me, now);
  uint64_t waited = Region_part(me, held_p->began, held_p->acquired);
  thread_p->wait_total += waited;
  if (held_p->while_holding) me->nested_waits += waited;
  if (trace_on) Trace_keep(me, held_p, now);
  held_s* top_p = &me->held[--me->held_count];
  for (; held_p < top_p; ++held_p) *held_p = held_p[1];
  if (me->held_count == 0) Holding_ended(me, now);
}

void Released_unseen(thread_state_s* me) {
  if (me->unmeasured_held > 0) {
    me->unmeasured_held -= 1;
    return;
  }
  // relaxed: a count read after the program's end
  header_p->unmatched_releases.fetch_add(1, std::memory_order_relaxed);
}

void Finish_pending(thread_state_s* me) {
  if (!me->arriving) return;
  me->arriving = 0;
  if (me->pending_lost) {
    me->pending_lost = 0;
    return;  // a failed test of a guard without a record: nothing to count it on
  }
  Test_failed(me, &me->held[me->held_count]);
}

void Task_switched(thread_state_s* me, void** prior_p, bool prior_complete, void** next_p) {
  Finish_pending(me);
  uint64_t now = 0;
  if (prior_p != nullptr && !prior_complete && me->held_count > 0) {
    if (saved_held_s* saved_p = Saved_block(me); saved_p != nullptr) {
      now = Ticks();
      saved_p->count = me->held_count;
      for (uint32_t at = 0; at < me->held_count; ++at) saved_p->held[at] = me->held[at];
      *prior_p = saved_p;
      Holding_ended(me, now);
      me->held_count = 0;
    }
  }
  if (next_p == nullptr || *next_p == nullptr) return;
  auto* saved_p = static_cast<saved_held_s*>(*next_p);
  *next_p = nullptr;
  if (now == 0) now = Ticks();
  if (me->held_count == 0) {
    me->holding_since = now;
    me->nested_waits = 0;
  }
  for (uint32_t at = 0; at < saved_p->count; ++at) {
    held_s* held_p = &saved_p->held[at];
    if (me->held_count >= HELD_CAP) {
      me->unmeasured_held += 1;  // no room on this thread: its release is no surprise
      continue;
    }
    // another thread's slot and cache are not this one's to write
    held_p->slot_p = nullptr;
    held_p->cache_at = CACHE_ENTRIES;
    held_p->while_holding = me->held_count > 0;
    me->held[me->held_count++] = *held_p;
  }
  saved_p->next_free_p = me->free_saves_p;
  me->free_saves_p = saved_p;
}

}  // namespace postprof
