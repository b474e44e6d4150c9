// The preload library's core in this process, against a profile of its own:
// the acquisition's state machine over stand-in runtimes, what it counts
// and where, the slots, a task's held list on another thread, the regions'
// time, and the trace's window, each read back from the profile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "acquisition.hpp"
#include "guards.hpp"
#include "runtime.hpp"
#include "trace.hpp"

namespace {

using namespace postprof;

// Set up before the process starts again (the library attaches as it loads).
constexpr uint32_t TRACE_EVENTS = 30;  // 10 acquisitions a thread and window
constexpr uint64_t TRACE_TOTAL = 60;   // 20 over all threads
constexpr uint64_t TICKS_PER_MS = 1000000;

void Sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The profile as it stands: the whole file, mapped again to be walked by offsets.
struct view_s {
  const char* base_p = nullptr;
  size_t size = 0;
};

view_s View() {
  int fd = std::atoi(std::getenv(FD_VARIABLE));
  struct stat status {};
  fstat(fd, &status);
  view_s view;
  view.size = static_cast<size_t>(status.st_size);
  view.base_p = static_cast<const char*>(mmap(nullptr, view.size, PROT_READ, MAP_SHARED, fd, 0));
  return view;
}

void Unview(const view_s* view_p) { munmap(const_cast<char*>(view_p->base_p), view_p->size); }

template <class Record>
const Record* At(const view_s* view_p, uint64_t offset) {
  return reinterpret_cast<const Record*>(view_p->base_p + offset);
}

struct counts_s {
  uint64_t acquisitions = 0;
  uint64_t found_held = 0;
  uint64_t failed_tests = 0;
  uint64_t reentries = 0;
  uint64_t wait_max = 0;
  uint64_t hold_total = 0;
  uint64_t hold_max = 0;
  uint64_t waits_in_buckets = 0;
};

template <class Count>
void Add_counts(counts_s* into_p, const site_counts_s<Count>& from) {
  into_p->acquisitions += from.acquisitions;
  into_p->found_held += from.found_held;
  into_p->failed_tests += from.failed_tests;
  into_p->reentries += from.reentries;
  into_p->wait_max = std::max<uint64_t>(into_p->wait_max, from.wait_max);
  into_p->hold_total += from.hold_total;
  into_p->hold_max = std::max<uint64_t>(into_p->hold_max, from.hold_max);
}

// The newest record of the guard the runtime knows by `key`.
const guard_s* Guard_at(const view_s* view_p, uintptr_t key) {
  const header_s* header = At<header_s>(view_p, 0);
  for (uint64_t at = header->first_guard; at != 0; at = At<guard_s>(view_p, at)->next)
    if (At<guard_s>(view_p, at)->address == key) return At<guard_s>(view_p, at);
  return nullptr;
}

size_t Guards_at(const view_s* view_p, uintptr_t key) {
  size_t found = 0;
  const header_s* header = At<header_s>(view_p, 0);
  for (uint64_t at = header->first_guard; at != 0; at = At<guard_s>(view_p, at)->next)
    found += At<guard_s>(view_p, at)->address == key;
  return found;
}

uintptr_t Site_address(const view_s* view_p, uint32_t site) {
  const header_s* header = At<header_s>(view_p, 0);
  for (uint64_t at = header->first_site; at != 0; at = At<site_s>(view_p, at)->next)
    if (At<site_s>(view_p, at)->index == site) return At<site_s>(view_p, at)->address;
  return 0;
}

// A guard's counts at one site (0: every site), over its pairs' records and
// every slot the threads keep for them, as the launcher adds them up.
counts_s Counts_of(uintptr_t key, uintptr_t site = 0) {
  view_s view = View();
  counts_s counts;
  const guard_s* guard_p = Guard_at(&view, key);
  if (guard_p == nullptr) {
    Unview(&view);
    return counts;
  }
  std::set<uint32_t> pairs;
  const header_s* header = At<header_s>(&view, 0);
  for (uint64_t at = header->first_pair; at != 0; at = At<pair_s>(&view, at)->next) {
    const pair_s* pair_p = At<pair_s>(&view, at);
    if (pair_p->guard != guard_p->index) continue;
    if (site != 0 && Site_address(&view, pair_p->site) != site) continue;
    pairs.insert(pair_p->index);
    Add_counts(&counts, pair_p->counts);
  }
  for (uint64_t at = header->first_thread; at != 0; at = At<thread_s>(&view, at)->next) {
    const thread_s* thread_p = At<thread_s>(&view, at);
    uint64_t slot_at = thread_p->first_slot;
    for (uint64_t walked = 0; walked < thread_p->slots; ++walked) {
      const slot_s* slot_p = At<slot_s>(&view, slot_at);
      if (pairs.count(slot_p->pair) != 0) {
        Add_counts(&counts, slot_p->counts);
        for (uint32_t waits : slot_p->wait_buckets) counts.waits_in_buckets += waits;
      }
      slot_at = slot_p->next;
    }
  }
  // relaxed: read here, in the writers' own process, once they have finished
  if (site == 0)
    for (const auto& waits : guard_p->wait_buckets)
      counts.waits_in_buckets += waits.load(std::memory_order_relaxed);
  Unview(&view);
  return counts;
}

uint64_t Header_count(std::atomic<uint64_t> header_s::*count) {
  // relaxed: read between the cases, with no other thread at work
  return (header_p->*count).load(std::memory_order_relaxed);
}

const void* Site(uintptr_t n) { return reinterpret_cast<const void*>(0x10000 + 16 * n); }

// A stand-in for the runtime's lock, which, as an OpenMP lock a task holds,
// the thread that resumes the task may give back.
struct spin_lock_s {
  std::atomic<bool> taken{false};
};

bool Spin_try(spin_lock_s* lock_p) {
  // acquire: pairs with the release in Spin_unlock, so the holder before is seen whole
  return !lock_p->taken.exchange(true, std::memory_order_acquire);
}

void Spin_lock(spin_lock_s* lock_p) {
  while (!Spin_try(lock_p)) std::this_thread::yield();
}

void Spin_unlock(spin_lock_s* lock_p) {
  // release: pairs with the acquire in Spin_try
  lock_p->taken.store(false, std::memory_order_release);
}

// A stand-in for the runtime's lock, counting the tries made of it.
struct lock_s {
  spin_lock_s mutex;
  std::atomic<int> tries{0};
  std::atomic<bool> setting{false};  // a set has gone to wait for it
};

void Set(lock_s* lock_p, const void* site = Site(0)) {
  Lock_set(
      GUARD_LOCK, lock_p, site,
      [&] {
        // relaxed, both: a flag for Hold_elsewhere's thread, which polls it
        lock_p->setting.store(true, std::memory_order_relaxed);
        Spin_lock(&lock_p->mutex);
      },
      [&] {
        lock_p->tries.fetch_add(1, std::memory_order_relaxed);
        return Spin_try(&lock_p->mutex) ? 1 : 0;
      });
}

int Test_lock(lock_s* lock_p, const void* site = Site(0)) {
  return Lock_test(GUARD_LOCK, lock_p, site, [&] {
    // relaxed: a count for Hold_elsewhere's thread, which polls it
    lock_p->tries.fetch_add(1, std::memory_order_relaxed);
    return Spin_try(&lock_p->mutex) ? 1 : 0;
  });
}

void Unset(lock_s* lock_p) { Lock_unset(lock_p, [&] { Spin_unlock(&lock_p->mutex); }); }

uintptr_t Key(const void* lock_p) { return reinterpret_cast<uintptr_t>(lock_p); }

// Holds `lock_p` on a thread of its own from when this returns: until a set
// goes to wait for it and `ms` more, or (ms < 0) until `*release_p` is set.
std::thread Hold_elsewhere(lock_s* lock_p, int ms, const std::atomic<bool>* release_p = nullptr) {
  std::atomic<bool> taken{false};
  std::thread holder([&taken, lock_p, ms, release_p] {
    Spin_lock(&lock_p->mutex);
    // release: pairs with the acquire below
    taken.store(true, std::memory_order_release);
    // relaxed, both: flags polled, of the stand-in's own and of the case's
    while (ms < 0 ? !release_p->load(std::memory_order_relaxed)
                  : !lock_p->setting.load(std::memory_order_relaxed))
      std::this_thread::yield();
    if (ms > 0) Sleep_ms(ms);
    Spin_unlock(&lock_p->mutex);
  });
  // acquire: pairs with the release above, once the holder has it
  while (!taken.load(std::memory_order_acquire)) std::this_thread::yield();
  return holder;
}

TEST(LibraryCore, FoundHeldMeansAFailedTryOrAFailedTestOfTheSameLockJustBefore) {
  struct {
    const char* what;
    bool held_elsewhere;     // another thread holds it 20 ms as this one asks
    int test_first;          // 0: none; 1: a failed test of this lock; 2: of another lock
    uint64_t want_found_held;
    uint64_t want_failed_tests;
    int want_tries;          // of the lock, the program's own included
  } const cases[] = {
      {"free", false, 0, 0, 0, 1},
      {"held by another thread", true, 0, 1, 0, 1},
      {"after a failed test of the same lock", true, 1, 1, 1, 1},
      {"after a failed test of another lock", false, 2, 0, 0, 1},
  };
  // each case its own locks: a lock at the address of an earlier one would be the same guard
  std::vector<lock_s> locks(2 * std::size(cases));
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    lock_s& lock = locks[2 * static_cast<size_t>(&test_case - cases)];
    lock_s& other = locks[2 * static_cast<size_t>(&test_case - cases) + 1];
    std::thread holder;
    if (test_case.held_elsewhere) holder = Hold_elsewhere(&lock, 20);
    if (test_case.test_first == 2) {
      std::atomic<bool> tested{false};
      std::thread other_holder = Hold_elsewhere(&other, -1, &tested);
      EXPECT_EQ(Test_lock(&other), 0);
      // relaxed: polled by the holder
      tested.store(true, std::memory_order_relaxed);
      other_holder.join();
    }
    if (test_case.test_first == 1) {
      EXPECT_EQ(Test_lock(&lock), 0);
    }
    Set(&lock);
    Unset(&lock);
    if (holder.joinable()) holder.join();
    counts_s counts = Counts_of(Key(&lock));
    EXPECT_EQ(counts.acquisitions, 1u);
    EXPECT_EQ(counts.found_held, test_case.want_found_held);
    EXPECT_EQ(counts.failed_tests, test_case.want_failed_tests);
    EXPECT_EQ(counts.waits_in_buckets, 1u);
    EXPECT_EQ(lock.tries.load(std::memory_order_relaxed), test_case.want_tries);  // a failed test is not tried again
    if (test_case.held_elsewhere) {
      EXPECT_GE(counts.wait_max, 20 * TICKS_PER_MS);  // kept 20 ms once the set waited
    } else {
      EXPECT_EQ(counts.wait_max, 0u);  // a try that succeeds waits for nothing
    }
  }
}

