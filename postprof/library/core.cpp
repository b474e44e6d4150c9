// The preload library's core: the memory file it shares with the launcher,
// the records in it, and what each point of an acquisition and of a region
// adds to them.
//
// Cost. critpost's one guard serialises the whole run, so anything done while
// a guard is held stretches every other thread's wait: between Acquired and
// Release_began the core reads the clock and writes the calling thread's own
// state, nothing else; the counting comes after the release. A thread finds
// the guards it takes in a small cache of its own, and from its eighth
// acquisition of a guard on counts it in a slot of its own, so that the busy
// pairs add to cache lines no other thread writes; the rest add to the
// guard's record, relaxed.
//
// "Found held". An acquisition found its guard held when, on arriving, an
// earlier arrival had not yet gone. Each arrival takes a number from the
// guard's `arrivals` before it asks the runtime, each departure (a release,
// or a test that failed) adds one to `departures` first thing after the
// runtime has let go; an arrival whose number differs from the departures it
// sees had a holder or a waiter ahead of it. Both counts are touched only
// outside the guard, the same way on both runtimes. It misjudges two
// windows: from an arrival to the runtime's lock, and from the runtime's
// release to the departure (with the moves of the record's line between
// cores that both cost), a newcomer counts a free guard as held; and two
// threads arriving together may take the guard in the other order than
// their numbers, so the one that waited counted it free. On LLVM's runtime a failed
// test departs only at its thread's next event, since OMPT reports no
// failure.
#include "core.hpp"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace postprof {

