// The records that the preload library keeps and the launcher reads: one
// memory file, shared between the two processes, that the library fills
// while the program runs and the launcher walks once the program has ended,
// however it ended. Records name each other by their offset in the file or
// by their index, never by a pointer, since the two processes map it at
// different places.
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

inline constexpr uint64_t MAGIC = 0x32666f7270747370;  // "pstprof2"
inline constexpr size_t LINE = 64;
// The launcher sizes the file for the header; the library grows it.
inline constexpr size_t HEADER_BYTES = 4096;
// An index that names nothing.
inline constexpr uint32_t NO_INDEX = UINT32_MAX;

// Where timestamps come from; the launcher turns either into nanoseconds.
enum clock_e : uint32_t {
  CLOCK_CYCLES = 1,      // the processor's constant cycle counter
  CLOCK_NANOSECONDS = 2  // CLOCK_MONOTONIC
};

// How the library sees regions and threads, decided once the runtime is known.
enum front_e : uint32_t {
  FRONT_NONE = 0,     // no OpenMP runtime seen in the process (yet)
  FRONT_LIBGOMP = 1,  // GNU's runtime: its region entry points wrapped
  FRONT_OMPT = 2      // LLVM's runtime: the OpenMP tools interface
};

enum guard_kind_e : uint32_t { GUARD_LOCK = 1, GUARD_CRITICAL = 2, GUARD_NEST_LOCK = 3 };

// Why the profile stopped growing, once it did.
enum growth_e : uint32_t {
  GROWTH_OK = 0,
  GROWTH_FILE_SIZE_LIMIT = 1,  // RLIMIT_FSIZE (ulimit -f) leaves no room
  GROWTH_NO_MEMORY = 2,        // ftruncate or mmap failed; growth_errno says how
  GROWTH_FILE_REPLACED = 3     // the descriptor no longer names the launcher's file
};

// Wait times in log buckets: four to each power of two (a bucket is at most
// a quarter of its value wide), exact below 4, up to 2^48 ticks; anything
// longer shares the last bucket, and the exact maximum is kept beside.
inline constexpr int SUB_BITS = 2;
inline constexpr int TOP_POWER = 48;
inline constexpr int BUCKETS = TOP_POWER << SUB_BITS;

// The bucket by its power of two and the two bits below it.
constexpr int Bucket_by_power(uint64_t ticks) {
  if (ticks < (1u << SUB_BITS)) return static_cast<int>(ticks);
  int power = 63 - __builtin_clzll(ticks);
  if (power >= TOP_POWER) return BUCKETS - 1;
  int sub = static_cast<int>(ticks >> (power - SUB_BITS)) & ((1 << SUB_BITS) - 1);
  return ((power - SUB_BITS + 1) << SUB_BITS) + sub;
}

// The buckets of the short waits, which most are, looked up in a table made
// at compile time: the power's dependent steps cost a critical section
// timed on libgomp some 2.5 ns, where one load costs about nothing.
inline constexpr uint64_t SMALL_TICKS = 256;
static_assert(BUCKETS <= 256, "a small wait's bucket is kept in a byte");
struct small_buckets_s {
  uint8_t bucket[SMALL_TICKS];
};
constexpr small_buckets_s Small_buckets() {
  small_buckets_s table{};
  for (uint64_t ticks = 0; ticks < SMALL_TICKS; ++ticks)
    table.bucket[ticks] = static_cast<uint8_t>(Bucket_by_power(ticks));
  return table;
}
inline constexpr small_buckets_s SMALL_BUCKETS = Small_buckets();

inline int Bucket_of(uint64_t ticks) {
  if (ticks < SMALL_TICKS) return SMALL_BUCKETS.bucket[ticks];
  return Bucket_by_power(ticks);
}

// The smallest value in a bucket; a bucket ends where the next one starts.
inline uint64_t Bucket_low(int bucket) {
  if (bucket < (1 << SUB_BITS)) return static_cast<uint64_t>(bucket);
  int power = (bucket >> SUB_BITS) + SUB_BITS - 1;
  uint64_t sub = static_cast<uint64_t>(bucket & ((1 << SUB_BITS) - 1));
  return ((uint64_t{1} << SUB_BITS) + sub) << (power - SUB_BITS);
}