TEST(LibraryCore, ACriticalSectionIsFoundHeldWhenItsHolderGaveItBackAfterTheThreadAsked) {
  static std::mutex section;
  static std::atomic<bool> waiting{false};  // the second thread has gone to wait for it
  static char name;                        // the section's name variable
  auto key = reinterpret_cast<uintptr_t>(&name);
  auto enter = [key] {
    Critical_enter(key, key, Site(1), [] {
      // relaxed: a flag the holder polls
      waiting.store(true, std::memory_order_relaxed);
      section.lock();
    });
  };
  auto exit = [key] { Critical_exit(key, [] { section.unlock(); }); };
  std::atomic<bool> inside{false};
  std::thread holder([&] {
    enter();
    // relaxed: the holder's own arrival set it; the next is the other thread's
    waiting.store(false, std::memory_order_relaxed);
    // release: pairs with the acquire below
    inside.store(true, std::memory_order_release);
    // relaxed: polled until the other thread waits, then 20 ms more
    while (!waiting.load(std::memory_order_relaxed)) std::this_thread::yield();
    Sleep_ms(20);
    exit();
  });
  // acquire: pairs with the release above
  while (!inside.load(std::memory_order_acquire)) std::this_thread::yield();
  enter();  // the holder has it
  Sleep_ms(5);  // a hold as long as the holder's own telling takes, and more
  exit();
  holder.join();
  enter();  // nobody in it
  exit();
  counts_s counts = Counts_of(key);
  EXPECT_EQ(counts.acquisitions, 3u);
  EXPECT_EQ(counts.found_held, 1u);
  EXPECT_GE(counts.wait_max, 20 * TICKS_PER_MS);
  EXPECT_GE(counts.hold_max, 20 * TICKS_PER_MS);
}

