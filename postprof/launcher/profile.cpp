// The profile file into the model: each record read by itself (pread), so
// that the launcher's memory is the model's and never the file's; every
// offset, count and length checked against the file before it is used.
#include "profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <unordered_set>

#include "post_args.hpp"
#include "sites.hpp"

namespace postprof {

namespace {

// The longest text the reader takes: an object's path, the program's.
constexpr uint64_t TEXT_MOST = 1 << 16;
// The file counts a thread's trace in events while its chunks hold whole acquisitions, so
// Read_window divides its event counts by this: 3,000 events kept are 1,000 acquisitions to read.
constexpr int EVENTS_PER_ACQUISITION = 3;

// Installed as the new-handler, so it runs exactly when an allocation has failed. It must not
// allocate itself: the text is static and goes out by a plain write, with no stream or string.
[[noreturn]] void Out_of_memory() {
  static const char message[] =
      "postprof: out of memory for the report (is `ulimit -v` too low?): no report\n";
  // The size less one leaves out the terminating NUL.
  ssize_t wrote = write(STDERR_FILENO, message, sizeof message - 1);
  (void)wrote;  // nothing more can be said
  // Leaving here is essential: operator new calls a handler that returns again and again. _exit
  // also skips destructors and atexit handlers, which might want memory.
  _exit(125);
}

// Borrows the descriptor and never closes it. The size is taken once, by Read_profile, and every
// bounds check of the reader rests on it.
struct file_s {
  int fd;
  uint64_t size;
};

// True only when every byte asked for has arrived; on false the target may be partly written and
// must not be used. pread leaves the descriptor's own position alone.
bool Read_bytes(const file_s* file_p, uint64_t offset, void* into_p, uint64_t bytes) {
  // Compared by subtraction so that nothing wraps: in a file of 100 bytes, 20 bytes at offset 90
  // fail because 20 > 10, while an offset near the top of the range is refused before the
  // subtraction is made.
  if (offset > file_p->size || bytes > file_p->size - offset) return false;
  auto* at_p = static_cast<char*>(into_p);
  while (bytes > 0) {
    ssize_t got = pread(file_p->fd, at_p, bytes, static_cast<off_t>(offset));
    // A signal before any byte was read is no failure; the same span is asked for again.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ends earlier than the size measured at the start, so the span cannot be
    // completed.
    if (got <= 0) return false;
    at_p += got;
    offset += static_cast<uint64_t>(got);
    bytes -= static_cast<uint64_t>(got);
  }
  return true;
}

// One record's bytes, copied out of the file, seen as the record.
template <class Record>
struct loaded_s {
  // Raw storage, so that no Record has to be constructed, but aligned as one, which the cast in
  // get() requires.
  alignas(Record) unsigned char bytes[sizeof(Record)];
  // The pointer reaches into this object and is good only as long as it lives.
  const Record* get() const { return std::launder(reinterpret_cast<const Record*>(bytes)); }
};

template <class Record>
bool Read_record(const file_s* file_p, uint64_t offset, loaded_s<Record>* record_p) {
  // Offset 0 is where the header lies, so no other record can begin there and the lists use it as
  // their end.
  return offset != 0 && Read_bytes(file_p, offset, record_p->bytes, sizeof(Record));
}

// The program has ended: nothing writes the file any more.
uint64_t Count(const std::atomic<uint64_t>& count) {
  return count.load(std::memory_order_relaxed);  // pairs with nothing: the writers are gone
}
// The plain twin of the atomic overload: with both, one template can add records whose counts are
// atomic and records whose counts are ordinary integers.
uint64_t Count(uint64_t count) { return count; }

// Records linked newest first: at most `count`, and no more than the file
// could hold; stops at the file's end and where the list comes back on itself.
template <class Record, class Visit>
void Walk(const file_s* file_p, uint64_t offset, uint64_t count, Visit visit) {
  // A damaged count cannot drive the loop, nor grow the set below, past the records that fit: a
  // file of 1 MiB has room for at most 16,384 records of 64 bytes, whatever the header claims.
  count = std::min<uint64_t>(count, file_p->size / sizeof(Record));
  std::unordered_set<uint64_t> seen;
  for (uint64_t walked = 0; walked < count && offset != 0; ++walked) {
    if (!seen.insert(offset).second) return;
    loaded_s<Record> record;
    if (!Read_record(file_p, offset, &record)) return;
    // The record is a local of this turn of the loop, so a visitor must copy what it wants to
    // keep.
    visit(record.get());
    offset = record.get()->next;
  }
}

// Any failure gives the empty string, which callers treat as a text they do not have.
std::string Read_text(const file_s* file_p, uint64_t offset) {
  loaded_s<text_s> text;
  // The length is looked at only once the record has been read, and checked before the string is
  // allocated, so a wild length costs no memory.
  if (!Read_record(file_p, offset, &text) || text.get()->length > TEXT_MOST) return "";
  std::string bytes(text.get()->length, '\0');
  // The sum cannot wrap: Read_record has just shown that the whole text_s lies inside the file. A
  // length of zero reads nothing and succeeds.
  if (!Read_bytes(file_p, offset + sizeof(text_s), bytes.data(), bytes.size())) return "";
  return bytes;
}

std::string Hex(uint64_t value) {
  // The longest result is "0x", sixteen digits and the NUL, 19 characters.
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Puts a comma wherever the digits still to come are a multiple of three: for 1234567 that is
// before the 2, with six left, and before the 5, with three left, giving 1,234,567.
std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t at = 0; at < digits.size(); ++at) {
    if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

// The last two parts of a path: "lockpost/lockpost.cpp" of wherever it was built.
std::string Short_path(const std::string& path) {
  size_t last = path.rfind('/');
  // A slash in first place is returned here with the whole path, since last - 1 below would wrap
  // around to the largest size_t.
  if (last == std::string::npos || last == 0) return path;
  size_t before = path.rfind('/', last - 1);
  return before == std::string::npos ? path : path.substr(before + 1);
}

// A path without a slash comes back whole, one that ends in a slash comes back empty.
std::string Base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the bare name or the name followed by an underscore and more: "lockpost" and "lockpost_v2"
// pass, "lockposter" does not.
bool Is_exchange_program(const std::string& base_name) {
  for (const std::string program : {"lockpost", "critpost"}) {
    if (base_name == program) return true;
    if (base_name.compare(0, program.size() + 1, program + "_") == 0) return true;
  }
  return false;
}

// Counts in ticks while they are added up.
struct tick_counts_s {
  // Whole ticks are added without rounding; Ns_counts turns them into nanoseconds once, when the
  // sums are complete. The two maxima are merged by taking the larger, never by adding.
  uint64_t acquisitions = 0;
  uint64_t found_held = 0;
  uint64_t failed_tests = 0;
  uint64_t reentries = 0;
  uint64_t wait_total = 0;
  uint64_t wait_max = 0;
  uint64_t hold_total = 0;
  uint64_t hold_max = 0;
};

template <class Count_type>
void Add_site_counts(tick_counts_s* into_p, const site_counts_s<Count_type>* from_p) {
  // Adds to what is already there, so a caller must offer each record once: a pair's totals are
  // its own record plus one slot from each thread that has one.
  into_p->acquisitions += Count(from_p->acquisitions);
  into_p->found_held += Count(from_p->found_held);
  into_p->failed_tests += Count(from_p->failed_tests);
  into_p->reentries += Count(from_p->reentries);
  into_p->wait_total += Count(from_p->wait_total);
  into_p->wait_max = std::max(into_p->wait_max, Count(from_p->wait_max));
  into_p->hold_total += Count(from_p->hold_total);
  into_p->hold_max = std::max(into_p->hold_max, Count(from_p->hold_max));
}

// The counts pass through unchanged; only the four times are scaled.
counts_s Ns_counts(const tick_counts_s* ticks_p, double ns_per_tick) {
  counts_s counts;
  counts.acquisitions = ticks_p->acquisitions;
  counts.found_held = ticks_p->found_held;
  counts.failed_tests = ticks_p->failed_tests;
  counts.reentries = ticks_p->reentries;
  counts.wait_ns = static_cast<double>(ticks_p->wait_total) * ns_per_tick;
  counts.wait_max_ns = static_cast<double>(ticks_p->wait_max) * ns_per_tick;
  counts.hold_ns = static_cast<double>(ticks_p->hold_total) * ns_per_tick;
  counts.hold_max_ns = static_cast<double>(ticks_p->hold_max) * ns_per_tick;
  return counts;
}

// A guard's waits by bucket, only those with any: few for most guards, so
// a hundred thousand guards cost little.
using sparse_buckets_t = std::map<int, uint64_t>;

template <class Count_type>
void Add_buckets(sparse_buckets_t* into_p, const Count_type* buckets_p) {
  for (int bucket = 0; bucket < BUCKETS; ++bucket) {
    uint64_t count = Count(buckets_p[bucket]);
    // Indexing makes a missing entry with zero first; skipping empty buckets before that is what
    // keeps the map sparse.
    if (count != 0) (*into_p)[bucket] += count;
  }
}

// The map is ordered by bucket, so the ranges come out ascending, as the merge of two such lists
// and Quantile_ns both need.
std::vector<bucket_s> Ns_buckets(const sparse_buckets_t& buckets, double max_ns,
                                 double ns_per_tick) {
  std::vector<bucket_s> ranges;
  for (const auto& [bucket, count] : buckets) {
    double low = static_cast<double>(Bucket_low(bucket)) * ns_per_tick;
    // A bucket ends where the next begins. The last has no next, so it ends at the guard's longest
    // wait, or at its own low end if that is greater, which keeps high from falling below low.
    double high = bucket + 1 < BUCKETS
                      ? static_cast<double>(Bucket_low(bucket + 1)) * ns_per_tick
                      : std::max(low, max_ns);
    ranges.push_back({low, high, count});
  }
  return ranges;
}

// Merges two lists that must both be ascending by low_ns; the result is ascending again. Lists
// starting at 0, 8 and at 8, 16 give 0, 8, 16, with the two counts at 8 added.
void Add_buckets(std::vector<bucket_s>* into_p, const std::vector<bucket_s>& from) {
  std::vector<bucket_s> merged;
  size_t a = 0;
  size_t b = 0;
  while (a < into_p->size() || b < from.size()) {
    // Comparing doubles exactly works here because both sides come from the same bucket bounds
    // times the same ns_per_tick, so equal buckets have bit-equal low ends.
    if (b == from.size() || (a < into_p->size() && (*into_p)[a].low_ns < from[b].low_ns)) {
      merged.push_back((*into_p)[a++]);
    } else if (a == into_p->size() || from[b].low_ns < (*into_p)[a].low_ns) {
      merged.push_back(from[b++]);
    } else {
      bucket_s sum = (*into_p)[a++];
      sum.count += from[b].count;
      // The ends of equal buckets can differ only in the last bucket, whose end is each guard's
      // own longest wait; the merged one has to cover both. The index b moves on here, after its
      // count was taken.
      sum.high_ns = std::max(sum.high_ns, from[b++].high_ns);
      merged.push_back(sum);
    }
  }
  *into_p = std::move(merged);
}

// What the reader keeps of each record while it adds up.
struct guard_work_s {
  // The number the file gives the guard, which pairs, slots and trace refer to. It is not the
  // place in reading_s::guards; guard_at translates.
  uint32_t index;
  uint32_t kind;
  uint64_t address;
  uint64_t name_address;
  uint32_t name_object;
  int32_t init_thread;
  uint32_t init_site;
  uint32_t impl;
  // Begins with the buckets of the guard's own record and grows as each thread's slots are read.
  sparse_buckets_t buckets;
  std::vector<uint32_t> pairs;  // indices of its pairs
};

// Stays absent when no usable record has this index; Read_slots then drops the slots that refer to
// it.
struct pair_work_s {
  bool present = false;
  // Both are the file's indices; the site is checked against the site table only when the rows are
  // made.
  uint32_t guard = NO_INDEX;
  uint32_t site = NO_INDEX;
  tick_counts_s counts;
};

struct thread_work_s {
  thread_row_s row;
  // Breaks ties when threads are sorted, and matches the thread that the header names as having
  // filled a window.
  uint32_t index;
  uint64_t first_begin;  // ticks, 0: no region
  uint64_t last_end;     // where its regions' time ends, 0: none
  // Copied out of the record, which is gone when the walk moves on; Read_window follows their
  // chunk lists much later.
  thread_window_s windows[THREAD_WINDOWS];
};

struct object_work_s {
  bool present = false;
  std::string path;
  uint64_t base = 0;
};

// Everything the steps of one reading share. The pointers are borrowed from Read_profile, whose
// locals outlive it.
struct reading_s {
  const file_s* file_p;
  const header_s* header_p;
  profile_s* profile_p;
  double ns_per_tick;
  uint64_t start_ticks;
  uint64_t end_ticks;
  std::vector<object_work_s> objects;  // by index
  std::vector<guard_work_s> guards;    // as found
  // Changes its meaning halfway: Make_guard_rows replaces it with a table from the same index to
  // the guard's row in the sorted profile, which is what the trace needs.
  std::vector<uint32_t> guard_at;      // by a guard's index: its place in guards, NO_INDEX: none
  std::vector<pair_work_s> pairs;      // by index
  std::vector<thread_work_s> threads;
};

// A list's count as the header gives it, no more than the file could hold.
template <class Record>
uint32_t Bounded(const reading_s* reading_p, uint32_t count) {
  // The minimum never exceeds count, so the narrowing loses nothing. The tables are sized by this,
  // and a damaged count cannot ask for more entries than records could fit.
  return static_cast<uint32_t>(
      std::min<uint64_t>(count, reading_p->file_p->size / sizeof(Record)));
}

void Read_objects(reading_s* reading_p) {
  const header_s* header_p = reading_p->header_p;
  reading_p->objects.resize(Bounded<object_s>(reading_p, header_p->objects));
  Walk<object_s>(reading_p->file_p, header_p->first_object, header_p->objects,
                 [&](const object_s* object_p) {
                   // The table was sized by the bounded count, so an index beyond it belongs to no
                   // entry and the record is passed over.
                   if (object_p->index >= reading_p->objects.size()) return;
                   object_work_s* work_p = &reading_p->objects[object_p->index];
                   // The first record met for an index wins. As the lists run newest first, that
                   // is the newest one.
                   if (work_p->present) return;
                   *work_p = {true, Read_text(reading_p->file_p, object_p->path), object_p->base};
                 });
}

// Null when the index is out of range or no record filled it. The pointer stays good because the
// table is not resized after Read_objects.
const object_work_s* Object_of(const reading_s* reading_p, uint32_t index) {
  if (index >= reading_p->objects.size() || !reading_p->objects[index].present) return nullptr;
  return &reading_p->objects[index];
}

// Objects must be read before this, since each site copies its object's path and base from them.
void Read_sites(reading_s* reading_p) {
  const header_s* header_p = reading_p->header_p;
  std::vector<where_s>& sites = reading_p->profile_p->sites;
  sites.resize(Bounded<site_s>(reading_p, header_p->sites));
  Walk<site_s>(reading_p->file_p, header_p->first_site, header_p->sites,
               [&](const site_s* site_p) {
                 // An address of 0 marks an entry not filled yet, so a second record with the same
                 // index is ignored.
                 if (site_p->index >= sites.size() || sites[site_p->index].address != 0) return;
                 where_s* where_p = &sites[site_p->index];
                 where_p->address = site_p->address;
                 // A site whose object is unknown keeps its address with an empty path, and
                 // Where_text then shows the bare address.
                 if (const object_work_s* object_p = Object_of(reading_p, site_p->object)) {
                   where_p->object = object_p->path;
                   where_p->object_base = object_p->base;
                 }
               });
}

// Guards are stored densely, in the order they are met, and guard_at leads from the file's index
// to that place. Pairs and slots find their guard through it, so this comes before both.
void Read_guards(reading_s* reading_p) {
  const header_s* header_p = reading_p->header_p;
  reading_p->guard_at.assign(Bounded<guard_s>(reading_p, header_p->guards), NO_INDEX);
  Walk<guard_s>(reading_p->file_p, header_p->first_guard, header_p->guards,
                [&](const guard_s* guard_p) {
                  if (guard_p->index >= reading_p->guard_at.size() ||
                      reading_p->guard_at[guard_p->index] != NO_INDEX)
                    return;
                  // Taken before the push below, the size is the place the guard is about to get.
                  reading_p->guard_at[guard_p->index] =
                      static_cast<uint32_t>(reading_p->guards.size());
                  guard_work_s work{guard_p->index,       guard_p->kind,
                                    guard_p->address,     guard_p->name_address,
                                    guard_p->name_object, guard_p->init_thread,
                                    guard_p->init_site,   guard_p->impl,
                                    {},                   {}};
                  // The guard's record has waits of its own; those held in the threads' slots are
                  // added later by Read_slots.
                  Add_buckets(&work.buckets, guard_p->wait_buckets);
                  reading_p->guards.push_back(std::move(work));
                });
}

// Valid only between Read_guards and Make_guard_rows: a push onto guards could move what it points
// to, and afterwards guard_at holds rows of the profile instead.
guard_work_s* Guard_of(reading_s* reading_p, uint32_t index) {
  if (index >= reading_p->guard_at.size() || reading_p->guard_at[index] == NO_INDEX)
    return nullptr;
  return &reading_p->guards[reading_p->guard_at[index]];
}

// Needs the guards: each pair enters itself in its guard's list, through which Make_guard_rows
// later finds the guard's sites.
void Read_pairs(reading_s* reading_p) {
  const header_s* header_p = reading_p->header_p;
  reading_p->pairs.resize(Bounded<pair_s>(reading_p, header_p->pairs));
  Walk<pair_s>(reading_p->file_p, header_p->first_pair, header_p->pairs,
               [&](const pair_s* pair_p) {
                 if (pair_p->index >= reading_p->pairs.size()) return;
                 pair_work_s* work_p = &reading_p->pairs[pair_p->index];
                 if (work_p->present) return;
                 guard_work_s* guard_p = Guard_of(reading_p, pair_p->guard);
                 // Returning before present is set leaves the pair out altogether, so no slot can
                 // add to counts that no guard would show.
                 if (guard_p == nullptr) return;
                 work_p->present = true;
                 work_p->guard = pair_p->guard;
                 work_p->site = pair_p->site;
                 // The pair's own counts are the base to which the threads' slots are added.
                 Add_site_counts(&work_p->counts, &pair_p->counts);
                 guard_p->pairs.push_back(pair_p->index);
               });
}

// A thread's slots: exactly as many as it says, each added to its pair and
// its guard; a slot of a pair or guard with no record is left out.
void Read_slots(reading_s* reading_p, const thread_s* thread_p) {
  // A thread has at most one slot for each pair, so the number of pairs bounds the walk as well as
  // the number the thread gives.
  uint64_t most = std::min<uint64_t>(thread_p->slots, reading_p->pairs.size());
  // Made afresh for each thread: different threads may have a slot for the same pair, and all of
  // them count.
  std::vector<bool> pair_seen(reading_p->pairs.size(), false);
  Walk<slot_s>(reading_p->file_p, thread_p->first_slot, most, [&](const slot_s* slot_p) {
    if (slot_p->pair >= reading_p->pairs.size() || pair_seen[slot_p->pair]) return;
    pair_work_s* pair_p = &reading_p->pairs[slot_p->pair];
    guard_work_s* guard_p = Guard_of(reading_p, slot_p->guard);
    // The slot and its pair must name the same guard. Otherwise the counts would go to one guard
    // and the waits by bucket to another, and the row would disagree with itself.
    if (!pair_p->present || pair_p->guard != slot_p->guard || guard_p == nullptr) return;
    pair_seen[slot_p->pair] = true;  // one slot a pair in a thread: a second is a loop
    Add_site_counts(&pair_p->counts, &slot_p->counts);
    Add_buckets(&guard_p->buckets, slot_p->wait_buckets);
  });
}

// Reads each thread's slots as well as its row, so pairs and guards must be complete before it
// runs.
void Read_threads(reading_s* reading_p) {
  const header_s* header_p = reading_p->header_p;
  double ns_per_tick = reading_p->ns_per_tick;
  std::unordered_set<uint32_t> indices;
  Walk<thread_s>(
      reading_p->file_p, header_p->first_thread, header_p->threads,
      [&](const thread_s* thread_p) {
        // A thread met twice would have its slots added twice to every pair they touch.
        if (!indices.insert(thread_p->index).second) return;
        Read_slots(reading_p, thread_p);
        // The braces zero the plain fields, which have no initial values of their own.
        thread_work_s work{};
        work.index = thread_p->index;
        std::copy(thread_p->windows, thread_p->windows + THREAD_WINDOWS, work.windows);
        thread_row_s* row_p = &work.row;
        row_p->omp_thread = thread_p->omp_thread;
        row_p->tid = thread_p->tid;
        uint64_t region = thread_p->region_total;
        if (thread_p->in_region != 0) {
          // a region still open for it: to its mark, or, when its part never
          // ended (the program ended inside it), to the run's end
          row_p->region_cut = thread_p->region_mark <= thread_p->region_begin;
          // The open part is added to the finished total: with a total of 200, begin 1000 and mark
          // 1500 it gives 700 ticks. With the mark at 900 the region counts as cut, and a run
          // ending at 2000 gives 200 + 1000.
          uint64_t end = row_p->region_cut ? reading_p->end_ticks : thread_p->region_mark;
          // An end at or before the begin adds nothing; the unsigned subtraction would wrap to an
          // enormous time.
          if (end > thread_p->region_begin) region += end - thread_p->region_begin;
          work.last_end = std::max(end, thread_p->last_end);
        } else {
          work.last_end = thread_p->last_end;
        }
        work.first_begin = thread_p->first_begin;
        row_p->region_ns = static_cast<double>(region) * ns_per_tick;
        row_p->after_ns = static_cast<double>(thread_p->after_total) * ns_per_tick;
        row_p->wait_ns = static_cast<double>(thread_p->wait_total) * ns_per_tick;
        row_p->hold_ns = static_cast<double>(thread_p->hold_total) * ns_per_tick;
        row_p->acquisitions = thread_p->acquisitions;
        row_p->releases = thread_p->releases;
        row_p->reentries = thread_p->reentries;
        row_p->involuntary_switches = thread_p->involuntary_switches;
        row_p->voluntary_switches = thread_p->voluntary_switches;
        reading_p->threads.push_back(work);
      });
}

const char* Impl_text(uint32_t impl) {
  // OMPT's ompt_mutex_impl_t
  switch (impl) {
    case 1:
      return "lock";
    case 2:
      return "queuing";
    case 3:
      return "speculative";
    default:
      return "";
  }
}

// A critical section's name from its variable's symbol, or its address.
std::string Critical_label(resolver_s* resolver_p, const reading_s* reading_p,
                           const guard_work_s* guard_p) {
  // A guard without a name's address is the unnamed critical section, and no symbol has to be
  // looked up.
  if (guard_p->name_address == 0) return "critical (unnamed)";
  const object_work_s* object_p = Object_of(reading_p, guard_p->name_object);
  // Finding the symbol takes the object it lies in; without one the text stays empty and the label
  // falls through to the address.
  std::string symbol =
      object_p != nullptr
          ? Symbol_at(resolver_p, object_p->path, object_p->base, guard_p->name_address)
          : "";
  std::string name;
  // Tried from the best to the least: the name inside a critical section's symbol, then the symbol
  // itself if it has another form, then the raw address. A symbol recognised but with an empty
  // name is the unnamed section too.
  if (Critical_name(symbol, &name))
    return name.empty() ? "critical (unnamed)" : "critical (" + name + ")";
  if (!symbol.empty()) return "critical at " + Function_name(symbol.c_str());
  return "critical at " + Hex(guard_p->name_address);
}

// The guards as rows, named in the order they were made: locks and nest
// locks by the thread that made them, critical sections by their names.
void Make_guard_rows(resolver_s* resolver_p, reading_s* reading_p) {
  profile_s* profile_p = reading_p->profile_p;
  // Pointers are sorted in place of the guards, so guard_at stays true and no map or vector moves.
  // The guards vector must not grow while they are in use.
  std::vector<guard_work_s*> made;
  for (guard_work_s& guard : reading_p->guards) made.push_back(&guard);
  std::sort(made.begin(), made.end(), [](const guard_work_s* a_p, const guard_work_s* b_p) {
    return a_p->index < b_p->index;
  });
  // Locks and nest locks of one thread are numbered apart. The first lock of thread 0 is "lock of
  // thread 0" and the second "lock 2 of thread 0", while its first nest lock starts again without
  // a number.
  std::map<std::pair<uint32_t, int32_t>, int> made_by;  // (kind, thread) -> how many so far
  std::vector<uint32_t> row_of(reading_p->guard_at.size(), NO_INDEX);
  for (const guard_work_s* guard_p : made) {
    guard_row_s row;
    row.kind = guard_p->kind;
    row.impl = Impl_text(guard_p->impl);
    row.init_thread = guard_p->init_thread;
    // An index outside the site table becomes NO_INDEX here, so that later readers need to test
    // only for that.
    row.init_site = guard_p->init_site < profile_p->sites.size() ? guard_p->init_site : NO_INDEX;
    row.address = guard_p->address;
    const char* noun = guard_p->kind == GUARD_NEST_LOCK ? "nest lock" : "lock";
    if (guard_p->kind == GUARD_CRITICAL) {
      row.name = Critical_label(resolver_p, reading_p, guard_p);
    } else if (guard_p->init_thread < 0) {
      // With no thread number to name it by, the guard goes by its address.
      row.name = std::string(noun) + " at " + Hex(guard_p->address);
    } else {
      int ordinal = ++made_by[{guard_p->kind, guard_p->init_thread}];
      row.name = ordinal == 1 ? noun : std::string(noun) + " " + std::to_string(ordinal);
      row.name += " of thread " + std::to_string(guard_p->init_thread);
    }
    // The guard's totals are summed in ticks over its pairs and converted once at the end; the
    // maxima take the larger.
    tick_counts_s all;
    for (uint32_t pair : guard_p->pairs) {
      const pair_work_s* pair_p = &reading_p->pairs[pair];
      site_use_s use;
      use.site = pair_p->site < profile_p->sites.size() ? pair_p->site : NO_INDEX;
      use.counts = Ns_counts(&pair_p->counts, reading_p->ns_per_tick);
      row.sites.push_back(use);
      all.acquisitions += pair_p->counts.acquisitions;
      all.found_held += pair_p->counts.found_held;
      all.failed_tests += pair_p->counts.failed_tests;
      all.reentries += pair_p->counts.reentries;
      all.wait_total += pair_p->counts.wait_total;
      all.wait_max = std::max(all.wait_max, pair_p->counts.wait_max);
      all.hold_total += pair_p->counts.hold_total;
      all.hold_max = std::max(all.hold_max, pair_p->counts.hold_max);
    }
    row.counts = Ns_counts(&all, reading_p->ns_per_tick);
    // The row's counts must be ready first, because the longest wait closes the last bucket's
    // range.
    row.waits = Ns_buckets(guard_p->buckets, row.counts.wait_max_ns, reading_p->ns_per_tick);
    // The site waited at longest comes first, then the one with more acquisitions, and at last the
    // lower index, so that equal sites still come in a fixed order.
    std::sort(row.sites.begin(), row.sites.end(), [](const site_use_s& a, const site_use_s& b) {
      if (a.counts.wait_ns != b.counts.wait_ns) return a.counts.wait_ns > b.counts.wait_ns;
      if (a.counts.acquisitions != b.counts.acquisitions)
        return a.counts.acquisitions > b.counts.acquisitions;
      return a.site < b.site;
    });
    // The row's place before the sorting below; it is translated once the final order is known.
    row_of[guard_p->index] = static_cast<uint32_t>(profile_p->guards.size());
    profile_p->guards.push_back(std::move(row));
  }
  std::vector<uint32_t> order(profile_p->guards.size());
  // Indices are sorted instead of rows, because the permutation itself is needed afterwards to
  // translate row_of.
  for (uint32_t at = 0; at < order.size(); ++at) order[at] = at;
  // the heaviest waiting first; among equals locks before critical sections, then as made
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const guard_row_s& x = profile_p->guards[a];
    const guard_row_s& y = profile_p->guards[b];
    if (x.counts.wait_ns != y.counts.wait_ns) return x.counts.wait_ns > y.counts.wait_ns;
    // False sorts before true, so anything but a critical section comes first.
    return (x.kind == GUARD_CRITICAL) < (y.kind == GUARD_CRITICAL);
  });
  std::vector<guard_row_s> sorted;
  std::vector<uint32_t> sorted_at(order.size());
  for (uint32_t at = 0; at < order.size(); ++at) {
    // The inverse of order: if order is 2, 0, 1, then old row 2 is at 0, old row 0 at 1 and old
    // row 1 at 2.
    sorted_at[order[at]] = at;
    // Each row is moved from exactly once, since order holds every index once.
    sorted.push_back(std::move(profile_p->guards[order[at]]));
  }
  profile_p->guards = std::move(sorted);
  // by a guard's index: its row as sorted, for the trace
  for (uint32_t& row : row_of)
    if (row != NO_INDEX) row = sorted_at[row];
  // From here on guard_at gives rows of the sorted profile, and Guard_of must no longer be called.
  reading_p->guard_at = std::move(row_of);
}

// Sorts the working threads themselves, so that a thread has the same place here and in the
// profile's rows; the lanes of the trace are numbered by that place.
void Make_thread_rows(reading_s* reading_p) {
  std::vector<thread_work_s>& threads = reading_p->threads;
  // Negative numbers, the threads seen outside regions, come first.
  std::sort(threads.begin(), threads.end(), [](const thread_work_s& a, const thread_work_s& b) {
    if (a.row.omp_thread != b.row.omp_thread) return a.row.omp_thread < b.row.omp_thread;
    return a.index < b.index;
  });
  std::map<int32_t, int> named;
  // All numbers are counted before any row is named, so that even the first of several equal ones
  // gets its tid.
  for (const thread_work_s& thread : threads) ++named[thread.row.omp_thread];
  profile_s* profile_p = reading_p->profile_p;
  for (thread_work_s& thread : threads) {
    int32_t number = thread.row.omp_thread;
    thread.row.name = number < 0 ? "outside regions" : "thread " + std::to_string(number);
    // the same number in several teams: the system's thread id tells them apart
    if (named[number] > 1) thread.row.name += " (tid " + std::to_string(thread.row.tid) + ")";
    // Numbers start at 0, so the team is the highest plus one: threads 0 to 7 make 8. A negative
    // number adds nothing.
    profile_p->team = std::max<uint32_t>(profile_p->team, number >= 0 ? number + 1u : 0u);
    // The row is copied, and the working thread keeps its name for the reasons Read_window writes.
    profile_p->threads.push_back(thread.row);
  }
}

// Adds onto the profile's totals, so it may run once only, after the guard rows exist.
void Sum_guards(profile_s* profile_p) {
  for (const guard_row_s& row : profile_p->guards) {
    Add_counts(&profile_p->totals, &row.counts);
    Add_buckets(&profile_p->waits, row.waits);
  }
}

std::string Growth_text(uint32_t growth, int32_t error) {
  switch (growth) {
    case GROWTH_OK:
      return "";
    // the report puts the reason in parentheses: none of its own inside them
    case GROWTH_FILE_SIZE_LIMIT:
      return "the file-size limit, ulimit -f";
    case GROWTH_NO_MEMORY:
      // Only this reason carries an error number worth showing, so the error is put into words
      // here alone.
      return std::string("no memory for it: ") + std::strerror(error);
    case GROWTH_FILE_REPLACED:
      return "its descriptor no longer named the profile: the program had put a file of its own "
             "there";
    default:
      return "an unknown reason, " + std::to_string(growth);
  }
}

void Read_lost(reading_s* reading_p) {
  const header_s* header_p = reading_p->header_p;
  lost_s* lost_p = &reading_p->profile_p->lost;
  lost_p->threads = Count(header_p->lost_threads);
  lost_p->guards = Count(header_p->lost_guards);
  lost_p->unmatched_releases = Count(header_p->unmatched_releases);
  lost_p->capped_locks = Count(header_p->capped_locks);
  lost_p->capped_acquisitions = Count(header_p->capped_acquisitions);
  lost_p->deep_acquisitions = Count(header_p->deep_acquisitions);
  lost_p->events = Count(header_p->lost_events);
  // The capped and the deep acquisitions also stay in their own fields; anyone adding up the
  // losses must not count them again.
  lost_p->acquisitions =
      Count(header_p->lost_acquisitions) + lost_p->capped_acquisitions + lost_p->deep_acquisitions;
  // acquired but not yet given back when the program ended: over all
  // threads, since a task may take a guard on one and give it back on another
  thread_row_s all = Thread_totals(reading_p->profile_p);
  // More releases than acquisitions would make the difference negative; that counts as none
  // unfinished.
  lost_p->unfinished = all.acquisitions > all.releases ? all.acquisitions - all.releases : 0;
  lost_p->growth = Growth_text(header_p->growth, header_p->growth_errno);
}

// Capped and deep acquisitions are already inside acquisitions. Lost trace events and a failed
// growth are not part of this answer.
bool Lost_any(const lost_s* lost_p) {
  return lost_p->threads + lost_p->guards + lost_p->acquisitions + lost_p->unmatched_releases +
             lost_p->unfinished >
         0;
}

// The sends and removals of lockpost and critpost, from their two sites;
// the arguments' product only checks them.
void Make_exchange(profile_s* profile_p) {
  exchange_s* exchange_p = &profile_p->exchange;
  const std::vector<std::string>& command = profile_p->run.command;
  // For other programs nothing of the exchange is filled in.
  if (command.empty() || !Is_exchange_program(Base_name(command[0]))) return;
  int32_t threads = 0;
  int32_t messages = 0;
  // The program, the thread count and the message count. With another number of words there is no
  // product to check against.
  if (command.size() == 3) {
    // the programs' own conversion, so that the counts are the ones they ran
    threads = post::Parse_int32(command[1].c_str());
    messages = post::Parse_int32(command[2].c_str());
    // Multiplied in 64 bits: 100,000 threads and 100,000 messages make 10,000,000,000, which 32
    // bits cannot hold.
    if (threads >= 1 && messages >= 0) exchange_p->expected_sends = int64_t{threads} * messages;
  }
  // Kept apart from the number of sends: a Send_msg site with no acquisition still shows that the
  // names could be resolved.
  bool send_seen = false;
  for (const guard_row_s& guard : profile_p->guards) {
    for (const site_use_s& use : guard.sites) {
      if (use.site == NO_INDEX) continue;
      const where_s* where_p = &profile_p->sites[use.site];
      // Looks in the function and in the inlined names too, since a call compiled into its caller
      // may no longer be the site's function.
      auto in = [&](const char* name) {
        return Names_part(where_p->function, name) || Names_part(where_p->inlined, name);
      };
      int64_t count = static_cast<int64_t>(use.counts.acquisitions);
      // A site that carries both names counts as a send only.
      if (in("Send_msg")) {
        exchange_p->sends += count;
        send_seen = true;
        // Guards and sites are already sorted by waiting, so the first place met is the one of the
        // most contended guard.
        if (exchange_p->send_where.empty()) exchange_p->send_where = Where_text(where_p);
      } else if (in("Try_receive")) {
        exchange_p->guarded += count;
        if (exchange_p->removal_where.empty()) exchange_p->removal_where = Where_text(where_p);
      }
    }
  }
  if (!send_seen) {
    // Tells a run with no acquisitions at all from one whose names could not be resolved.
    exchange_p->reason =
        profile_p->totals.acquisitions == 0
            ? "no message was sent"
            : "no site resolved to Send_msg, so sends and removals cannot be told apart (a "
              "build without symbols?)";
    return;
  }
  exchange_p->shown = true;
  // Signed on purpose: 1,000 sends and 990 guarded leave 10, while a negative result is reported
  // below as a mismatch.
  exchange_p->unguarded = exchange_p->sends - exchange_p->guarded;
  std::string says;
  // Stays empty without an expected number; the messages that use it are built only when there is
  // one.
  if (exchange_p->expected_sends >= 0)
    says = "the arguments say " + Grouped(static_cast<uint64_t>(threads)) + " x " +
           Grouped(static_cast<uint64_t>(messages)) + " = " +
           Grouped(static_cast<uint64_t>(exchange_p->expected_sends));
  const run_s* run_p = &profile_p->run;
  // A run that failed, was killed or lost counts can fall short of the arguments for that reason
  // alone, so it is not compared with them.
  bool complete = run_p->status == 0 && run_p->signal == 0 && !Lost_any(&profile_p->lost);
  if (exchange_p->unguarded < 0) {
    exchange_p->mismatch = "the removal site counts more than the send site";
  } else if (complete && exchange_p->expected_sends >= 0) {
    // What the acquisitions leave once the expected sends are taken off. It is compared only when
    // the sends are as expected, and as these are part of the total it is then not negative.
    int64_t derived =
        static_cast<int64_t>(profile_p->totals.acquisitions) - exchange_p->expected_sends;
    if (exchange_p->sends != exchange_p->expected_sends)
      exchange_p->mismatch = "the send site counts " +
                             Grouped(static_cast<uint64_t>(exchange_p->sends)) + " where " + says;
    else if (derived != exchange_p->guarded)
      exchange_p->mismatch = "the removal site counts " +
                             Grouped(static_cast<uint64_t>(exchange_p->guarded)) +
                             ", the acquisitions less the sends " +
                             Grouped(static_cast<uint64_t>(derived));  // the sends are acquisitions
  }
}

// A moment plus a span, the end of time where it would wrap (--trace-from
// and --trace-for of billions of seconds are saturated, not refused).
uint64_t Saturated_sum(uint64_t ticks, uint64_t span) {
  // Tested by subtraction, since the sum itself could wrap before it was compared.
  return ticks > UINT64_MAX - span ? UINT64_MAX : ticks + span;
}

// The trace's window: the candidate holding the run's middle (or the one
// --trace-from set), ended where the first thing that cut it did, so
// every thread's slices cover the same span.
void Read_window(reading_s* reading_p) {
  // Relies on work done before: the threads sorted and named, and guard_at turned into a table of
  // rows.
  const header_s* header_p = reading_p->header_p;
  profile_s* profile_p = reading_p->profile_p;
  window_s* window_p = &profile_p->window;
  window_p->events_per_thread = header_p->trace_events;
  window_p->events_total = header_p->trace_total;
  // The limits above are reported even so; a run without tracing has no window beyond them.
  if (header_p->trace_events == 0) return;
  uint64_t start = reading_p->start_ticks;
  // Never before the start, so the differences taken from it below cannot wrap.
  uint64_t run_end = std::max(reading_p->end_ticks, start);
  uint64_t per_ms = header_p->ticks_per_ms;
  // The largest value means that no starting moment was asked for.
  bool chosen = header_p->trace_from != UINT64_MAX;

  int32_t candidate = -1;
  uint64_t from = 0;
  uint64_t to = run_end;
  std::string ended_by = "the run's end";
  // Keeps the earliest end and its reason. A moment of 0 means it never happened, and on a tie the
  // earlier reason stands: with an end of 5000, cuts at 4000, 0 and 4500 leave 4000.
  auto cut_at = [&](uint64_t ticks, std::string why) {
    if (ticks != 0 && ticks < to) {
      to = ticks;
      ended_by = std::move(why);
    }
  };
  if (chosen) {
    // set from outside: the one window the threads kept, whatever its number
    for (const thread_work_s& thread : reading_p->threads)
      for (const thread_window_s& kept : thread.windows)
        if (kept.window >= 0 && (candidate < 0 || kept.window < candidate))
          candidate = kept.window;
    // The moment asked for counts from the run's start, not from the clock's zero.
    from = Saturated_sum(start, header_p->trace_from);
    if (header_p->trace_for != 0)
      cut_at(Saturated_sum(from, header_p->trace_for), "the span asked for");
  } else {
    // the middle of the span the regions ran in, or of the run without them:
    // the program's start and its end are no part of its work
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
    for (const thread_work_s& thread : reading_p->threads) {
      // A thread without a region says nothing here, and one that begins before the start would
      // let middle - start wrap.
      if (thread.first_begin == 0 || thread.first_begin < start) continue;
      first = std::min(first, thread.first_begin);
      last = std::max(last, std::min(thread.last_end, run_end));
    }
    // Half of the difference is added to the lower end, which cannot overflow as a sum of both
    // could: 1000 and 5000 give 3000.
    uint64_t middle = last > first ? first + (last - first) / 2 : start + (run_end - start) / 2;
    candidate = Window_of(middle - start, per_ms);
    // a thread keeps only the candidates that may still hold the run's
    // middle; with guards taken after the regions, the span's may be gone
    int32_t kept = -1;
    // Finds the lowest window at or after the wanted one that some thread still has. If 3 is
    // wanted and only 4 and 5 were kept, it is 4; with none, the wanted one stays.
    for (const thread_work_s& thread : reading_p->threads)
      for (const thread_window_s& window : thread.windows)
        if (window.window >= candidate && (kept < 0 || window.window < kept)) kept = window.window;
    if (kept > candidate) candidate = kept;
    from = start + Window_start(candidate, per_ms);
    // The last window has no successor to end it and runs on to the end of the run.
    if (candidate + 1 < TRACE_WINDOWS)
      cut_at(start + Window_start(candidate + 1, per_ms), "the window's end");
    if (header_p->trace_for != 0)
      cut_at(Saturated_sum(from, header_p->trace_for), "the span asked for");
  }
  // A window set from outside has no number among the candidates to report.
  window_p->candidate = chosen ? -1 : candidate;
  if (from >= run_end) {
    window_p->ended_by = "the run ended before the window began";
    return;
  }
  // The header's arrays have one entry for each window, so the number is checked before it is used
  // as an index.
  if (candidate >= 0 && candidate < TRACE_WINDOWS) {
    uint64_t full = Count(header_p->window_full_ticks[candidate]);
    // relaxed: as every count, the writers are gone
    uint32_t thread_index = header_p->window_full_thread[candidate].load(std::memory_order_relaxed);
    std::string thread_name = "a thread";
    for (const thread_work_s& thread : reading_p->threads)
      if (thread.index == thread_index) thread_name = thread.row.name;
    cut_at(full, "all threads kept " + Grouped(header_p->trace_total) +
                     " events (--trace-total), the last room taken in " + thread_name);
  }
  // By a thread's place, null where it kept nothing of this window. The pointers reach into the
  // working threads, which must not be sorted or resized any more.
  std::vector<const thread_window_s*> kept_of(reading_p->threads.size(), nullptr);
  for (size_t at = 0; at < reading_p->threads.size(); ++at) {
    for (const thread_window_s& kept : reading_p->threads[at].windows) {
      if (candidate < 0 || kept.window != candidate) continue;
      kept_of[at] = &kept;
      // All threads pass through here before any lane is built: the last one may still shorten the
      // span, and every lane has to be cut to the same end.
      cut_at(kept.full_ticks, reading_p->threads[at].row.name + " kept its " +
                                  Grouped(header_p->trace_events) + " events (--trace-events)");
    }
  }
  window_p->present = true;
  window_p->from_ns = static_cast<double>(from - start) * reading_p->ns_per_tick;
  window_p->to_ns = static_cast<double>(to - start) * reading_p->ns_per_tick;
  window_p->ended_by = ended_by;

  auto since = [&](uint64_t ticks) {
    uint64_t clipped = std::clamp(ticks, from, to);
    return static_cast<double>(clipped - start) * reading_p->ns_per_tick;
  };
  const file_s* file_p = reading_p->file_p;
  for (size_t at = 0; at < reading_p->threads.size(); ++at) {
    const thread_window_s* kept_p = kept_of[at];
    if (kept_p == nullptr) continue;
    lane_s lane;
    // The place in the profile's rows, the same as here since Make_thread_rows sorted both alike.
    lane.thread = static_cast<uint32_t>(at);
    lane.cut = kept_p->events_cut / EVENTS_PER_ACQUISITION;
    // What the thread says it kept, carried across its chunks, so that the list as a whole yields
    // no more than that.
    uint64_t left = kept_p->events_kept / EVENTS_PER_ACQUISITION;
    std::unordered_set<uint64_t> seen;
    for (uint64_t offset = kept_p->first_chunk; offset != 0 && left > 0;) {
      loaded_s<trace_chunk_s> chunk;
      // A chunk met twice or not readable ends the lane; the slices gathered so far are kept.
      if (!seen.insert(offset).second || !Read_record(file_p, offset, &chunk)) break;
      // No figure is taken alone: 500 used in a chunk with room for 400, with 250 left to read,
      // gives 250.
      uint64_t used = std::min<uint64_t>({chunk.get()->used, chunk.get()->capacity, left});
      // Held to what could fit in the file before the buffer is allocated; the read below then
      // checks the exact span.
      std::vector<trace_acquisition_s> acquisitions(
          std::min<uint64_t>(used, file_p->size / sizeof(trace_acquisition_s)));
      if (!Read_bytes(file_p, offset + sizeof(trace_chunk_s), acquisitions.data(),
                      acquisitions.size() * sizeof(trace_acquisition_s)))
        break;
      for (const trace_acquisition_s& taken : acquisitions) {
        // only what overlaps the span, cut to it
        if (taken.released <= from || taken.began >= to || taken.released < taken.began) continue;
        // Gives the row in the sorted profile. An acquisition whose guard has no record is dropped
        // just below, while one with an unknown site is kept without it.
        uint32_t guard = taken.guard < reading_p->guard_at.size() ? reading_p->guard_at[taken.guard]
                                                                   : NO_INDEX;
        if (guard == NO_INDEX) continue;
        uint32_t site = taken.site < profile_p->sites.size() ? taken.site : NO_INDEX;
        // With a span from 1000 to 2000, a wait begun at 900, acquired at 1100 and released at
        // 2300 becomes 1000, 1100, 2000, then nanoseconds from the run's start. An acquisition
        // stamped before its beginning counts as no wait.
        lane.slices.push_back({since(taken.began), since(std::max(taken.acquired, taken.began)),
                               since(taken.released), guard, site});
      }
      // Counts what was read, including what fell outside the span.
      left -= used;
      offset = chunk.get()->next;
    }
    std::stable_sort(lane.slices.begin(), lane.slices.end(),
                     [](const slice_s& a, const slice_s& b) { return a.began_ns < b.began_ns; });
    // A thread that kept the window gets its lane even if no slice overlaps the span.
    window_p->lanes.push_back(std::move(lane));
  }
}

// Involuntary switches more often than this, on average over the threads'
// time in regions, earn a warning: once every 10 ms. A thread with a
// processor of its own is switched out only by the machine's other work,
// and when that work takes a scheduler's slice (a few ms) each time, such a
// thread is off its processor for a third of its time. A few switches in a
// short run say nothing of the machine.
constexpr double SWITCHES_PER_SECOND_WARNED = 100;
// Needed besides the rate: 5 switches in 10 ms are 500 a second, yet too few to warn about.
constexpr int64_t SWITCHES_WARNED_AT_LEAST = 10;

void Make_warnings(profile_s* profile_p) {
  uint32_t team = profile_p->team;
  // A processor count of 0 gives nothing to compare with, so there is no warning.
  if (profile_p->cpus > 0 && team > profile_p->cpus)
    profile_p->warnings.push_back(
        "warning: the team of " + Grouped(team) + " threads outnumbers the " +
        Grouped(profile_p->cpus) + (profile_p->cpus == 1 ? " processor" : " processors") +
        " the program may run on: a holder switched out stalls every waiter");
  int64_t switches = 0;
  double region_ns = 0;
  for (const thread_row_s& thread : profile_p->threads) {
    // A negative number stands for no count. The thread's time is left out with it, so that the
    // average covers only threads that have both.
    if (thread.involuntary_switches < 0 || thread.region_ns <= 0) continue;
    switches += thread.involuntary_switches;
    region_ns += thread.region_ns;
  }
  // 300 switches in 2e9 ns of regions are 150 a second. Without any such time the rate is 0 and
  // the division is not made.
  double per_second = region_ns > 0 ? static_cast<double>(switches) / (region_ns / 1e9) : 0;
  if (per_second > SWITCHES_PER_SECOND_WARNED && switches >= SWITCHES_WARNED_AT_LEAST) {
    profile_p->warnings.push_back(
        "warning: the threads were switched out " + Grouped(std::llround(per_second)) +
        " times a second of their time in regions (" + Grouped(static_cast<uint64_t>(switches)) +
        " in all): other work, or their own team, wanted their processors, and a holder "
        "switched out stalls every waiter");
  }
}

// Why the run has nothing to show, or "" when it has.
std::string Nothing_seen(const header_s* header_p, const profile_s* profile_p) {
  // Asked from the earliest cause to the latest: a profiler that was never loaded also has no
  // front and no guards, and the first reason is the one that explains the rest.
  if (!header_p->attached)
    return "the profiler was not loaded into the program (a static or set-user-ID program "
           "ignores LD_PRELOAD): nothing was measured";
  // relaxed: the writers are gone
  uint32_t front = header_p->front.load(std::memory_order_relaxed);
  if (front == FRONT_NONE)
    return "the process postprof started used no OpenMP runtime it could measure (libgomp, "
           "libomp); programs it starts are not measured: exec them";
  if (front == FRONT_OMPT && !header_p->tool_started)
    return "LLVM's runtime did not start the profiler's tool (is OMP_TOOL disabled?): "
           "nothing was measured";
  // Guards that were lost or capped show that the program did use some, so the empty table is then
  // not put down to the program.
  if (profile_p->guards.empty() && profile_p->lost.guards == 0 &&
      profile_p->lost.capped_locks == 0)
    return "the program used no OpenMP lock or critical section";
  return "";
}

}  // namespace