// The trace keeps one window of time, the same for every thread. Unless the
// launcher sets one, the window is found among candidates that cut the run
// at geometric points: candidate 0 starts at the run's start, candidate k > 0
// at TRACE_BASE_MS * sqrt(2)^(k - 1) milliseconds, and each ends where the
// next starts. The launcher picks the candidate holding the middle of the
// span the program's regions ran in (of the run, where it had none); a
// thread keeps only the candidates that may still be that one, those from
// the one holding half of the time gone on.
inline constexpr double TRACE_BASE_MS = 1.0;
inline constexpr int TRACE_WINDOWS = 64;  // candidates the header counts for
inline constexpr int THREAD_WINDOWS = 4;  // candidates a thread keeps at once

// Where candidate `window` starts, in ticks after the run's start.
inline uint64_t Window_start(int window, uint64_t ticks_per_ms) {
  if (window <= 0) return 0;
  double base = TRACE_BASE_MS * static_cast<double>(ticks_per_ms);
  return static_cast<uint64_t>(base * __builtin_pow(2.0, 0.5 * (window - 1)));
}

// The candidate that holds a moment `since` ticks after the run's start.
inline int Window_of(uint64_t since, uint64_t ticks_per_ms) {
  double base = TRACE_BASE_MS * static_cast<double>(ticks_per_ms);
  if (ticks_per_ms == 0 || static_cast<double>(since) < base) return 0;
  int window = 1 + static_cast<int>(2 * __builtin_log2(static_cast<double>(since) / base));
  // the rounding of the logarithm, mended against the starts themselves
  while (window > 1 && Window_start(window, ticks_per_ms) > since) --window;
  while (Window_start(window + 1, ticks_per_ms) <= since) ++window;
  return window < TRACE_WINDOWS ? window : TRACE_WINDOWS - 1;
}

// The file's first record, at offset 0.
struct alignas(LINE) header_s {
  uint64_t magic;
  // written by the launcher before the program starts
  uint32_t clock;         // a clock_e
  uint32_t trace_events;  // events a thread keeps in the window (3 an acquisition); 0: no trace
  uint64_t trace_total;   // events all threads keep in the window
  uint64_t start_ticks;   // the clock at the program's start
  uint64_t ticks_per_ms;  // the clock's rate, as the launcher measured it before the start
  uint64_t trace_from;    // ticks after the start where the window begins; UINT64_MAX: the middle
  uint64_t trace_for;     // ticks the window lasts at most; 0: no bound but the events'
  // written by the library as each image of the process attaches (one copy in the process)
  uint32_t attached;      // 1 once the library has mapped the file
  std::atomic<uint32_t> front;  // a front_e; set once, from FRONT_NONE
  int32_t pid;
  // 1 once LLVM's runtime has started the OMPT front end (then, not at attaching)
  uint32_t tool_started;
  uint32_t cpus;          // processors the process may run on, when it attached
  uint32_t fork_wiped;    // 1: a forked child is told apart by a page that fork wipes
  uint64_t clock_floor;   // the median of back-to-back readings, in ticks
  uint32_t guard_cap;     // guard records it makes at most
  uint32_t held_cap;      // guards a thread may hold at once and still be measured
  // written under the library's mutex
  uint64_t end;           // bytes of the file in use
  uint64_t first_thread;  // offsets of the newest record of each list, 0: none
  uint64_t first_guard;
  uint64_t first_site;
  uint64_t first_object;
  uint64_t first_pair;
  uint32_t threads;  // records of each kind made so far
  uint32_t guards;
  uint32_t sites;
  uint32_t objects;
  uint32_t pairs;
  uint32_t growth;         // a growth_e: why the file stopped growing
  int32_t growth_errno;    // the failed call's errno, for GROWTH_NO_MEMORY
  uint32_t unused;
  uint64_t program_path;   // offset of a text_s: the program's /proc/self/exe
  // what the library could not keep, added to from any thread
  std::atomic<uint64_t> lost_threads;        // threads with no record, for want of room
  std::atomic<uint64_t> lost_guards;         // guards with no record, for want of room
  std::atomic<uint64_t> lost_acquisitions;   // made on a guard or by a thread without a record
  std::atomic<uint64_t> lost_events;         // trace events that found no room in the file
  std::atomic<uint64_t> unmatched_releases;  // a release of a guard the task was not seen to take
  std::atomic<uint64_t> capped_locks;        // locks initialised once the guards reached the cap
  std::atomic<uint64_t> capped_acquisitions; // of guards left without a record by the cap
  std::atomic<uint64_t> deep_acquisitions;   // made while the task held held_cap guards already
  // the trace's candidate windows: events kept in each over all threads,
  // and where the total bound cut it (ticks of the first event refused, 0:
  // never) and in which thread
  std::atomic<uint64_t> window_events[TRACE_WINDOWS];
  std::atomic<uint64_t> window_full_ticks[TRACE_WINDOWS];
  std::atomic<uint32_t> window_full_thread[TRACE_WINDOWS];
};
static_assert(sizeof(header_s) <= HEADER_BYTES);
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters shared between processes");