// LLVM's runtime enters a GCC-built program's critical section through its
// own __kmpc_critical, which the library stands in for too: the wrapper the
// program called measures it, once, and the one the runtime called passes it on.
TEST(LibraryCore, ACriticalSectionTheRuntimeEntersThroughAnotherWrapperIsCountedOnce) {
  constexpr uint64_t ROUNDS = HELD_CAP + 4;  // more than a held list holds, were any left behind
  static std::mutex section;
  static char program_name;  // the name variable the program passed
  static char runtime_name;  // the runtime's own, for the same section
  auto outer = reinterpret_cast<uintptr_t>(&program_name);
  auto inner = reinterpret_cast<uintptr_t>(&runtime_name);
  uint64_t deep = Header_count(&header_s::deep_acquisitions);
  uint64_t unmatched = Header_count(&header_s::unmatched_releases);
  std::thread thread([&] {
    for (uint64_t round = 0; round < ROUNDS; ++round) {
      Critical_enter(outer, outer, Site(6), [inner] {
        Critical_enter(inner, inner, Site(7), [] { section.lock(); });
      });
      Critical_exit(outer, [inner] { Critical_exit(inner, [] { section.unlock(); }); });
    }
    EXPECT_EQ(Me()->held_count, 0u);
    EXPECT_EQ(Me()->record_p->acquisitions, ROUNDS);
    EXPECT_EQ(Me()->record_p->releases, ROUNDS);
  });
  thread.join();
  EXPECT_EQ(Counts_of(outer).acquisitions, ROUNDS);
  EXPECT_EQ(Counts_of(outer, reinterpret_cast<uintptr_t>(Site(6))).acquisitions, ROUNDS);
  EXPECT_EQ(Counts_of(inner).acquisitions, 0u);
  EXPECT_EQ(Header_count(&header_s::deep_acquisitions), deep);
  EXPECT_EQ(Header_count(&header_s::unmatched_releases), unmatched);
}

// A stand-in nest lock: the runtime's count of its owner's acquisitions.
struct nest_lock_s {
  std::recursive_mutex mutex;
  int depth = 0;
};

int Nest_try(nest_lock_s* lock_p) { return lock_p->mutex.try_lock() ? ++lock_p->depth : 0; }

void Nest_set(nest_lock_s* lock_p, const void* site) {
  Lock_set(
      GUARD_NEST_LOCK, lock_p, site,
      [&] {
        lock_p->mutex.lock();
        ++lock_p->depth;
      },
      [&] { return Nest_try(lock_p); });
}

int Nest_test(nest_lock_s* lock_p, const void* site) {
  return Lock_test(GUARD_NEST_LOCK, lock_p, site, [&] { return Nest_try(lock_p); });
}

void Nest_unset(nest_lock_s* lock_p) {
  Lock_unset(lock_p, [&] {
    --lock_p->depth;
    lock_p->mutex.unlock();
  });
}

