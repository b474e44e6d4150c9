// The records that the preload library keeps and the launcher reads: one
// memory file, shared between the two processes, that the library fills
// while the program runs and the launcher walks once the program has ended,
// however it ended. Records name each other by their offset in the file,
// never by a pointer, since the two processes map it at different places.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace postprof {

// The launcher's handles for the library, in the program's environment: the
// memory file's descriptor, and the pid that may attach (exec keeps the pid,
// so the program started through taskset or nice attaches too, while its
// own children pass through).
inline constexpr const char* FD_VARIABLE = "POSTPROF_FD";
inline constexpr const char* PID_VARIABLE = "POSTPROF_PID";

inline constexpr uint64_t MAGIC = 0x31666f7270747370;  // "pstprof1"
inline constexpr size_t LINE = 64;
// The launcher sizes the file for the header; the library grows it.
inline constexpr size_t HEADER_BYTES = 4096;

// Where timestamps come from; the launcher turns either into nanoseconds.
enum clock_e : uint32_t {
  CLOCK_CYCLES = 1,      // the processor's constant cycle counter
  CLOCK_NANOSECONDS = 2  // CLOCK_MONOTONIC
};

// How the library measured, decided once in its constructor.
enum front_e : uint32_t {
  FRONT_NONE = 0,     // neither OpenMP runtime in the process
  FRONT_LIBGOMP = 1,  // GNU's runtime: its entry points wrapped
  FRONT_OMPT = 2      // LLVM's runtime: the OpenMP tools interface
};

enum guard_kind_e : uint32_t { GUARD_LOCK = 1, GUARD_CRITICAL = 2 };

enum event_e : uint32_t { EVENT_WAIT = 0, EVENT_ACQUIRED = 1, EVENT_RELEASED = 2 };

// Wait times in log buckets: four to each power of two (a bucket is at most
// a quarter of its value wide), exact below 4, up to 2^48 ticks; anything
// longer shares the last bucket, and the exact maximum is kept beside.
inline constexpr int SUB_BITS = 2;
inline constexpr int TOP_POWER = 48;
inline constexpr int BUCKETS = TOP_POWER << SUB_BITS;

inline int Bucket_of(uint64_t ticks) {
  if (ticks < (1u << SUB_BITS)) return static_cast<int>(ticks);
  int power = 63 - __builtin_clzll(ticks);
  if (power >= TOP_POWER) return BUCKETS - 1;
  int sub = static_cast<int>(ticks >> (power - SUB_BITS)) & ((1 << SUB_BITS) - 1);
  return ((power - SUB_BITS + 1) << SUB_BITS) + sub;
}

// The smallest value in a bucket; a bucket ends where the next one starts.
inline uint64_t Bucket_low(int bucket) {
  if (bucket < (1 << SUB_BITS)) return static_cast<uint64_t>(bucket);
  int power = (bucket >> SUB_BITS) + SUB_BITS - 1;
  uint64_t sub = static_cast<uint64_t>(bucket & ((1 << SUB_BITS) - 1));
  return ((uint64_t{1} << SUB_BITS) + sub) << (power - SUB_BITS);
}

// The value at a fraction of the way up some counts of buckets: the middle
// of the bucket it falls in, never above the maximum seen; 0 when there are none.
inline uint64_t Bucket_quantile(const uint64_t* counts, size_t buckets, uint64_t maximum,
                                double fraction) {
  uint64_t total = 0;
  for (size_t bucket = 0; bucket < buckets; ++bucket) total += counts[bucket];
  if (total == 0) return 0;
  // the rank sought, from 1
  auto rank = static_cast<uint64_t>(fraction * static_cast<double>(total));
  if (static_cast<double>(rank) < fraction * static_cast<double>(total)) ++rank;
  if (rank < 1) rank = 1;
  uint64_t below = 0;
  for (size_t bucket = 0; bucket < buckets; ++bucket) {
    below += counts[bucket];
    if (below < rank) continue;
    uint64_t low = Bucket_low(static_cast<int>(bucket));
    uint64_t high = static_cast<int>(bucket) + 1 < BUCKETS
                        ? Bucket_low(static_cast<int>(bucket) + 1)
                        : maximum + 1;
    uint64_t middle = low + (high - 1 - low) / 2;
    return middle < maximum ? middle : maximum;
  }
  return maximum;
}

// The file's first record, at offset 0.
struct alignas(LINE) header_s {
  uint64_t magic;
  // written by the launcher before the program starts
  uint32_t clock;         // a clock_e
  uint32_t trace_events;  // each thread's window of trace events; 0: no trace
  // written by the library's constructor
  uint32_t attached;  // 1 once the library has mapped the file
  uint32_t front;     // a front_e
  int32_t pid;
  uint32_t tool_started;  // 1 once LLVM's runtime has started the OMPT front end
  // written under the library's mutex
  uint64_t end;           // bytes of the file in use
  uint64_t first_thread;  // offset of the newest thread record, 0: none
  uint64_t first_guard;   // offset of the newest guard record, 0: none
  uint32_t threads;
  uint32_t guards;
  uint64_t program_path;  // offset of a text_s: the program's /proc/self/exe
  // what the library could not keep, when the file could not grow; added
  // to from any thread
  std::atomic<uint64_t> lost_threads;
  std::atomic<uint64_t> lost_guards;
  std::atomic<uint64_t> lost_acquisitions;   // made on a guard or by a thread without a record
  std::atomic<uint64_t> lost_events;         // trace events that found no room
  std::atomic<uint64_t> unmatched_releases;  // a release with no acquisition seen before it
  // written by the library's constructor: the median of back-to-back clock
  // readings, in ticks, which every wait and hold includes
  uint64_t clock_floor;
  // what the library leaves out by bounds of its own, not for want of room:
  // the bounds, written by its constructor, then counts added to from any thread
  uint32_t guard_cap;                  // guard records it makes at most
  uint32_t held_cap;                   // guards a thread may hold at once and still be measured
  std::atomic<uint64_t> capped_locks;  // locks initialised once the records reached the cap
  std::atomic<uint64_t> capped_acquisitions;  // of guards left without a record by the cap
  std::atomic<uint64_t> deep_acquisitions;    // made while the thread held held_cap guards already
  // the trace's bound over all threads, in events, written by the launcher;
  // then, under the library's mutex, the room taken by chunks so far, and
  // where the bound first left a thread without room: the ticks of the event
  // cut (0: never) and the thread's index
  uint64_t trace_total;
  uint64_t trace_reserved;
  uint64_t trace_full_ticks;
  uint32_t trace_full_thread;
  uint32_t unused_too;
};
static_assert(sizeof(header_s) <= HEADER_BYTES);
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters shared between processes");