// A string, such as the path of a loaded object: its length, then its bytes and a NUL.
struct text_s {
  uint64_t length;
};

inline char* Text_bytes(text_s* text_p) { return reinterpret_cast<char*>(text_p + 1); }
inline const char* Text_bytes(const text_s* text_p) {
  return reinterpret_cast<const char*>(text_p + 1);
}

// A loaded object (the program, a library, a plugin) that holds a site or a
// critical section's name: where it was loaded, and its path.
struct alignas(LINE) object_s {
  uint64_t next;   // offset of the record made before this one, 0: none
  uint32_t index;  // order of creation, from 0
  uint32_t unused;
  uint64_t base;  // load address
  uint64_t path;  // offset of a text_s; 0: unknown
};

// A place in the program that takes or makes a guard: the return address
// of its call into the runtime (of the runtime's own report where no
// wrapper stood in the way), resolved by the launcher at report time.
struct alignas(LINE) site_s {
  uint64_t next;
  uint32_t index;
  uint32_t object;   // the object holding it, NO_INDEX: none found
  uint64_t address;  // the return address, just after the call
};

// The counts of one guard's acquisitions at one site, wherever they are
// kept: in the pair's record, added to by every thread (relaxed atomics), or
// in a slot of one thread's own (plain). The launcher adds them all up.
template <class Count>
struct site_counts_s {
  Count acquisitions;
  // a try that failed first (locks), or the predecessor's release after this one asked (critical)
  Count found_held;
  Count failed_tests;  // omp_test_lock and omp_test_nest_lock calls that found it held
  Count reentries;     // a nest lock taken again by the task that holds it: no wait, no hold
  Count wait_total;    // ticks
  Count wait_max;
  Count hold_total;
  Count hold_max;
};

// One lock or critical section, created when the program first initialises
// or uses it. Its identity is written once under the library's mutex; the
// moment of the latest release by each measured holder after its release;
// the buckets by every thread, relaxed.
struct alignas(LINE) guard_s {
  uint64_t next;
  uint32_t index;         // events, pairs and slots name a guard by it
  uint32_t kind;          // a guard_kind_e
  uint64_t address;       // how the runtime names it: the lock; a critical section's name variable
  uint64_t name_address;  // a critical section's name variable, 0: none (libgomp's unnamed)
  uint32_t name_object;   // the object holding that variable, NO_INDEX: none found
  int32_t init_thread;    // a lock's initialising OpenMP thread number, -1: not seen
  uint32_t init_site;     // where it was initialised, NO_INDEX: not seen
  uint32_t impl;          // on LLVM's runtime, OMPT's kind of lock (ompt_mutex_impl_t), 0: unknown
  std::atomic<uint32_t> destroyed;  // 1 once destroyed, 0 again when made again
  uint32_t unused;
  // a critical section's (and a lock's seen by OMPT alone): when its latest
  // measured holder began to give it back, in ticks, written by that holder
  // once it has; the next holder found it held when it had asked before then
  alignas(LINE) std::atomic<uint64_t> last_release;
  // the waits of threads that keep no slot for it
  alignas(LINE) std::atomic<uint64_t> wait_buckets[BUCKETS];
};