TEST(LibraryCore, ANestLockTakenAgainIsAReentryAndItsHoldRunsToTheLastRelease) {
  nest_lock_s lock;
  auto set = [&] { Nest_set(&lock, Site(2)); };
  auto unset = [&] { Nest_unset(&lock); };
  set();
  set();
  EXPECT_EQ(Nest_test(&lock, Site(3)), 3);
  unset();
  unset();
  Sleep_ms(20);
  counts_s before = Counts_of(Key(&lock));
  EXPECT_EQ(before.acquisitions, 0u);  // still held: nothing counted yet
  unset();
  counts_s counts = Counts_of(Key(&lock));
  EXPECT_EQ(counts.acquisitions, 1u);
  EXPECT_EQ(counts.reentries, 2u);
  EXPECT_GE(counts.hold_max, 20 * TICKS_PER_MS);
  EXPECT_EQ(lock.depth, 0);
}

TEST(LibraryCore, GuardsHeldBeyondTheCapAreCountedApartAndTheirReleasesAreNoSurprise) {
  constexpr uint32_t LOCKS = HELD_CAP + 4;
  std::vector<lock_s> locks(LOCKS);
  uint64_t deep = Header_count(&header_s::deep_acquisitions);
  uint64_t unmatched = Header_count(&header_s::unmatched_releases);
  for (lock_s& lock : locks) Set(&lock);
  for (auto lock_p = locks.rbegin(); lock_p != locks.rend(); ++lock_p) Unset(&*lock_p);
  EXPECT_EQ(Header_count(&header_s::deep_acquisitions) - deep, LOCKS - HELD_CAP);
  EXPECT_EQ(Header_count(&header_s::unmatched_releases), unmatched);
  for (uint32_t at = 0; at < LOCKS; ++at)
    EXPECT_EQ(Counts_of(Key(&locks[at])).acquisitions, at < HELD_CAP ? 1u : 0u) << at;

  // a nest lock taken again beyond the cap is a reentry, not another acquisition
  std::vector<lock_s> holding(HELD_CAP);
  for (lock_s& lock : holding) Set(&lock);
  nest_lock_s nest;
  deep = Header_count(&header_s::deep_acquisitions);
  uint64_t reentries = Me()->record_p->reentries;
  Nest_set(&nest, Site(12));
  Nest_set(&nest, Site(12));
  EXPECT_EQ(Nest_test(&nest, Site(13)), 3);
  for (int depth = 3; depth > 0; --depth) Nest_unset(&nest);
  for (uint32_t at = HELD_CAP; at-- > 0;) Unset(&holding[at]);
  EXPECT_EQ(nest.depth, 0);
  EXPECT_EQ(Header_count(&header_s::deep_acquisitions) - deep, 1u);
  EXPECT_EQ(Me()->record_p->reentries - reentries, 2u);
  EXPECT_EQ(Header_count(&header_s::unmatched_releases), unmatched);

  // and a release of a guard this thread was never seen to take is one
  lock_s stray;
  Lock_unset(&stray, [] {});
  EXPECT_EQ(Header_count(&header_s::unmatched_releases), unmatched + 1);
}

// Between having a guard and beginning to give it back nothing shared is
// written, since that stretches every waiter's wait: an acquisition that
// will not be measured (beyond the held cap, here) is counted before it is made.
TEST(LibraryCore, AnAcquisitionNotMeasuredIsCountedBeforeItsGuardIsHad) {
  static std::mutex section;
  static char name;
  auto key = reinterpret_cast<uintptr_t>(&name);
  std::thread([&] {
    std::vector<lock_s> locks(HELD_CAP + 1);
    for (uint32_t at = 0; at < HELD_CAP; ++at) Set(&locks[at]);
    lock_s& deep = locks[HELD_CAP];
    struct {
      uint64_t before, had, releasing;
    } lock_case{}, critical_case{};
    lock_case.before = Header_count(&header_s::deep_acquisitions);
    Lock_set(
        GUARD_LOCK, &deep, Site(9),
        [&] {
          Spin_lock(&deep.mutex);
          lock_case.had = Header_count(&header_s::deep_acquisitions);
        },
        [&] { return Spin_try(&deep.mutex) ? 1 : 0; });
    Lock_unset(&deep, [&] {
      lock_case.releasing = Header_count(&header_s::deep_acquisitions);
      Spin_unlock(&deep.mutex);
    });
    critical_case.before = Header_count(&header_s::deep_acquisitions);
    Critical_enter(key, key, Site(9), [&] {
      section.lock();
      critical_case.had = Header_count(&header_s::deep_acquisitions);
    });
    Critical_exit(key, [&] {
      critical_case.releasing = Header_count(&header_s::deep_acquisitions);
      section.unlock();
    });
    for (uint32_t at = HELD_CAP; at-- > 0;) Unset(&locks[at]);
    for (const auto* case_p : {&lock_case, &critical_case}) {
      SCOPED_TRACE(case_p == &lock_case ? "a lock" : "a critical section");
      EXPECT_EQ(case_p->had, case_p->before + 1);
      EXPECT_EQ(case_p->releasing, case_p->had);
    }
    EXPECT_EQ(Me()->held_count, 0u);
  }).join();
}