// A string, such as the path of the object that holds a critical section:
// its length, then its bytes and a NUL.
struct text_s {
  uint64_t length;
};

inline char* Text_bytes(text_s* text_p) { return reinterpret_cast<char*>(text_p + 1); }
inline const char* Text_bytes(const text_s* text_p) {
  return reinterpret_cast<const char*>(text_p + 1);
}

// One thread of the program. Only that thread writes it (after its
// creation under the library's mutex), and the launcher reads it after the
// program has ended, so its fields need no atomics. It takes whole cache
// lines of its own.
struct alignas(LINE) thread_s {
  uint64_t next;   // offset of the thread record made before this one, 0: none
  uint32_t index;  // order of creation, from 0
  int32_t tid;
  int32_t omp_thread;  // its OpenMP thread number in its latest region, -1: none yet
  uint32_t regions;    // parallel regions it has begun
  uint32_t in_region;  // 1 between its region's begin and end
  uint32_t unused;
  uint64_t region_begin;  // ticks at the begin of the open region
  uint64_t region_mark;   // ticks at the last region-end barrier seen, 0: none
  uint64_t region_total;  // ticks in closed regions
  // inside regions: ticks waiting for a guard, and holding one or more (a
  // wait made while holding counts as waiting)
  uint64_t wait_total;
  uint64_t hold_total;
  uint64_t acquisitions;
  uint64_t releases;
  uint64_t first_slot;  // offset of its newest slot_s, 0: none
  // its trace window: the chunks' list, the events kept and those left out
  uint64_t first_chunk;
  uint64_t events_kept;
  uint64_t events_cut;
};

// The counts of one guard's acquisitions, wherever they are kept: in the
// guard's record, added to by every thread (relaxed atomics), or in a slot
// of one thread's own (plain). The launcher adds them all up.
template <class Count, class Bucket>
struct guard_counts_s {
  Count acquisitions;
  Count found_held;
  Count wait_total;
  Count wait_max;
  Count hold_total;
  Count hold_max;
  Bucket wait_buckets[BUCKETS];
};

// One guard's counts in one thread, which that thread alone writes: kept
// for a guard the thread takes often, so that those acquisitions add to
// cache lines no other thread touches. Its buckets are narrower; one about
// to overflow is moved into the guard's record.
struct alignas(LINE) slot_s {
  uint64_t next;   // offset of the thread's slot made before this one, 0: none
  uint32_t guard;  // the guard's index
  uint32_t unused;
  guard_counts_s<uint64_t, uint32_t> counts;
};

// One lock or critical section, created when the program first initialises
// or uses it. Its identity is written once under the library's mutex; the
// rest is added to by every thread, relaxed, and read by the launcher once
// the program has ended.
struct alignas(LINE) guard_s {
  uint64_t next;          // offset of the guard record made before this one, 0: none
  uint32_t index;         // order of creation, from 0; events and slots name a guard by it
  uint32_t kind;          // a guard_kind_e
  uint64_t address;       // how the runtime names it: the lock; libgomp's critical name variable
  uint64_t name_address;  // a critical section's name variable, 0: none known (libgomp's unnamed)
  uint64_t object_base;   // load address of the object that holds that variable
  uint64_t object_path;   // offset of the object's path, a text_s, 0: the program
  int32_t init_thread;    // a lock's initialising OpenMP thread number, -1: not seen
  std::atomic<uint32_t> destroyed;  // 1 once omp_destroy_lock ended it, 0 again when reused
  // arrivals and departures: an acquisition that arrives while earlier ones
  // have not all gone found the guard held (see the library's core.cpp)
  alignas(LINE) std::atomic<uint64_t> arrivals;
  std::atomic<uint64_t> departures;
  std::atomic<uint64_t> failed_tests;  // omp_test_lock calls that found it held
  // the acquisitions of threads that keep no slot for it
  alignas(LINE) guard_counts_s<std::atomic<uint64_t>, std::atomic<uint64_t>> counts;
};

// One event of a thread's trace, in ticks.
struct trace_event_s {
  uint64_t ticks;
  uint32_t guard;  // the guard's index
  uint32_t event;  // an event_e
};

// A piece of a thread's trace, its events after it; each new one is twice
// the last, up to the window.
struct trace_chunk_s {
  uint64_t next;  // offset of the next chunk of the same thread, 0: none
  uint32_t capacity;
  uint32_t used;
};

inline trace_event_s* Chunk_events(trace_chunk_s* chunk_p) {
  return reinterpret_cast<trace_event_s*>(chunk_p + 1);
}
inline const trace_event_s* Chunk_events(const trace_chunk_s* chunk_p) {
  return reinterpret_cast<const trace_event_s*>(chunk_p + 1);
}

}  // namespace postprof