// One guard taken at one site: the unit the report attributes to the code.
struct alignas(LINE) pair_s {
  uint64_t next;
  uint32_t index;
  uint32_t guard;  // indices of the guard and the site
  uint32_t site;
  uint32_t unused;
  site_counts_s<std::atomic<uint64_t>> counts;  // of threads that keep no slot for it
};

// One pair's counts in one thread, which that thread alone writes: kept for
// a pair the thread takes often, so that those acquisitions add to cache
// lines no other thread touches. Its buckets are narrower; one about to
// overflow is moved into the guard's record. A thread has at most one slot
// for a pair.
struct alignas(LINE) slot_s {
  uint64_t next;  // offset of the thread's slot made before this one, 0: none
  uint32_t pair;
  uint32_t guard;
  site_counts_s<uint64_t> counts;
  uint32_t wait_buckets[BUCKETS];
};

// What a thread kept of one candidate window of the trace.
struct thread_window_s {
  int32_t window;        // the candidate's number, -1: none
  uint32_t unused;
  uint64_t first_chunk;  // offset of the first trace_chunk_s, 0: none
  uint64_t events_kept;  // 3 an acquisition
  uint64_t events_cut;   // refused by the bounds or for want of room
  uint64_t full_ticks;   // the first acquisition its own bound refused, 0: never
};

// One thread of the program. Only that thread writes it (after its
// creation under the library's mutex), and the launcher reads it after the
// program has ended, so its fields need no atomics. It takes whole cache
// lines of its own.
struct alignas(LINE) thread_s {
  uint64_t next;
  uint32_t index;  // order of creation, from 0
  int32_t tid;
  int32_t omp_thread;  // its OpenMP thread number in its latest region, -1: none yet
  uint32_t regions;    // parallel regions it has begun
  uint32_t in_region;  // 1 from its part's begin until the region is over for it
  uint32_t unused;
  uint64_t region_begin;  // ticks at the begin of the open region
  uint64_t region_mark;   // ticks where its open region's time ends so far, 0: none
  uint64_t region_total;  // ticks in closed regions
  // of the regions' time: guards waited for or held after the thread's part
  // had ended (tasks run in the end barrier), which extend its region to their release
  uint64_t after_total;
  // inside regions: ticks waiting for a guard, and holding one or more (a
  // wait made while holding counts as waiting)
  uint64_t wait_total;
  uint64_t hold_total;
  uint64_t acquisitions;
  uint64_t releases;
  uint64_t reentries;
  uint64_t first_slot;  // offset of its newest slot_s, 0: none
  uint64_t slots;       // how many it has
  // the kernel's counts of its context switches, as the thread last read
  // them (at the end of a region, or as it ended); -1: never read
  int64_t involuntary_switches;
  int64_t voluntary_switches;
  // where its regions began first and, once one was over, ended last: the
  // span the program did its work in, whose middle the trace's window holds
  uint64_t first_begin;  // 0: no region yet
  uint64_t last_end;     // 0: none over yet
  thread_window_s windows[THREAD_WINDOWS];
};

// One acquisition in the trace, in ticks.
struct trace_acquisition_s {
  uint64_t began;     // the thread asked for the guard
  uint64_t acquired;  // it had it
  uint64_t released;  // it began to give it back
  uint32_t guard;     // the guard's index
  uint32_t site;      // the site's index, NO_INDEX: none
};

// A piece of a thread's trace window, its acquisitions after it.
struct trace_chunk_s {
  uint64_t next;  // offset of the next chunk of the same window, 0: none
  uint32_t capacity;
  uint32_t used;
};

inline trace_acquisition_s* Chunk_acquisitions(trace_chunk_s* chunk_p) {
  return reinterpret_cast<trace_acquisition_s*>(chunk_p + 1);
}
inline const trace_acquisition_s* Chunk_acquisitions(const trace_chunk_s* chunk_p) {
  return reinterpret_cast<const trace_acquisition_s*>(chunk_p + 1);
}

}  // namespace postprof