// More locks than a thread keeps at hand, at one site, each made again by
// the same thread between rounds: every pair ends up with one slot at most,
// and the counts, walked as the launcher walks them, add up.
TEST(LibraryCore, AThreadKeepsOneSlotAPairThoughItsCacheThrashesAndItsLocksAreMadeAgain) {
  constexpr uint32_t LOCKS = CACHE_ENTRIES + 8;
  constexpr uint32_t ROUNDS = 3;
  constexpr uint32_t TAKEN = SLOT_AFTER + 2;  // a lock's acquisitions in a row, each round
  std::vector<lock_s> locks(LOCKS);
  std::thread worker([&] {
    uint32_t site = Site_of(reinterpret_cast<uintptr_t>(Site(4)));
    for (uint32_t round = 0; round < ROUNDS; ++round) {
      for (lock_s& lock : locks) Guard_initialised(GUARD_LOCK, Key(&lock), site, 7, 0);
      for (lock_s& lock : locks)
        for (uint32_t time = 0; time < TAKEN; ++time) {
          Set(&lock, Site(5));
          Unset(&lock);
        }
      for (lock_s& lock : locks) Guard_destroyed(Key(&lock));
    }
    thread_s* thread_p = Me()->record_p;
    EXPECT_LE(thread_p->slots, LOCKS);
    view_s view = View();
    std::set<uint32_t> pairs;
    uint64_t slot_at = thread_p->first_slot;
    for (uint64_t walked = 0; walked < thread_p->slots; ++walked) {
      const slot_s* slot_p = At<slot_s>(&view, slot_at);
      EXPECT_TRUE(pairs.insert(slot_p->pair).second) << "a second slot for pair " << slot_p->pair;
      slot_at = slot_p->next;
    }
    EXPECT_EQ(slot_at, 0u);  // `slots` says how many there are: the list ends there
    for (lock_s& lock : locks) EXPECT_EQ(Guards_at(&view, Key(&lock)), 1u);
    Unview(&view);
  });
  worker.join();
  for (lock_s& lock : locks) {
    counts_s counts = Counts_of(Key(&lock));
    EXPECT_EQ(counts.acquisitions, ROUNDS * TAKEN);
    EXPECT_EQ(counts.waits_in_buckets, ROUNDS * TAKEN);
  }
}

TEST(LibraryCore, ThreadsSharingLocksAndSitesAddUpExactly) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 20000;
  constexpr int LOCKS = 3;
  std::vector<lock_s> locks(LOCKS);
  auto site_of = [](int round) { return Site(10 + round % 2); };
  std::vector<std::thread> threads;
  std::vector<std::pair<uint64_t, uint64_t>> taken(THREADS);  // acquisitions, releases
  for (int thread = 0; thread < THREADS; ++thread)
    threads.emplace_back([&, thread] {
      for (int round = 0; round < ROUNDS; ++round) {
        lock_s* lock_p = &locks[(round + thread) % LOCKS];
        Set(lock_p, site_of(round));
        Unset(lock_p);
      }
      taken[thread] = {Me()->record_p->acquisitions, Me()->record_p->releases};
    });
  for (std::thread& thread : threads) thread.join();
  // the whole set of expected counts, from the rounds alone
  std::map<std::pair<int, int>, uint64_t> expected;
  for (int thread = 0; thread < THREADS; ++thread)
    for (int round = 0; round < ROUNDS; ++round) ++expected[{(round + thread) % LOCKS, round % 2}];
  for (const auto& [lock_and_site, count] : expected) {
    SCOPED_TRACE("lock " + std::to_string(lock_and_site.first) + ", site " +
                 std::to_string(lock_and_site.second));
    counts_s counts = Counts_of(Key(&locks[lock_and_site.first]),
                                reinterpret_cast<uintptr_t>(Site(10 + lock_and_site.second)));
    EXPECT_EQ(counts.acquisitions, count);
    EXPECT_LE(counts.found_held, count);
  }
  for (lock_s& lock : locks) {
    counts_s counts = Counts_of(Key(&lock));
    EXPECT_EQ(counts.waits_in_buckets, counts.acquisitions);
  }
  for (const auto& [acquisitions, releases] : taken) {
    EXPECT_EQ(acquisitions, uint64_t{ROUNDS});
    EXPECT_EQ(releases, uint64_t{ROUNDS});
  }
}

TEST(LibraryCore, AHeldListGoesWithItsTaskToTheThreadThatResumesIt) {
  lock_s lock;
  void* task_data = nullptr;  // what the runtime keeps for the task
  uint64_t unmatched = Header_count(&header_s::unmatched_releases);
  thread_s* first_p = nullptr;
  thread_s* second_p = nullptr;
  std::thread first([&] {
    Set(&lock);
    Task_switched(Me(), &task_data, false, nullptr);  // switched out, holding it
    EXPECT_EQ(Me()->held_count, 0u);
    first_p = Me()->record_p;
  });
  first.join();
  ASSERT_NE(task_data, nullptr);
  std::thread second([&] {
    Task_switched(Me(), nullptr, false, &task_data);  // resumed here
    Sleep_ms(20);
    Unset(&lock);
    second_p = Me()->record_p;
  });
  second.join();
  EXPECT_EQ(task_data, nullptr);
  counts_s counts = Counts_of(Key(&lock));
  EXPECT_EQ(counts.acquisitions, 1u);
  EXPECT_GE(counts.hold_max, 20 * TICKS_PER_MS);
  EXPECT_EQ(Header_count(&header_s::unmatched_releases), unmatched);
  EXPECT_EQ(first_p->acquisitions, 1u);
  EXPECT_EQ(first_p->releases, 0u);
  EXPECT_EQ(second_p->releases, 1u);
}

