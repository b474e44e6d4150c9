// What the profile names: guards (locks, nest locks, critical sections) by
// the address the runtime knows them by, sites by return address, the
// loaded objects holding them, and pairs of a guard and a site. Each is
// found without a lock once made; making one takes map_mutex, and whatever
// the loader must say about an address is asked before it is taken.
#pragma once

#include <atomic>
#include <cstdint>

#include "records.hpp"

namespace postprof {

// Guard records made at most, so that a program that makes locks without
// end keeps a bounded profile; twice what a 32,000-thread lockpost needs.
inline constexpr uint32_t GUARD_CAP = 1 << 16;
// libgomp's unnamed critical section has no address; it goes by one that no object can have.
inline constexpr uintptr_t UNNAMED_KEY = 1;

// A record of a lock not destroyed, or nullptr.
inline guard_s* Guard_live(guard_s* guard_p) {
  // relaxed: a lock is destroyed only once nobody uses it any more
  if (guard_p == nullptr || guard_p->destroyed.load(std::memory_order_relaxed) != 0) return nullptr;
  return guard_p;
}

// The guard of an acquisition, made on its first use when no initialisation
// was seen (or after a destruction); nullptr when it has no record (the
// cap, or a file that cannot grow), and then without taking the mutex.
// name_address: a critical section's name variable, 0: none.
guard_s* Guard_for_use(guard_kind_e kind, uintptr_t key, uintptr_t name_address);
// A lock initialised by OpenMP thread `omp_thread` at `site` (a site index):
// a new record, or the old one again when the same thread makes the lock
// again at the same address after destroying it. impl: the runtime's kind
// of lock where it said (OMPT's ompt_mutex_impl_t), 0: not known.
void Guard_initialised(guard_kind_e kind, uintptr_t key, uint32_t site, int32_t omp_thread,
                       uint32_t impl);
void Guard_destroyed(uintptr_t key);
// The runtime's kind of lock, once it has said (OMPT's ompt_mutex_impl_t).
void Guard_impl(guard_s* guard_p, uint32_t impl);
// Whether the guard records have reached GUARD_CAP.
bool Guards_capped();

// The index of the site of a return address, NO_INDEX when it has no record.
uint32_t Site_of(uintptr_t address);
// The pair of a guard and a site index (NO_INDEX: none), nullptr when it has no record.
pair_s* Pair_of(const guard_s* guard_p, uint32_t site);

}  // namespace postprof