// Joins the words with single spaces and quotes nothing, so a word with a space in it cannot be
// told from two.
std::string Command_text(const run_s* run_p) {
  std::string text;
  for (const std::string& word : run_p->command) text += (text.empty() ? "" : " ") + word;
  return text;
}

int Exit_status(const run_s* run_p) {
  // The shell's convention for a program ended by a signal: signal 11 gives 139.
  return run_p->signal != 0 ? 128 + run_p->signal : run_p->status;
}

// Takes the best description there is: function with file and line, function with object, file and
// line alone, then an address. With none of these the text is empty.
std::string Where_text(const where_s* where_p) {
  std::string object = Base_name(where_p->object);
  std::string place = where_p->file.empty()
                          ? ""
                          : Short_path(where_p->file) + ":" + std::to_string(where_p->line);
  if (!where_p->function.empty() && !place.empty()) return where_p->function + " at " + place;
  if (!where_p->function.empty())
    return object.empty() ? where_p->function : where_p->function + " in " + object;
  if (!place.empty()) return place;
  if (where_p->address == 0) return "";
  // the address in the file, the same from run to run
  uint64_t address = where_p->address >= where_p->object_base
                         ? where_p->address - where_p->object_base
                         : where_p->address;
  // With an object the address is shown relative to its base: 0x401234 in an object at 0x400000
  // becomes 0x1234. Without one there is no base to trust, and the address stands as recorded.
  return object.empty() ? Hex(where_p->address) : Hex(address) + " in " + object;
}