namespace {

// A thread may hold this many guards at once and still be measured; an
// acquisition deeper than that is counted apart.
constexpr int MAX_HELD = 16;
// Guard records made at most, so that a program that makes locks without
// end keeps a bounded profile; twice what a 32,000-thread lockpost needs.
constexpr uint32_t MAX_GUARDS = 1 << 16;
// The guards a thread keeps at hand, by address; a power of two.
constexpr uint32_t CACHED_GUARDS = 32;
// A thread's acquisitions of one guard before it keeps a slot for it.
constexpr uint32_t SLOT_AFTER = 8;
// The file grows by pieces that double, from this size.
constexpr uint64_t FIRST_PIECE = uint64_t{1} << 20;
// A thread's first trace chunk, in events; each next one doubles.
constexpr uint32_t FIRST_CHUNK_EVENTS = 48;
// Entries of the smallest address table; it doubles at half full.
constexpr size_t FIRST_TABLE_ENTRIES = 1024;

// One acquisition of a thread, from its arrival to its release.
struct held_s {
  uintptr_t key;  // the guard's address
  guard_s* guard_p;
  slot_s* slot_p;  // where it is counted; nullptr: in the guard's record
  uint64_t wait_began;
  uint64_t acquired;
  uint32_t found_held;
  uint32_t while_holding;  // 1: asked for while the thread held another
};

// A guard at hand: its record, and the thread's slot for it once it has one.
struct cached_s {
  uintptr_t key;
  guard_s* guard_p;  // nullptr: an empty entry
  slot_s* slot_p;
  uint64_t uses;  // acquisitions counted in the guard's record so far
};

// A thread's private state; its record is in the file, this is not.
struct my_state_s {
  thread_s* record_p;
  uint32_t unmeasured;  // 1: its record could not be made; nothing is kept
  uint32_t region_depth;
  uint32_t arriving;  // 1: `next` has asked for its guard and not yet got it
  uint32_t held_count;
  // acquisitions left unmeasured: 1 while `next` is one, and those now held,
  // whose releases are no surprise
  uint32_t unmeasured_next;
  uint32_t unmeasured_held;
  uint64_t release_began;   // ticks at Release_began, 0: none since the last release
  uintptr_t critical_name;  // see Name_next_critical; 0: none
  held_s next;
  held_s held[MAX_HELD];
  uint64_t holding_since;  // ticks when it came to hold its first guard
  uint64_t nested_waits;   // ticks waited while holding, this holding
  trace_chunk_s* chunk_p;  // the chunk being filled, nullptr: none yet
  uint32_t trace_refused;  // 1: the trace's total bound left it no more room
  cached_s cache[CACHED_GUARDS];
};

// initial-exec: the library is loaded at start, so its thread-local state
// is reached without a call
[[gnu::tls_model("initial-exec")]] thread_local my_state_s my_state;

// Where an address maps to a guard record: open addressing, filled under the
// map mutex and read without it. A full table is replaced by one twice its
// size and the old one kept, so a reader on it stays safe; a reader that
// misses there looks again under the mutex.
struct table_entry_s {
  std::atomic<uintptr_t> key;     // 0: empty; once set, never changes
  std::atomic<guard_s*> guard_p;  // a destroyed lock's record stays, for its reuse
};

struct table_s {
  size_t mask;
  size_t used;  // written under the map mutex
};

table_entry_s* Table_entries(table_s* table_p) {
  return reinterpret_cast<table_entry_s*>(table_p + 1);
}

// decided once by Attach, before the program's threads exist
front_e front = FRONT_NONE;
bool use_cycles = false;
int map_fd = -1;
// the file map_fd named at attach: a program that closes what it inherited
// may open a file of its own at that number, which must never be grown
dev_t map_device = 0;
ino_t map_inode = 0;
header_s* header_p = nullptr;
int (*omp_thread_number_p)() = nullptr;
uintptr_t program_base = 0;  // where the program itself was loaded
pthread_once_t attach_once = PTHREAD_ONCE_INIT;
// cleared in a forked child, which must not write into its parent's record
std::atomic<bool> measuring{false};

// Guards the file's growth, the lists of records and the address table.
pthread_mutex_t map_mutex = PTHREAD_MUTEX_INITIALIZER;
char* piece_p = nullptr;  // the piece being filled, and where it lies in the file
uint64_t piece_offset = 0;
uint64_t piece_size = 0;
uint64_t piece_used = 0;
// acquire by readers, release by the writer that swaps in a larger table
std::atomic<table_s*> table{nullptr};
// set under map_mutex once the guard records reach MAX_GUARDS; read relaxed,
// only to spare a lookup that must fail the mutex
std::atomic<bool> guards_full{false};
// set under map_mutex once the file could not grow; read relaxed, as guards_full
std::atomic<bool> growth_failed{false};
// libgomp's unnamed critical section has no address; in the table it goes
// by one that no object can have
constexpr uintptr_t UNNAMED_KEY = 1;

uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  if (use_cycles) return __rdtsc();
#endif
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The median of back-to-back readings: what the clock itself adds to every span it times.
uint64_t Clock_floor() {
  constexpr int READINGS = 101;
  uint64_t spans[READINGS];
  for (uint64_t& span : spans) {
    uint64_t first = Ticks();
    span = Ticks() - first;
  }
  std::nth_element(spans, spans + READINGS / 2, spans + READINGS);
  return spans[READINGS / 2];
}

uint64_t Round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Zeroed room for a record in the file, and its offset; nullptr when the
// file cannot grow. The caller holds map_mutex.
void* Allocate(uint64_t bytes, uint64_t* offset_p) {
  bytes = Round_up(bytes, LINE);
  if (piece_p == nullptr || piece_used + bytes > piece_size) {
    struct stat status {};
    if (fstat(map_fd, &status) != 0 || status.st_dev != map_device || status.st_ino != map_inode) {
      // relaxed: see its declaration
      growth_failed.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t size = piece_size == 0 ? FIRST_PIECE : 2 * piece_size;
    while (size < bytes) size *= 2;
    uint64_t offset = Round_up(header_p->end, page);
    void* mapped_p = MAP_FAILED;
    if (ftruncate(map_fd, static_cast<off_t>(offset + size)) == 0)
      mapped_p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd,
                      static_cast<off_t>(offset));
    if (mapped_p == MAP_FAILED) {
      // relaxed: see its declaration
      growth_failed.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    piece_p = static_cast<char*>(mapped_p);
    piece_offset = offset;
    piece_size = size;
    piece_used = 0;
  }
  void* record_p = piece_p + piece_used;  // a fresh file reads as zeros
  *offset_p = piece_offset + piece_used;
  piece_used += bytes;
  header_p->end = piece_offset + piece_used;
  return record_p;
}

// A copy of a string in the file; 0 when there is no room. The caller holds map_mutex.
uint64_t Keep_text(const char* text) {
  uint64_t length = std::strlen(text);
  uint64_t offset = 0;
  auto* text_p = static_cast<text_s*>(Allocate(sizeof(text_s) + length + 1, &offset));
  if (text_p == nullptr) return 0;
  text_p->length = length;
  std::memcpy(Text_bytes(text_p), text, length + 1);
  return offset;
}

size_t Hash(uintptr_t key, size_t mask) {
  return static_cast<size_t>((key >> 3) * 0x9e3779b97f4a7c15u >> 20) & mask;
}

// The entry of a key, or the empty one where it would go.
table_entry_s* Table_find(table_s* table_p, uintptr_t key) {
  table_entry_s* entries = Table_entries(table_p);
  for (size_t at = Hash(key, table_p->mask);; at = (at + 1) & table_p->mask) {
    // acquire: pairs with the release in Table_set; the guard was stored first
    uintptr_t seen = entries[at].key.load(std::memory_order_acquire);
    if (seen == key || seen == 0) return &entries[at];
  }
}

guard_s* Look_up(uintptr_t key) {
  // acquire: pairs with the release that published the table
  table_s* table_p = table.load(std::memory_order_acquire);
  if (table_p == nullptr) return nullptr;
  table_entry_s* entry_p = Table_find(table_p, key);
  // acquire: pairs with the release in Table_set, so the record is complete
  return entry_p->guard_p.load(std::memory_order_acquire);
}

table_s* New_table(size_t slots) {
  void* mapped_p = mmap(nullptr, sizeof(table_s) + slots * sizeof(table_entry_s),
                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped_p == MAP_FAILED) return nullptr;
  auto* table_p = static_cast<table_s*>(mapped_p);  // anonymous memory reads as zeros
  table_p->mask = slots - 1;
  return table_p;
}

// Points a key at a record. The caller holds map_mutex.
bool Table_set(uintptr_t key, guard_s* guard_p) {
  // relaxed: only writers, who hold the mutex, swap the table
  table_s* table_p = table.load(std::memory_order_relaxed);
  if (table_p == nullptr || 2 * (table_p->used + 1) > table_p->mask + 1) {
    size_t slots = table_p == nullptr ? FIRST_TABLE_ENTRIES : 2 * (table_p->mask + 1);
    table_s* larger_p = New_table(slots);
    if (larger_p == nullptr) return false;
    if (table_p != nullptr) {
      table_entry_s* old_entries = Table_entries(table_p);
      for (size_t at = 0; at <= table_p->mask; ++at) {
        // relaxed: the mutex orders every write to the old table before this
        uintptr_t old_key = old_entries[at].key.load(std::memory_order_relaxed);
        if (old_key == 0) continue;
        table_entry_s* entry_p = Table_find(larger_p, old_key);
        // relaxed: nobody reads the larger table before its release below
        entry_p->guard_p.store(old_entries[at].guard_p.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
        entry_p->key.store(old_key, std::memory_order_relaxed);
        ++larger_p->used;
      }
    }
    // release: readers see every copied slot; the old table stays for those still on it
    table.store(larger_p, std::memory_order_release);
    table_p = larger_p;
  }
  table_entry_s* entry_p = Table_find(table_p, key);
  // release: a reader that sees the key or the record sees the record whole
  entry_p->guard_p.store(guard_p, std::memory_order_release);
  // relaxed: the key is read only by this mutex's holders or after the release below
  if (entry_p->key.load(std::memory_order_relaxed) == 0) {
    // release: pairs with the acquire in Table_find; the record was stored first
    entry_p->key.store(key, std::memory_order_release);
    ++table_p->used;
  }
  return true;
}

// A record of a lock not destroyed, or nullptr.
guard_s* Live(guard_s* guard_p) {
  // relaxed: a lock is destroyed only once nobody uses it any more
  if (guard_p == nullptr || guard_p->destroyed.load(std::memory_order_relaxed) != 0) return nullptr;
  return guard_p;
}

// The base address of the program itself, to tell its objects from libraries'.
uintptr_t Program_base() {
  uintptr_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info_p, size_t, void* base_p) {
        *static_cast<uintptr_t*>(base_p) = info_p->dlpi_addr;
        return 1;  // the first object is the program
      },
      &base);
  return base;
}

// The object that holds a critical section's name variable, found before
// map_mutex is taken: dladdr takes the loader's lock, which dlopen holds
// while it runs constructors that may enter a critical section.
struct object_s {
  uintptr_t base;      // 0: none found
  const char* path_p;  // nullptr: the program itself
};

object_s Object_of(uintptr_t name_address) {
  Dl_info info{};
  if (name_address == 0 || dladdr(reinterpret_cast<void*>(name_address), &info) == 0)
    return {0, nullptr};
  auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  return {base, base == program_base ? nullptr : info.dli_fname};
}

// A new guard record, in the list; the caller holds map_mutex. object_p:
// where its name variable lies (nullptr: it has none).
guard_s* Make_guard(guard_kind_e kind, uintptr_t address, uintptr_t name_address,
                    int32_t init_thread, const object_s* object_p) {
  if (header_p->guards >= MAX_GUARDS) {
    // relaxed: see its declaration
    guards_full.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  uint64_t offset = 0;
  auto* guard_p = static_cast<guard_s*>(Allocate(sizeof(guard_s), &offset));
  if (guard_p == nullptr) {
    // relaxed: a count read after the program's end
    header_p->lost_guards.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  guard_p->index = header_p->guards++;
  guard_p->kind = kind;
  guard_p->address = address;
  guard_p->name_address = name_address;
  guard_p->init_thread = init_thread;
  if (object_p != nullptr && object_p->base != 0) {
    // the launcher names a critical section by its symbol in this object
    guard_p->object_base = object_p->base;
    if (object_p->path_p != nullptr) guard_p->object_path = Keep_text(object_p->path_p);
  }
  guard_p->next = header_p->first_guard;
  header_p->first_guard = offset;
  return guard_p;
}

thread_s* Make_thread(my_state_s* me) {
  pthread_mutex_lock(&map_mutex);  // the file's growth and the list of threads
  uint64_t offset = 0;
  auto* thread_p = static_cast<thread_s*>(Allocate(sizeof(thread_s), &offset));
  if (thread_p != nullptr) {
    thread_p->index = header_p->threads++;
    thread_p->tid = static_cast<int32_t>(syscall(SYS_gettid));
    thread_p->omp_thread = -1;
    thread_p->next = header_p->first_thread;
    header_p->first_thread = offset;
  }
  pthread_mutex_unlock(&map_mutex);
  if (thread_p == nullptr) {
    me->unmeasured = 1;
    // relaxed: a count read after the program's end
    header_p->lost_threads.fetch_add(1, std::memory_order_relaxed);
  }
  me->record_p = thread_p;
  return thread_p;
}

// The calling thread's record, made on its first event; nullptr when there
// is none to be had.
thread_s* Me(my_state_s* me) {
  if (me->record_p != nullptr || me->unmeasured) return me->record_p;
  return Make_thread(me);
}

void Keep_maximum(std::atomic<uint64_t>* maximum_p, uint64_t value) {
  // relaxed: a maximum read after the program's end; no other data hangs on it
  uint64_t seen = maximum_p->load(std::memory_order_relaxed);
  while (value > seen &&
         !maximum_p->compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Appends an acquisition's three events to the thread's trace window, or
// counts them as cut.
void Trace_acquisition(my_state_s* me, thread_s* thread_p, const held_s* held_p,
                       uint64_t released) {
  uint32_t window = header_p->trace_events;
  if (window == 0) return;
  if (thread_p->events_kept + 3 > window || me->trace_refused) {
    thread_p->events_cut += 3;
    return;
  }
  trace_chunk_s* chunk_p = me->chunk_p;
  if (chunk_p == nullptr || chunk_p->used + 3 > chunk_p->capacity) {
    uint32_t capacity = chunk_p == nullptr ? FIRST_CHUNK_EVENTS : 2 * chunk_p->capacity;
    uint64_t left = window - thread_p->events_kept;
    if (capacity > left) capacity = static_cast<uint32_t>(left);
    uint64_t offset = 0;
    pthread_mutex_lock(&map_mutex);  // the file's growth and the trace's total room
    uint64_t room = header_p->trace_total - header_p->trace_reserved;
    if (capacity > room) capacity = static_cast<uint32_t>(room - room % 3);
    trace_chunk_s* next_p = nullptr;
    if (capacity >= 3) {
      next_p = static_cast<trace_chunk_s*>(
          Allocate(sizeof(trace_chunk_s) + capacity * sizeof(trace_event_s), &offset));
      if (next_p != nullptr) header_p->trace_reserved += capacity;
    } else {
      me->trace_refused = 1;
      if (header_p->trace_full_ticks == 0) {
        header_p->trace_full_ticks = held_p->wait_began;
        header_p->trace_full_thread = thread_p->index;
      }
    }
    pthread_mutex_unlock(&map_mutex);
    if (me->trace_refused) {
      thread_p->events_cut += 3;
      return;
    }
    if (next_p == nullptr) {
      thread_p->events_cut += 3;
      // relaxed: a count read after the program's end
      header_p->lost_events.fetch_add(3, std::memory_order_relaxed);
      return;
    }
    next_p->capacity = capacity;
    if (chunk_p == nullptr)
      thread_p->first_chunk = offset;
    else
      chunk_p->next = offset;
    me->chunk_p = chunk_p = next_p;
  }
  trace_event_s* events_p = Chunk_events(chunk_p) + chunk_p->used;
  uint32_t guard = held_p->guard_p->index;
  events_p[0] = {held_p->wait_began, guard, EVENT_WAIT};
  events_p[1] = {held_p->acquired, guard, EVENT_ACQUIRED};
  events_p[2] = {released, guard, EVENT_RELEASED};
  chunk_p->used += 3;
  thread_p->events_kept += 3;
}

// The record of a guard, made on first sight: a lock used without an
// initialisation seen (or after its destruction), a critical section's first
// use, with its name variable where that is not the key.
guard_s* Guard_of(guard_kind_e kind, uintptr_t key, uintptr_t critical_name) {
  uintptr_t table_key = key == 0 ? UNNAMED_KEY : key;
  guard_s* guard_p = Live(Look_up(table_key));
  // relaxed, both: see their declarations; once the file cannot grow, a guard
  // with no record is not tried again (nor counted lost again) at each acquisition
  if (guard_p != nullptr || guards_full.load(std::memory_order_relaxed) ||
      growth_failed.load(std::memory_order_relaxed))
    return guard_p;
  uintptr_t name_address = kind != GUARD_CRITICAL ? 0 : critical_name != 0 ? critical_name : key;
  // before the mutex: see object_s
  object_s object = Object_of(name_address);
  pthread_mutex_lock(&map_mutex);  // the file's growth, the list and the table
  guard_p = Live(Look_up(table_key));
  if (guard_p == nullptr) {
    guard_p = Make_guard(kind, key, name_address, -1, &object);
    if (guard_p != nullptr && !Table_set(table_key, guard_p)) guard_p = nullptr;
  }
  pthread_mutex_unlock(&map_mutex);
  return guard_p;
}

// Adding to a count of a thread's own slot, or of a guard's record.
void Add(uint64_t* count_p, uint64_t value) { *count_p += value; }
void Add(std::atomic<uint64_t>* count_p, uint64_t value) {
  // relaxed: a count read after the program's end, on its own
  count_p->fetch_add(value, std::memory_order_relaxed);
}
void Raise(uint64_t* maximum_p, uint64_t value) {
  if (value > *maximum_p) *maximum_p = value;
}
void Raise(std::atomic<uint64_t>* maximum_p, uint64_t value) { Keep_maximum(maximum_p, value); }

void Add_bucket(guard_counts_s<uint64_t, uint32_t>* counts_p, guard_s* guard_p, int bucket) {
  if (++counts_p->wait_buckets[bucket] < UINT32_MAX) return;
  Add(&guard_p->counts.wait_buckets[bucket], counts_p->wait_buckets[bucket]);  // keeps it narrow
  counts_p->wait_buckets[bucket] = 0;
}
void Add_bucket(guard_counts_s<std::atomic<uint64_t>, std::atomic<uint64_t>>* counts_p, guard_s*,
                int bucket) {
  Add(&counts_p->wait_buckets[bucket], 1);
}

template <class Counts>
void Count(Counts* counts_p, guard_s* guard_p, uint32_t found_held, uint64_t wait, uint64_t hold) {
  Add(&counts_p->acquisitions, 1);
  if (found_held) Add(&counts_p->found_held, 1);
  Add(&counts_p->wait_total, wait);
  Add(&counts_p->hold_total, hold);
  Raise(&counts_p->wait_max, wait);
  Raise(&counts_p->hold_max, hold);
  Add_bucket(counts_p, guard_p, Bucket_of(wait));
}

cached_s* Cache_entry(my_state_s* me, uintptr_t key) {
  return &me->cache[(key >> 4 ^ key >> 12) & (CACHED_GUARDS - 1)];
}

// The guard of an acquisition about to begin, and the thread's slot for it;
// false when the guard has no record.
bool Find_guard(my_state_s* me, guard_kind_e kind, held_s* next_p) {
  uintptr_t key = next_p->key;
  cached_s* entry_p = Cache_entry(me, key);
  bool stale = entry_p->guard_p != nullptr && Live(entry_p->guard_p) == nullptr;
  if (entry_p->guard_p != nullptr && entry_p->key == key && !stale) {
    next_p->guard_p = entry_p->guard_p;
    next_p->slot_p = entry_p->slot_p;
    return true;
  }
  guard_s* guard_p = Guard_of(kind, key, me->critical_name);
  if (guard_p == nullptr) return false;
  next_p->guard_p = guard_p;
  next_p->slot_p = nullptr;
  // an entry with a slot stays; a guard that meets it is counted in its record
  if (entry_p->slot_p == nullptr || stale) *entry_p = {key, guard_p, nullptr, 0};
  return true;
}

// Counts an acquisition in the guard's record, and gives the thread a slot
// for the guard once it has taken it often enough.
void Count_shared(my_state_s* me, const held_s* held_p, uint64_t wait, uint64_t hold) {
  guard_s* guard_p = held_p->guard_p;
  Count(&guard_p->counts, guard_p, held_p->found_held, wait, hold);
  cached_s* entry_p = Cache_entry(me, held_p->key);
  if (entry_p->guard_p != guard_p || entry_p->slot_p != nullptr || ++entry_p->uses < SLOT_AFTER)
    return;
  uint64_t offset = 0;
  pthread_mutex_lock(&map_mutex);  // the file's growth
  auto* slot_p = static_cast<slot_s*>(Allocate(sizeof(slot_s), &offset));
  pthread_mutex_unlock(&map_mutex);
  if (slot_p == nullptr) return;  // it goes on counting in the record
  slot_p->guard = guard_p->index;
  slot_p->next = me->record_p->first_slot;
  me->record_p->first_slot = offset;
  entry_p->slot_p = slot_p;
}

// Counts an acquisition that has no record, by why.
void Lose_acquisition(const my_state_s* me) {
  std::atomic<uint64_t>* count_p = &header_p->lost_acquisitions;
  if (me->record_p != nullptr && me->held_count >= MAX_HELD) count_p = &header_p->deep_acquisitions;
  // relaxed: see guards_full
  else if (me->record_p != nullptr && guards_full.load(std::memory_order_relaxed))
    count_p = &header_p->capped_acquisitions;
  // relaxed: a count read after the program's end
  count_p->fetch_add(1, std::memory_order_relaxed);
}

void Depart(guard_s* guard_p) {
  // release: pairs with the arrival's load; no more order, since "found held" is an estimate
  guard_p->departures.fetch_add(1, std::memory_order_release);
}

void Forked_child() {
  // relaxed: a forked child runs this thread alone
  measuring.store(false, std::memory_order_relaxed);
}

void Attach_now() {
  omp_thread_number_p = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_thread_num"));
  program_base = Program_base();
  const char* pid_text = std::getenv(PID_VARIABLE);
  const char* fd_text = std::getenv(FD_VARIABLE);
  if (pid_text == nullptr || fd_text == nullptr) return;
  if (std::strtol(pid_text, nullptr, 10) != getpid()) return;  // a child of the program
  int fd = static_cast<int>(std::strtol(fd_text, nullptr, 10));
  void* mapped_p = mmap(nullptr, HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped_p == MAP_FAILED) return;
  auto* mapped_header_p = static_cast<header_s*>(mapped_p);
  if (mapped_header_p->magic != MAGIC) {
    munmap(mapped_p, HEADER_BYTES);
    return;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    munmap(mapped_p, HEADER_BYTES);
    return;
  }
  map_fd = fd;
  map_device = status.st_dev;
  map_inode = status.st_ino;
  header_p = mapped_header_p;
  use_cycles = header_p->clock == CLOCK_CYCLES;
  header_p->clock_floor = Clock_floor();
  header_p->guard_cap = MAX_GUARDS;
  header_p->held_cap = MAX_HELD;
  // an image before this one in the same process (taskset, say, which then
  // ran the program) keeps what it made; this one goes on after it
  if (header_p->end < HEADER_BYTES) header_p->end = HEADER_BYTES;
  header_p->pid = static_cast<int32_t>(getpid());

  // LLVM's runtime also exports libgomp's entry points, so look for its own first
  if (dlsym(RTLD_DEFAULT, "__kmpc_fork_call") != nullptr)
    front = FRONT_OMPT;
  else if (dlsym(RTLD_NEXT, "GOMP_parallel") != nullptr)
    front = FRONT_LIBGOMP;
  header_p->front = front;

  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    pthread_mutex_lock(&map_mutex);  // the file's growth
    header_p->program_path = Keep_text(path);
    pthread_mutex_unlock(&map_mutex);
  }
  header_p->attached = 1;
  pthread_atfork(nullptr, nullptr, Forked_child);
  // relaxed: set before the program starts any thread
  measuring.store(front != FRONT_NONE, std::memory_order_relaxed);
}

[[gnu::constructor]] void Attach_at_load() { Attach(); }

}  // namespace

void Attach() { pthread_once(&attach_once, Attach_now); }

front_e Measuring_front() {
  // relaxed: set once before any thread starts; cleared only in a forked child
  if (measuring.load(std::memory_order_relaxed)) return front;
  Attach();  // reached before the library's constructor, from another library's
  // relaxed: as above
  return measuring.load(std::memory_order_relaxed) ? front : FRONT_NONE;
}

int32_t Omp_thread_number() { return omp_thread_number_p != nullptr ? omp_thread_number_p() : 0; }

void Tool_started() { header_p->tool_started = 1; }

void Lock_initialised(const void* lock_p, int32_t omp_thread) {
  auto key = reinterpret_cast<uintptr_t>(lock_p);
  pthread_mutex_lock(&map_mutex);  // the file's growth, the list and the table
  guard_s* guard_p = Look_up(key);
  // relaxed: the record's users come after this initialisation in the program's own order
  if (guard_p != nullptr && guard_p->kind == GUARD_LOCK && guard_p->init_thread == omp_thread &&
      guard_p->destroyed.load(std::memory_order_relaxed) != 0) {
    // the same lock made again by the same thread: its counts go on adding up
    guard_p->destroyed.store(0, std::memory_order_relaxed);
  } else {
    guard_p = Make_guard(GUARD_LOCK, key, 0, omp_thread, nullptr);
    if (guard_p != nullptr) Table_set(key, guard_p);
    // relaxed: see guards_full; the count is read after the program's end
    if (guard_p == nullptr && guards_full.load(std::memory_order_relaxed))
      header_p->capped_locks.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&map_mutex);
}

void Lock_destroyed(const void* lock_p) {
  auto key = reinterpret_cast<uintptr_t>(lock_p);
  pthread_mutex_lock(&map_mutex);  // the table
  guard_s* guard_p = Look_up(key);
  if (guard_p != nullptr) {
    // relaxed: read by threads that still have the lock at hand, and the launcher;
    // the record stays in the table, for the same thread to make the lock again
    guard_p->destroyed.store(1, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&map_mutex);
}

void Name_next_critical(const void* name_p) {
  my_state.critical_name = reinterpret_cast<uintptr_t>(name_p);
}

void Wait_began(guard_kind_e kind, const void* address) {
  my_state_s* me = &my_state;
  if (me->arriving) Test_failed(reinterpret_cast<const void*>(me->next.key));
  held_s* next_p = &me->next;
  next_p->key = reinterpret_cast<uintptr_t>(address);
  me->unmeasured_next = 0;
  bool found = Me(me) != nullptr && me->held_count < MAX_HELD && Find_guard(me, kind, next_p);
  me->critical_name = 0;  // said of this acquisition only
  if (!found) {
    Lose_acquisition(me);
    me->unmeasured_next = 1;
    return;
  }
  // seq_cst, both: the number is taken before the departures are read (a store, then a load)
  uint64_t number = next_p->guard_p->arrivals.fetch_add(1, std::memory_order_seq_cst);
  uint64_t gone = next_p->guard_p->departures.load(std::memory_order_seq_cst);
  next_p->found_held = gone < number;  // a later arrival gone too: the guard was free
  next_p->while_holding = me->held_count > 0;
  me->arriving = 1;
  next_p->wait_began = Ticks();  // after the arrival's own cost: the wait is the runtime's
}

void Acquired(const void* address) {
  uint64_t now = Ticks();
  my_state_s* me = &my_state;
  if (!me->arriving || me->next.key != reinterpret_cast<uintptr_t>(address)) {
    if (me->unmeasured_next && me->next.key == reinterpret_cast<uintptr_t>(address)) {
      me->unmeasured_next = 0;
      me->unmeasured_held += 1;
    }
    return;
  }
  // under the guard: only this thread's own state, nothing shared
  me->arriving = 0;
  me->next.acquired = now;
  me->held[me->held_count++] = me->next;
  if (me->held_count == 1) me->holding_since = now;
  me->record_p->acquisitions += 1;
}

void Release_began() { my_state.release_began = Ticks(); }

void Released(const void* address) {
  my_state_s* me = &my_state;
  auto key = reinterpret_cast<uintptr_t>(address);
  int at = static_cast<int>(me->held_count) - 1;
  while (at >= 0 && me->held[at].key != key) --at;
  // first: until it is counted, a newcomer counts the free guard as held
  if (at >= 0) Depart(me->held[at].guard_p);
  // the hold ended as the release began; a release not announced ends now
  uint64_t now = me->release_began;
  me->release_began = 0;
  if (at < 0 || now < me->held[at].acquired) now = Ticks();
  if (at < 0) {
    if (me->unmeasured_held > 0) {  // one taken but not measured: already counted
      me->unmeasured_held -= 1;
      return;
    }
    // a release of a guard this thread was not seen to take
    if (header_p != nullptr && me->record_p != nullptr)
      // relaxed: a count read after the program's end
      header_p->unmatched_releases.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  held_s held = me->held[at];
  for (uint32_t later = static_cast<uint32_t>(at) + 1; later < me->held_count; ++later)
    me->held[later - 1] = me->held[later];
  me->held_count -= 1;

  uint64_t wait = held.acquired - held.wait_began;
  uint64_t hold = now - held.acquired;
  if (held.slot_p != nullptr)
    Count(&held.slot_p->counts, held.guard_p, held.found_held, wait, hold);
  else
    Count_shared(me, &held, wait, hold);

  thread_s* thread_p = me->record_p;
  thread_p->releases += 1;
  if (held.while_holding) me->nested_waits += wait;
  if (thread_p->in_region) {
    thread_p->wait_total += wait;
    if (me->held_count == 0) thread_p->hold_total += now - me->holding_since - me->nested_waits;
  }
  if (me->held_count == 0) me->nested_waits = 0;
  Trace_acquisition(me, thread_p, &held, now);
}

void Test_failed(const void* address) {
  my_state_s* me = &my_state;
  if (!me->arriving || me->next.key != reinterpret_cast<uintptr_t>(address)) return;
  me->arriving = 0;
  Depart(me->next.guard_p);
  // relaxed: a count read after the program's end
  me->next.guard_p->failed_tests.fetch_add(1, std::memory_order_relaxed);
}

void Region_began(int32_t omp_thread) {
  my_state_s* me = &my_state;
  thread_s* thread_p = Me(me);
  if (thread_p == nullptr) return;
  thread_p->omp_thread = omp_thread;
  thread_p->regions += 1;
  if (me->region_depth++ > 0) return;  // a nested region is time in the outer one
  thread_p->region_mark = 0;
  thread_p->region_begin = Ticks();
  thread_p->in_region = 1;
}

void Region_end_mark() {
  my_state_s* me = &my_state;
  if (me->record_p != nullptr && me->region_depth == 1) me->record_p->region_mark = Ticks();
}

void Region_ended() {
  uint64_t now = Ticks();
  my_state_s* me = &my_state;
  thread_s* thread_p = me->record_p;
  if (thread_p == nullptr || me->region_depth == 0) return;
  if (me->arriving) Test_failed(reinterpret_cast<const void*>(me->next.key));
  if (--me->region_depth > 0) return;
  uint64_t end = thread_p->region_mark > thread_p->region_begin ? thread_p->region_mark : now;
  thread_p->region_total += end - thread_p->region_begin;
  thread_p->in_region = 0;
}

void Thread_began() { Me(&my_state); }

}  // namespace postprof