// A thread's region time runs to its part's end, and on to the release of
// a guard it held after that (a task in the end barrier), which is after_total;
// its waits and holds stay inside it.
TEST(LibraryCore, AGuardHeldAfterThePartEndedExtendsTheRegionAndStaysInside) {
  struct {
    const char* what;
    bool workshare;  // libomp: a worksharing barrier, after which the part goes on
  } const cases[] = {{"a task in the end barrier", false},
                     {"work after a worksharing construct's barrier", true}};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    static lock_s locks[std::size(cases)];
    lock_s& lock = locks[&test_case - cases];
    std::thread thread([&] {
      thread_state_s* me = Me();
      Part_began(me, 0);
      Set(&lock);
      Sleep_ms(5);
      Unset(&lock);
      if (test_case.workshare) {
        Implicit_barrier(me, true);
        Implicit_barrier(me, false);
      } else {
        Part_ended(me);  // libgomp: the outlined function returned
      }
      Set(&lock);
      Sleep_ms(20);
      Unset(&lock);
      if (test_case.workshare)
        Implicit_task_ended(me);
      else
        Region_over(me);
      const thread_s* thread_p = me->record_p;
      EXPECT_EQ(thread_p->in_region, 0u);
      if (test_case.workshare) {
        EXPECT_EQ(thread_p->after_total, 0u);
      } else {
        EXPECT_GE(thread_p->after_total, 20 * TICKS_PER_MS);
      }
      EXPECT_GE(thread_p->hold_total, 25 * TICKS_PER_MS);
      EXPECT_LE(thread_p->hold_total + thread_p->wait_total, thread_p->region_total);
      EXPECT_LE(thread_p->after_total, thread_p->region_total);
    });
    thread.join();
  }
}

// Acquisitions at chosen moments, by three threads: each keeps only the
// candidates that may still hold the run's middle, at most TRACE_EVENTS
// events a window, TRACE_TOTAL over all threads, and says where it was cut.
TEST(LibraryCore, TheTraceKeepsTheCandidatesThatMayHoldTheMiddleWithinItsBounds) {
  lock_s lock;
  Set(&lock);
  Unset(&lock);  // a guard and pair to name
  view_s view = View();
  guard_s* guard_p = Guard_for_use(GUARD_LOCK, Key(&lock), 0);
  pair_s* pair_p = Pair_of(guard_p, Site_of(reinterpret_cast<uintptr_t>(Site(0))));
  Unview(&view);
  ASSERT_NE(pair_p, nullptr);
  // far past every real acquisition of the other cases, whose windows are early ones
  constexpr uint64_t FIRST_MS = 100000;
  constexpr int ACQUISITIONS = 40;  // a thread's, each 1 ms, from FIRST_MS on
  int window = Window_of(FIRST_MS * TICKS_PER_MS, TICKS_PER_MS);
  ASSERT_EQ(window, Window_of((FIRST_MS + ACQUISITIONS) * TICKS_PER_MS, TICKS_PER_MS));
  std::vector<thread_s*> records;
  std::mutex records_mutex;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 3; ++thread)
    threads.emplace_back([&] {
      thread_state_s* me = Me();
      // an early acquisition, in a candidate that the later ones show cannot be the middle
      held_s early{Key(&lock), guard_p, pair_p, nullptr, header_p->start_ticks + TICKS_PER_MS,
                   header_p->start_ticks + TICKS_PER_MS, 0, 1, 0, 0, 0, CACHE_ENTRIES};
      Trace_keep(me, &early, early.acquired + 1);
      for (int at = 0; at < ACQUISITIONS; ++at) {
        uint64_t began = header_p->start_ticks + (FIRST_MS + at) * TICKS_PER_MS;
        held_s held{Key(&lock), guard_p, pair_p, nullptr, began, began, 0, 1, 0, 0, 0,
                    CACHE_ENTRIES};
        Trace_keep(me, &held, began + TICKS_PER_MS / 2);
      }
      std::lock_guard<std::mutex> hold(records_mutex);  // the list of records
      records.push_back(me->record_p);
    });
  for (std::thread& thread : threads) thread.join();
  view = View();
  uint64_t kept = 0;
  uint64_t cut_by_total = 0;
  for (const thread_s* thread_p : records) {
    int windows = 0;
    for (const thread_window_s& kept_window : thread_p->windows) {
      if (kept_window.window < 0) continue;
      ++windows;
      EXPECT_EQ(kept_window.window, window);
      EXPECT_LE(kept_window.events_kept, TRACE_EVENTS);
      EXPECT_EQ(kept_window.events_kept + kept_window.events_cut, 3u * ACQUISITIONS);
      uint64_t in_chunks = 0;
      for (uint64_t at = kept_window.first_chunk; at != 0; at = At<trace_chunk_s>(&view, at)->next) {
        const trace_chunk_s* chunk_p = At<trace_chunk_s>(&view, at);
        EXPECT_LE(chunk_p->used, chunk_p->capacity);
        for (uint32_t one = 0; one < chunk_p->used; ++one)
          EXPECT_EQ(Window_of(Chunk_acquisitions(chunk_p)[one].began - header_p->start_ticks,
                              TICKS_PER_MS),
                    window);
        in_chunks += 3 * chunk_p->used;
      }
      EXPECT_EQ(in_chunks, kept_window.events_kept);
      kept += kept_window.events_kept;
      if (kept_window.events_kept < TRACE_EVENTS) {
        cut_by_total += 1;
      } else {
        EXPECT_NE(kept_window.full_ticks, 0u);
      }
    }
    EXPECT_EQ(windows, 1);  // the early candidate was dropped
  }
  EXPECT_EQ(kept, TRACE_TOTAL);
  // relaxed: read once every writer has ended
  EXPECT_EQ(header_p->window_events[window].load(std::memory_order_relaxed), TRACE_TOTAL);
  EXPECT_GT(cut_by_total, 0u);
  EXPECT_NE(header_p->window_full_ticks[window].load(std::memory_order_relaxed), 0u);
  Unview(&view);
}