// Counts and times add up; the longest wait and hold take the larger of the two.
void Add_counts(counts_s* into_p, const counts_s* from_p) {
  into_p->acquisitions += from_p->acquisitions;
  into_p->found_held += from_p->found_held;
  into_p->failed_tests += from_p->failed_tests;
  into_p->reentries += from_p->reentries;
  into_p->wait_ns += from_p->wait_ns;
  into_p->wait_max_ns = std::max(into_p->wait_max_ns, from_p->wait_max_ns);
  into_p->hold_ns += from_p->hold_ns;
  into_p->hold_max_ns = std::max(into_p->hold_max_ns, from_p->hold_max_ns);
}

// Needs the buckets ascending. With counts of 6, 3 and 1 and a fraction of 0.75, 7.5 is rounded up
// to 8 waits, which the second bucket reaches, and its midpoint is the answer. No waits at all
// give 0.
double Quantile_ns(const std::vector<bucket_s>& buckets, double maximum_ns, double fraction) {
  uint64_t total = 0;
  for (const bucket_s& bucket : buckets) total += bucket.count;
  if (total == 0) return 0;
  // the first bucket that reaches the fraction of all waits
  double wanted = std::ceil(fraction * static_cast<double>(total));
  uint64_t seen = 0;
  for (const bucket_s& bucket : buckets) {
    seen += bucket.count;
    if (static_cast<double>(seen) >= wanted)
      return std::min((bucket.low_ns + bucket.high_ns) / 2, maximum_ns);
  }
  // Reached only when the fraction asks for more waits than there are.
  return maximum_ns;
}

thread_row_s Thread_totals(const profile_s* profile_p) {
  thread_row_s all;
  all.name = "all threads";
  // Set to zero here because a negative value means no count, and the sums must start from
  // nothing.
  all.involuntary_switches = 0;
  all.voluntary_switches = 0;
  for (const thread_row_s& thread : profile_p->threads) {
    all.region_ns += thread.region_ns;
    all.after_ns += thread.after_ns;
    all.wait_ns += thread.wait_ns;
    all.hold_ns += thread.hold_ns;
    all.acquisitions += thread.acquisitions;
    all.releases += thread.releases;
    all.reentries += thread.reentries;
    all.region_cut = all.region_cut || thread.region_cut;
    // Threads without a count are passed over, so their negative mark does not lower the sum.
    if (thread.involuntary_switches > 0) all.involuntary_switches += thread.involuntary_switches;
    if (thread.voluntary_switches > 0) all.voluntary_switches += thread.voluntary_switches;
  }
  return all;
}

// Holds for the whole process from then on, not only for the reading.
void Exit_when_memory_runs_out() { std::set_new_handler(Out_of_memory); }

// False means the file could not be used, and the reason is in nothing. True means the model is
// filled, though nothing may then still say why there is little to show.
bool Read_profile(int map_fd, const run_s* run_p, profile_s* profile_p) {
  // whatever the model costs fails cleanly, with the reason and status 125
  Exit_when_memory_runs_out();
  profile_p->run = *run_p;
  struct stat status {};
  if (fstat(map_fd, &status) != 0) {
    profile_p->nothing = std::string("the profile could not be read: ") + std::strerror(errno);
    return false;
  }
  file_s file{map_fd, static_cast<uint64_t>(status.st_size)};
  profile_p->profile_bytes = file.size;
  // Must live to the end of this function: header_p and the reading point into it.
  loaded_s<header_s> header;
  if (file.size < HEADER_BYTES || !Read_bytes(&file, 0, header.bytes, sizeof(header_s))) {
    profile_p->nothing = "the profile could not be read: it is shorter than its header";
    return false;
  }
  const header_s* header_p = header.get();
  // Checked before any other field is used, since in another format their places would mean
  // something else.
  if (header_p->magic != MAGIC) {
    profile_p->nothing = "the profile could not be read: it is not of this version's format";
    return false;
  }
  // The start recorded in the profile is preferred; 0 means none was recorded, and the launcher's
  // own start is used.
  reading_s reading{&file, header_p, profile_p, run_p->ns_per_tick,
                    header_p->start_ticks != 0 ? header_p->start_ticks : run_p->start_ticks,
                    run_p->end_ticks, {}, {}, {}, {}, {}};
  // relaxed: the writers are gone
  profile_p->front = header_p->front.load(std::memory_order_relaxed);
  profile_p->clock = header_p->clock;
  profile_p->clock_floor_ticks = header_p->clock_floor;
  profile_p->clock_floor_ns = static_cast<double>(header_p->clock_floor) * run_p->ns_per_tick;
  profile_p->cpus = header_p->cpus;
  profile_p->guard_cap = header_p->guard_cap;
  profile_p->held_cap = header_p->held_cap;
  profile_p->pid = header_p->pid;

  // The order of these five matters: sites copy from objects, pairs look up guards, and the
  // threads' slots add to pairs and guards.
  Read_objects(&reading);
  Read_sites(&reading);
  Read_guards(&reading);
  Read_pairs(&reading);
  Read_threads(&reading);

  // One resolver serves the sites and the critical sections' names, so it is ended only after
  // both.
  resolver_s resolver;
  for (where_s& where : profile_p->sites) Resolve_where(&resolver, &where);
  Make_guard_rows(&resolver, &reading);
  Resolver_end(&resolver);
  // The threads' rows must exist before Read_lost adds them up, and before Read_window uses their
  // places and names.
  Make_thread_rows(&reading);
  Sum_guards(profile_p);
  Read_lost(&reading);
  // Compares totals and losses, so it follows both, and it reads the function names resolved
  // above.
  Make_exchange(profile_p);
  Read_window(&reading);
  Make_warnings(profile_p);
  // Comes last because it judges by the guard rows and the losses.
  profile_p->nothing = Nothing_seen(header_p, profile_p);
  return true;
}

}  // namespace postprof