// The trace of a thread's acquisitions, by candidate window: (began, released) of each.
std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> Kept_by_window(const thread_s* thread_p) {
  view_s view = View();
  std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> kept;
  for (const thread_window_s& window : thread_p->windows) {
    if (window.window < 0) continue;
    auto& acquisitions = kept[window.window];
    for (uint64_t at = window.first_chunk; at != 0; at = At<trace_chunk_s>(&view, at)->next) {
      const trace_chunk_s* chunk_p = At<trace_chunk_s>(&view, at);
      for (uint32_t one = 0; one < chunk_p->used; ++one)
        acquisitions.emplace_back(Chunk_acquisitions(chunk_p)[one].began,
                                  Chunk_acquisitions(chunk_p)[one].released);
    }
  }
  Unview(&view);
  return kept;
}

// An acquisition is in every candidate window it overlaps that may still
// hold the middle, one held across a whole candidate too; where a bound
// refuses one that began before the window, the window is whole up to its
// own start, not to before it; a thread's bound keeps room for the guards it
// still holds, which may have begun before. (Far later candidates than the
// cases above use.)
TEST(LibraryCore, TheTraceKeepsAnAcquisitionInEveryCandidateItOverlaps) {
  lock_s lock;
  Set(&lock, Site(8));
  Unset(&lock);  // a guard and pair to name
  guard_s* guard_p = Guard_for_use(GUARD_LOCK, Key(&lock), 0);
  pair_s* pair_p = Pair_of(guard_p, Site_of(reinterpret_cast<uintptr_t>(Site(8))));
  ASSERT_NE(pair_p, nullptr);
  auto at = [](int window, uint64_t ms) {
    return header_p->start_ticks + Window_start(window, TICKS_PER_MS) + ms * TICKS_PER_MS;
  };
  auto keep = [&](thread_state_s* me, uint64_t began, uint64_t released) {
    held_s held{Key(&lock), guard_p, pair_p, nullptr, began, began, 0, 1, 0, 0, 0, CACHE_ENTRIES};
    Trace_keep(me, &held, released);
  };
  constexpr int SPANNED = 50;  // an acquisition from it to two candidates on
  constexpr int FULL = 56;     // a thread keeps its bound of acquisitions in it
  constexpr int NESTED = 58;   // and one that holds a guard from before it throughout
  std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> spanning;
  std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> full;
  std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> nested;
  uint64_t full_ticks = 0;
  uint64_t nested_full_ticks = 0;
  std::thread([&] {
    keep(Me(), at(SPANNED, 1), at(SPANNED + 2, 1));
    spanning = Kept_by_window(Me()->record_p);
  }).join();
  std::thread([&] {
    for (uint64_t ms = 0; ms < TRACE_EVENTS / 3; ++ms) keep(Me(), at(FULL, ms), at(FULL, ms) + 1);
    keep(Me(), at(FULL - 1, 1), at(FULL, 20));  // refused in FULL, by the thread's own bound
    full = Kept_by_window(Me()->record_p);
    for (const thread_window_s& window : Me()->record_p->windows)
      if (window.window == FULL) full_ticks = window.full_ticks;
  }).join();
  // the bound leaves room for the guard still held, whose release comes last
  std::thread([&] {
    Me()->held_count = 2;  // the inner acquisition, and the outer one from before the window
    for (uint64_t ms = 0; ms < TRACE_EVENTS / 3; ++ms)
      keep(Me(), at(NESTED, ms), at(NESTED, ms) + 1);
    Me()->held_count = 1;
    keep(Me(), at(NESTED - 1, 1), at(NESTED, 20));
    Me()->held_count = 0;
    nested = Kept_by_window(Me()->record_p);
    for (const thread_window_s& window : Me()->record_p->windows)
      if (window.window == NESTED) nested_full_ticks = window.full_ticks;
  }).join();
  std::vector<std::pair<uint64_t, uint64_t>> nested_kept;
  for (uint64_t ms = 0; ms + 1 < TRACE_EVENTS / 3; ++ms)
    nested_kept.emplace_back(at(NESTED, ms), at(NESTED, ms) + 1);
  nested_kept.emplace_back(at(NESTED - 1, 1), at(NESTED, 20));
  EXPECT_EQ(nested[NESTED], nested_kept);
  EXPECT_EQ(nested_full_ticks, at(NESTED, TRACE_EVENTS / 3 - 1)) << "cut where the first was refused";
  std::pair<uint64_t, uint64_t> across{at(SPANNED, 1), at(SPANNED + 2, 1)};
  EXPECT_EQ(spanning, (std::map<int, std::vector<std::pair<uint64_t, uint64_t>>>{
                          {SPANNED, {across}}, {SPANNED + 1, {across}}, {SPANNED + 2, {across}}}));
  ASSERT_EQ(full.count(FULL - 1), 1u);
  EXPECT_EQ(full[FULL - 1],
            (std::vector<std::pair<uint64_t, uint64_t>>{{at(FULL - 1, 1), at(FULL, 20)}}));
  EXPECT_EQ(full[FULL].size(), TRACE_EVENTS / 3);
  EXPECT_EQ(full_ticks, at(FULL, 0));
}

// Cases that need a process of their own: this program, started afresh on a
// profile of its own, runs `--core-alone NAME` in place of the tests, and
// prints what it saw as lines NAME=VALUE.
std::map<std::string, long> Alone(const char* name) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    unsetenv(FD_VARIABLE);
    unsetenv(PID_VARIABLE);
    execl("/proc/self/exe", "library_core_test", "--core-alone", name, nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string output;
  char buffer[256];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "\n" << output;
  std::map<std::string, long> values;
  for (size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = output.substr(at, end - at);
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = std::atol(&line[equals + 1]);
  }
  return values;
}

// The bytes this process has mapped, read without allocating.
rlim_t Mapped_bytes() {
  char text[128] = {};
  int fd = open("/proc/self/statm", O_RDONLY);
  ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  return got > 0 ? static_cast<rlim_t>(std::atol(text)) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE))
                 : RLIM_INFINITY;
}

// Guards made while no more memory can be mapped: the guard table's growth
// fails (mmap), and the program's errno must come back as it was.
int Errno_across_a_failed_table_growth() {
  constexpr int GUARDS = 200;  // well past the first table's half, within the profile's first piece
  static char locks[GUARDS];   // addresses no other case uses
  int clobbered_at = 0;
  int clobbered_errno = 0;
  std::thread([&] {  // its stack mapped before the limit
    Guard_initialised(GUARD_LOCK, Key(&locks[0]), NO_INDEX, 0, 0);  // the first table made
    rlimit old_limit{};
    getrlimit(RLIMIT_AS, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = Mapped_bytes();
    if (setrlimit(RLIMIT_AS, &limit) != 0) return;
    for (int at = 1; at < GUARDS; ++at) {
      errno = EDOM;
      Guard_initialised(GUARD_LOCK, Key(&locks[at]), NO_INDEX, 0, 0);
      if (errno != EDOM && clobbered_at == 0) {
        clobbered_at = at;
        clobbered_errno = errno;
      }
    }
    setrlimit(RLIMIT_AS, &old_limit);
  }).join();
  // a guard whose table entry could not be made is made again at its first use
  for (char& lock : locks) Guard_for_use(GUARD_LOCK, Key(&lock), 0);
  view_s view = View();
  int unfound = 0;
  for (char& lock : locks) unfound += Guards_at(&view, Key(&lock)) > 1;
  Unview(&view);
  std::printf("clobbered_at=%d\nerrno=%d\nunfound=%d\n", clobbered_at, clobbered_errno, unfound);
  return 0;
}

TEST(UnderAnAddressLimit, TheProgramsErrnoSurvivesAFailedGrowthOfAnAddressTable) {
  std::map<std::string, long> values = Alone("errno");
  EXPECT_GT(values["unfound"], 0) << "no table failed to grow: the case shows nothing";
  EXPECT_EQ(values["clobbered_at"], 0) << "errno " << values["errno"] << " after guard "
                                       << values["clobbered_at"];
}

}  // namespace

// The library attaches as this process starts, to the profile that the
// environment names: the process makes one and starts again with it.
int main(int argc, char** argv) {
  if (std::getenv(FD_VARIABLE) == nullptr) {
    int fd = memfd_create("library_core_test", 0);
    if (fd < 0 || ftruncate(fd, HEADER_BYTES) != 0) return 125;
    auto* header = static_cast<header_s*>(
        mmap(nullptr, HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (header == MAP_FAILED) return 125;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    header->magic = MAGIC;
    header->clock = CLOCK_NANOSECONDS;
    header->ticks_per_ms = TICKS_PER_MS;
    header->start_ticks = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                          static_cast<uint64_t>(now.tv_nsec);
    header->trace_events = TRACE_EVENTS;
    header->trace_total = TRACE_TOTAL;
    header->trace_from = UINT64_MAX;
    setenv(FD_VARIABLE, std::to_string(fd).c_str(), 1);
    setenv(PID_VARIABLE, std::to_string(getpid()).c_str(), 1);
    execv("/proc/self/exe", argv);
    return 127;
  }
  if (postprof::header_p == nullptr) return 125;  // the library did not attach
  if (argc == 3 && std::strcmp(argv[1], "--core-alone") == 0)
    return std::strcmp(argv[2], "errno") == 0   ? Errno_across_a_failed_table_growth()
                                                : 125;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
