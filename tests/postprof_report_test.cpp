// postprof's reading and reports: a profile file written here, record by
// record, read back to exact numbers; the bounds that keep a damaged file
// from crashing the reader or being counted twice; the CSV's quoting;
// --compare and its refusals; sites resolved in a small object built with
// and without debug information; the trace's window and its UTF-8.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "compare.hpp"
#include "html.hpp"
#include "profile.hpp"
#include "records.hpp"
#include "report_csv.hpp"
#include "report_text.hpp"
#include "sites.hpp"
#include "trace.hpp"

namespace {

// A file of this test process's own: ctest runs tests side by side in one folder.
std::string Own_temp(const char* name) {
  // The process id keeps two test processes apart, but two tests of one process that give the same
  // name share a path: "postprof-a.csv" and "postprof-good.csv" are each used by more than one
  // test. Each such test therefore removes its file before it ends.
  return testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

using namespace postprof;

// --- a profile file, made record by record ---

struct image_s {
  // Owned by whoever called Image_begin. Read_image frees it after the read; a test that calls
  // Image_file itself frees it by hand.
  unsigned char* bytes_p;
  // The buffer is allocated once at this size and never moved, so pointers returned by the Make
  // functions stay good while later records are added.
  uint64_t capacity;
  // Offset just past the last record, with its extra bytes. It is also the length of the file that
  // Image_file writes, so a test cuts the file short by lowering it.
  uint64_t end;
};

// Starts an image that holds a header and no records. Lists are linked by file offset, and 0 ends
// a list: it can't be mistaken for a record, since the header lies there.
void Image_begin(image_s* image_p, uint64_t capacity) {
  // With the buffer itself aligned to LINE, a record at an offset that is a multiple of LINE also
  // has an address that is one.
  image_p->bytes_p = static_cast<unsigned char*>(std::aligned_alloc(LINE, capacity));
  // The gaps that alignment leaves between records are written to the file with everything else,
  // so they are given a fixed value here.
  std::memset(image_p->bytes_p, 0, capacity);
  image_p->capacity = capacity;
  // Records start after the HEADER_BYTES reserved for the header, however many of those bytes
  // header_s itself takes up.
  image_p->end = HEADER_BYTES;
  new (image_p->bytes_p) header_s();
}

// The header was made by placement new in plain bytes, so std::launder is what turns the byte
// pointer into a usable pointer to that object.
header_s* Header(image_s* image_p) { return std::launder(reinterpret_cast<header_s*>(image_p->bytes_p)); }

// Reaches a record from an offset stored in a list or in another record. It checks neither bounds
// nor type: the caller must know that a Record was made at that very offset.
template <class Record>
Record* At(image_s* image_p, uint64_t offset) {
  return std::launder(reinterpret_cast<Record*>(image_p->bytes_p + offset));
}

// A new record at the file's end (extra bytes after it), and its offset.
template <class Record>
Record* Make(image_s* image_p, uint64_t* offset_p, uint64_t extra = 0) {
  uint64_t offset = (image_p->end + LINE - 1) / LINE * LINE;
  // The extra bytes belong to the record before them: a text's characters or a chunk's
  // acquisitions. Counting them into the end keeps the next record from being laid over them.
  image_p->end = offset + sizeof(Record) + extra;
  // A capacity chosen too small for a test's records shows up here, as a failed expectation,
  // before the record is constructed.
  EXPECT_LE(image_p->end, image_p->capacity);
  *offset_p = offset;
  // The empty parentheses value-initialise the record, so a field that a maker does not set has
  // its zero or its declared default rather than garbage.
  return new (image_p->bytes_p + offset) Record();
}

// Stores the characters with their terminating zero, while the length leaves that zero out: "prog"
// has length 4 and takes 5 bytes after the text_s. The offset returned is what another record
// keeps to refer to the text.
uint64_t Make_text(image_s* image_p, const std::string& text) {
  uint64_t offset = 0;
  text_s* text_p = Make<text_s>(image_p, &offset, text.size() + 1);
  text_p->length = text.size();
  std::memcpy(Text_bytes(text_p), text.c_str(), text.size() + 1);
  return offset;
}

// Each list is linked newest first, as the library links them.
void Make_object(image_s* image_p, uint32_t index, const std::string& path, uint64_t base) {
  // The path is made first, as a record of its own, because the object stores its offset. The
  // object then becomes the head of the header's list, with the former head as its next.
  header_s* header_p = Header(image_p);
  uint64_t path_offset = Make_text(image_p, path);
  uint64_t offset = 0;
  object_s* object_p = Make<object_s>(image_p, &offset);
  *object_p = {header_p->first_object, index, 0, base, path_offset};
  header_p->first_object = offset;
  ++header_p->objects;
}

// The object is given by its index, not by its offset, and NO_INDEX stands for a site that belongs
// to no object. The address is the absolute one; the object's base is subtracted when a report
// shows it.
void Make_site(image_s* image_p, uint32_t index, uint32_t object, uint64_t address) {
  header_s* header_p = Header(image_p);
  uint64_t offset = 0;
  site_s* site_p = Make<site_s>(image_p, &offset);
  *site_p = {header_p->first_site, index, object, address};
  header_p->first_site = offset;
  ++header_p->sites;
}

// Returns the record so that a test can fill in more of it, such as its wait buckets. An
// init_thread of -1 and an init_site of NO_INDEX mean that it is not known where the guard was
// made.
guard_s* Make_guard(image_s* image_p, uint32_t index, uint32_t kind, int32_t init_thread,
                    uint32_t init_site, uint64_t address) {
  header_s* header_p = Header(image_p);
  uint64_t offset = 0;
  guard_s* guard_p = Make<guard_s>(image_p, &offset);
  // The old head has to be saved as this guard's next before first_guard is overwritten below, or
  // the guards made earlier would drop out of the list.
  guard_p->next = header_p->first_guard;
  guard_p->index = index;
  guard_p->kind = kind;
  guard_p->address = address;
  // Zero would name object 0, which is a real one in the sample, so a guard without a name's
  // object has to say so with NO_INDEX.
  guard_p->name_object = NO_INDEX;
  guard_p->init_thread = init_thread;
  guard_p->init_site = init_site;
  header_p->first_guard = offset;
  ++header_p->guards;
  return guard_p;
}

// Counts of one pair or one slot, as the test gives them.
struct given_s {
  // The braces in the tests follow this order, and the four times are in ticks. {5, 2, 1, 0, 1000,
  // 400, 600, 200} is 5 acquisitions, 2 found held, 1 failed test, no reentry, 1000 ticks waited
  // with 400 the longest, and 600 held with 200 the longest.
  uint64_t acquisitions, found_held, failed_tests, reentries, wait_total, wait_max, hold_total,
      hold_max;
};

// A template so that one function fills both the counts of a pair and those of a thread's slot,
// whichever count type each of them holds.
template <class Count>
void Give(site_counts_s<Count>* counts_p, const given_s& given) {
  counts_p->acquisitions = given.acquisitions;
  counts_p->found_held = given.found_held;
  counts_p->failed_tests = given.failed_tests;
  counts_p->reentries = given.reentries;
  counts_p->wait_total = given.wait_total;
  counts_p->wait_max = given.wait_max;
  counts_p->hold_total = given.hold_total;
  counts_p->hold_max = given.hold_max;
}

// A pair is one guard used at one site, both given by index. Its counts are one part of the
// guard's figures: the reader adds the counts of the threads' slots for the same pair to them.
void Make_pair(image_s* image_p, uint32_t index, uint32_t guard, uint32_t site,
               const given_s& given) {
  header_s* header_p = Header(image_p);
  uint64_t offset = 0;
  pair_s* pair_p = Make<pair_s>(image_p, &offset);
  pair_p->next = header_p->first_pair;
  pair_p->index = index;
  pair_p->guard = guard;
  pair_p->site = site;
  Give(&pair_p->counts, given);
  header_p->first_pair = offset;
  ++header_p->pairs;
}

// Makes a thread that has done nothing yet: no regions, no acquisitions, no slots. The test fills
// in the totals through the pointer returned, and that same pointer is what Make_slot and
// Make_window need to attach their records.
thread_s* Make_thread(image_s* image_p, uint32_t index, int32_t omp_thread) {
  header_s* header_p = Header(image_p);
  uint64_t offset = 0;
  thread_s* thread_p = Make<thread_s>(image_p, &offset);
  thread_p->next = header_p->first_thread;
  thread_p->index = index;
  thread_p->tid = 1000 + static_cast<int32_t>(index);
  thread_p->omp_thread = omp_thread;
  // -1 means that the count of switches is not known, which differs from a thread that was not
  // switched out at all. The rate in the warning leaves such a thread out.
  thread_p->involuntary_switches = -1;
  thread_p->voluntary_switches = -1;
  // Marks the thread's places for trace windows as unused. The zero that Make leaves there would
  // read as candidate number 0.
  for (thread_window_s& window : thread_p->windows) window.window = -1;
  header_p->first_thread = offset;
  ++header_p->threads;
  return thread_p;
}

// Slots hang on their thread's own list, not on one of the header's, so a thread that can't be
// read takes its slots with it. The guard is stored beside the pair, and the caller must give the
// guard that the pair has.
slot_s* Make_slot(image_s* image_p, thread_s* thread_p, uint32_t pair, uint32_t guard,
                  const given_s& given) {
  uint64_t offset = 0;
  slot_s* slot_p = Make<slot_s>(image_p, &offset);
  slot_p->next = thread_p->first_slot;
  slot_p->pair = pair;
  slot_p->guard = guard;
  Give(&slot_p->counts, given);
  thread_p->first_slot = offset;
  ++thread_p->slots;
  return slot_p;
}

// One candidate window of a thread's trace, its acquisitions in one chunk.
void Make_window(image_s* image_p, thread_s* thread_p, int slot, int32_t window,
                 const std::vector<trace_acquisition_s>& taken, uint64_t full_ticks) {
  // The slot argument is the place in the thread's array of kept windows, while window is the
  // candidate's number. The two are independent, and the sample puts the candidate that matters in
  // place 1 for thread 0.
  uint64_t offset = 0;
  // The acquisitions lie directly behind the chunk's own fields, so room for them is asked for as
  // extra bytes. The chunk is made exactly full: capacity and used are the same number.
  trace_chunk_s* chunk_p =
      Make<trace_chunk_s>(image_p, &offset, taken.size() * sizeof(trace_acquisition_s));
  chunk_p->capacity = static_cast<uint32_t>(taken.size());
  chunk_p->used = static_cast<uint32_t>(taken.size());
  std::copy(taken.begin(), taken.end(), Chunk_acquisitions(chunk_p));
  thread_window_s* kept_p = &thread_p->windows[slot];
  kept_p->window = window;
  kept_p->first_chunk = offset;
  // Each acquisition counts as three events, so the four acquisitions of thread 0 in the sample's
  // chosen window are 12 events kept.
  kept_p->events_kept = 3 * taken.size();
  // The counter's reading when the thread reached its bound on events, on the same scale as Ms
  // gives, or 0 when it did not reach it.
  kept_p->full_ticks = full_ticks;
}

// The image into a file of its own, at the length given (the image's end unless shorter).
int Image_file(const image_s* image_p, uint64_t length = UINT64_MAX) {
  // An anonymous file in memory needs no name in the test folder and is gone once its last
  // descriptor is closed. The caller owns the descriptor returned.
  int fd = memfd_create("postprof-report-test", MFD_CLOEXEC);
  // A length can shorten the file but not lengthen it: the default UINT64_MAX gives way to the
  // image's end.
  uint64_t size = std::min(length, image_p->end);
  // The write leaves the descriptor's offset at the file's end, and the descriptor is handed on
  // like that.
  EXPECT_EQ(write(fd, image_p->bytes_p, size), static_cast<ssize_t>(size));
  return fd;
}

// The image read back as the launcher reads a profile, the image then gone.
bool Read_image(image_s* image_p, const run_s* run_p, profile_s* profile_p,
                uint64_t length = UINT64_MAX) {
  // Takes the image over: after this call its bytes are freed, whether the read succeeded or not,
  // so one image can be read just once. The result and the profile are those of Read_profile,
  // unchanged.
  int fd = Image_file(image_p, length);
  bool read = Read_profile(fd, run_p, profile_p);
  close(fd);
  std::free(image_p->bytes_p);
  return read;
}

// --- the run every reading test starts from ---

constexpr double NS_PER_TICK = 0.5;  // a 2 GHz counter
// Not zero on purpose of the arithmetic: a time in the profile comes out right only if the start
// has been subtracted from the counter's reading.
constexpr uint64_t START = 1000000;
// At half a nanosecond a tick, 2,000,000 ticks are 1,000,000 ns, one millisecond. The run below is
// thus 40,000,000 ticks long.
constexpr uint64_t TICKS_PER_MS = 2000000;
constexpr uint64_t RUN_TICKS = 20 * TICKS_PER_MS;

run_s Test_run(std::vector<std::string> command = {"prog", "4", "100"}) {
  run_s run;
  run.command = std::move(command);
  run.seconds = 0.02;
  run.start_ticks = START;
  run.end_ticks = START + RUN_TICKS;
  run.ns_per_tick = NS_PER_TICK;
  // These three fractions are exact in binary, so they can be compared after a trip through the
  // CSV without rounding. The last, 0.125, prints as 0.12 in the text report.
  run.load_average[0] = 0.5;
  run.load_average[1] = 0.25;
  run.load_average[2] = 0.125;
  return run;
}

// Turns milliseconds into the run to the absolute reading of the counter: Ms(5) is 1,000,000 +
// 10,000,000 = 11,000,000. The cast drops a fraction of a tick, which the trace tests allow for in
// their tolerance.
uint64_t Ms(double ms) { return START + static_cast<uint64_t>(ms * TICKS_PER_MS); }

// Four guards, four pairs at three sites, three threads with slots, and a
// trace window that one thread's own bound ends early while another thread
// ended before it.
void Make_sample(image_s* image_p) {
  // The expected numbers in many tests below are sums over these records, so a change to a count
  // here has to be carried into them.
  Image_begin(image_p, 1 << 20);
  header_s* header_p = Header(image_p);
  header_p->magic = MAGIC;
  header_p->clock = CLOCK_CYCLES;
  // The bound on events that ends the trace window; it comes back in the text as "thread 1 kept
  // its 30 events".
  header_p->trace_events = 30;
  header_p->trace_total = 1000;
  header_p->start_ticks = START;
  header_p->ticks_per_ms = TICKS_PER_MS;
  // UINT64_MAX asks for the window around the run's middle rather than for one from a given time.
  header_p->trace_from = UINT64_MAX;
  header_p->attached = 1;
  header_p->front.store(FRONT_LIBGOMP, std::memory_order_relaxed);  // no other thread
  header_p->pid = 4242;
  header_p->cpus = 2;
  // In ticks: 40 of them are the 20 ns that the reports name as the clock's floor.
  header_p->clock_floor = 40;
  // The two caps matter for the reports' wording alone: the page speaks of "the profile's 65,536
  // guards" and of a task that "held 16 guards already".
  header_p->guard_cap = 65536;
  header_p->held_cap = 16;
  header_p->lost_events.store(7, std::memory_order_relaxed);  // no other thread

  // The path does not exist, so sites can't be resolved to functions and are shown by offset in
  // the object: 0x401300 less the base 0x400000 is "0x1300 in prog".
  Make_object(image_p, 0, "/nonexistent/prog", 0x400000);
  Make_site(image_p, 0, 0, 0x401100);  // where locks are made
  Make_site(image_p, 1, 0, 0x401200);
  Make_site(image_p, 2, 0, 0x401300);

  // The names come from how each guard was made. Guards 0 and 1 were both made by thread 1, so
  // they are "lock of thread 1" and "lock 2 of thread 1"; guard 2 is "critical (unnamed)"; guard
  // 3, whose maker is unknown, is named by its address, "lock at 0xa300".
  guard_s* first_p = Make_guard(image_p, 0, GUARD_LOCK, 1, 0, 0xa000);
  // Four waits kept in the guard record itself. Thread 0's slot below adds six more in the same
  // bucket, which makes the 10 that the reading test expects there.
  first_p->wait_buckets[Bucket_of(100)].store(4, std::memory_order_relaxed);  // no other thread
  Make_guard(image_p, 1, GUARD_LOCK, 1, 0, 0xa100);
  Make_guard(image_p, 2, GUARD_CRITICAL, -1, NO_INDEX, 0);
  Make_guard(image_p, 3, GUARD_LOCK, -1, NO_INDEX, 0xa300);

  // The arguments before the braces are the pair's index, its guard and its site. Pairs 0 and 1
  // share guard 0 at two sites, which is what puts two site rows under "lock of thread 1".
  Make_pair(image_p, 0, 0, 1, {5, 2, 1, 0, 1000, 400, 600, 200});
  Make_pair(image_p, 1, 0, 2, {3, 0, 0, 0, 200, 100, 300, 120});
  Make_pair(image_p, 2, 2, 1, {4, 1, 0, 0, 8000, 5000, 40, 10});
  Make_pair(image_p, 3, 1, 2, {1, 0, 0, 0, 10, 10, 20, 20});

  // The thread's totals are given independently of its slots: 20 acquisitions here, against the 12
  // in its two slots. Thread rows are checked against the totals, guard rows against the pairs and
  // slots.
  thread_s* zero_p = Make_thread(image_p, 0, 0);
  zero_p->regions = 1;
  // 10,000,000 ticks are 5 ms in regions. The 100,000 ticks after its part are 0.05 ms, which is
  // 0.4% of the 14 ms that the three threads spent in regions.
  zero_p->region_total = 10000000;
  zero_p->after_total = 100000;
  zero_p->wait_total = 2000000;
  zero_p->hold_total = 1000000;
  zero_p->acquisitions = 20;
  zero_p->releases = 20;
  zero_p->involuntary_switches = 30;
  zero_p->voluntary_switches = 9;
  // Ten more acquisitions for pair 0, with the longest wait of that guard, 900 ticks. The reader
  // has to take the larger of the maxima, 900 and not 400, while it adds up the totals.
  slot_s* slot_p = Make_slot(image_p, zero_p, 0, 0, {10, 3, 0, 0, 3000, 900, 500, 100});
  slot_p->wait_buckets[Bucket_of(100)] = 6;
  slot_p->wait_buckets[Bucket_of(900)] = 4;
  Make_slot(image_p, zero_p, 2, 2, {2, 2, 0, 0, 20000, 15000, 8, 4});

  // Its closed regions total 2 ms. The one still open began at 15 ms and is counted up to the
  // run's end at 20 ms, which makes 7 ms in all and sets region_cut.
  thread_s* one_p = Make_thread(image_p, 1, 1);
  one_p->regions = 2;
  one_p->region_total = 4000000;
  one_p->in_region = 1;  // the program ended inside a region: it runs to the end
  one_p->region_begin = Ms(15);
  one_p->wait_total = 500000;
  one_p->hold_total = 250000;
  one_p->acquisitions = 6;
  one_p->releases = 5;  // one held as the program ended
  one_p->involuntary_switches = 10;
  Make_slot(image_p, one_p, 1, 0, {1, 1, 0, 0, 50, 50, 60, 60});

  // Its switches stay at -1, not known. In regions it has 1 ms closed and 1 ms from 16 to 17 ms, 2
  // ms together; the mark makes the open region count as ended, so region_cut stays false.
  thread_s* two_p = Make_thread(image_p, 2, 2);
  two_p->region_total = 2000000;
  two_p->in_region = 1;  // a worker whose part ended at 17 ms: its region ends there
  two_p->region_begin = Ms(16);
  two_p->region_mark = Ms(17);
  two_p->acquisitions = 1;
  two_p->releases = 1;

  // The run's middle, 10 ms, is in candidate 7: from 8 ms to 11.31 ms.
  int32_t candidate = Window_of(RUN_TICKS / 2, TICKS_PER_MS);
  // A decoy in thread 0's first place: a reader that took place 0, instead of looking for the
  // candidate by its number, would show this acquisition. In each entry the three times are
  // followed by the guard's index and the site's.
  Make_window(image_p, zero_p, 0, candidate - 1, {{Ms(5), Ms(5.1), Ms(5.2), 0, 1}}, 0);
  Make_window(image_p, zero_p, 1, candidate,
              {{Ms(7.9), Ms(8.0), Ms(8.1), 0, 1},    // began before the window: cut to it
               {Ms(8.5), Ms(8.6), Ms(9.0), 2, 1},
               {Ms(9.5), Ms(9.8), Ms(10.5), 0, 2},   // runs past the window's end: cut to it
               {Ms(10.6), Ms(10.7), Ms(10.8), 0, 1}},  // after it: left out
              0);
  // thread 1 kept its 30 events by 10 ms: every thread's window ends there
  Make_window(image_p, one_p, 0, candidate, {{Ms(8.2), Ms(8.3), Ms(8.4), 1, 2}}, Ms(10));
  // thread 2 ended at 9 ms
  Make_window(image_p, two_p, 0, candidate, {{Ms(8.7), Ms(8.8), Ms(8.9), 3, NO_INDEX}}, 0);
  // Set after the last record of the sample is made. Records that a test's edit adds later lie
  // beyond this value and are still expected to be read.
  header_p->end = image_p->end;
}

// The sample, edited first where a test says how, read back with the test's run.
bool Read_sample(profile_s* profile_p, const std::function<void(image_s*)>& edit = {}) {
  // The edit works on the image before it becomes a file, so it can change fields, break links or
  // add records. The image is gone when this returns; what remains is the profile.
  image_s image;
  Make_sample(&image);
  // A std::function that holds nothing converts to false, which is how the default argument leaves
  // the sample as it is.
  if (edit) edit(&image);
  run_s run = Test_run();
  return Read_image(&image, &run, profile_p);
}

// The pointer is into the profile's own vector, so it holds only while the profile lives and its
// guards are not rearranged.
const guard_row_s* Guard_named(const profile_s* profile_p, const std::string& name) {
  for (const guard_row_s& guard : profile_p->guards)
    if (guard.name == name) return &guard;
  return nullptr;
}

// Checks each figure of the model against the sample's records. The expected values are the ticks
// of the pair and of the matching slots added up and then halved, as one tick is 0.5 ns.
TEST(PostprofRead, ASyntheticProfileReadsBackToExactNumbers) {
  image_s image;
  Make_sample(&image);
  run_s run = Test_run();
  profile_s profile;
  ASSERT_TRUE(Read_image(&image, &run, &profile));
  EXPECT_EQ(profile.nothing, "");
  EXPECT_EQ(profile.pid, 4242);
  EXPECT_EQ(profile.cpus, 2u);
  EXPECT_EQ(profile.team, 3u);
  EXPECT_DOUBLE_EQ(profile.clock_floor_ns, 20);

  // the heaviest waiting first: the critical section 28,000 ticks, the first lock 4,250
  std::vector<std::string> names;
  for (const guard_row_s& guard : profile.guards) names.push_back(guard.name);
  EXPECT_EQ(names, (std::vector<std::string>{"critical (unnamed)", "lock of thread 1",
                                             "lock 2 of thread 1", "lock at 0xa300"}));
  // Times here are in ns. For "lock of thread 1" the acquisitions are 5 + 3 from the pairs and 10
  // + 1 from the slots, 19; the waits are 1000 + 200 + 3000 + 50 = 4250 ticks, 2125 ns.
  struct {
    const char* guard;
    counts_s counts;  // pair records and every thread's slots
    std::vector<std::pair<uint32_t, uint64_t>> sites;  // site, acquisitions, heaviest waiting first
    uint64_t waits;  // in the buckets
  } const cases[] = {
      {"critical (unnamed)", {6, 3, 0, 0, 14000, 7500, 24, 5}, {{1, 6}}, 0},
      {"lock of thread 1", {19, 6, 1, 0, 2125, 450, 730, 100}, {{1, 15}, {2, 4}}, 14},
      {"lock 2 of thread 1", {1, 0, 0, 0, 5, 5, 10, 10}, {{2, 1}}, 0},
      {"lock at 0xa300", {}, {}, 0},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.guard);
    const guard_row_s* guard_p = Guard_named(&profile, test_case.guard);
    ASSERT_NE(guard_p, nullptr);
    const counts_s& got = guard_p->counts;
    const counts_s& want = test_case.counts;
    EXPECT_EQ(got.acquisitions, want.acquisitions);
    EXPECT_EQ(got.found_held, want.found_held);
    EXPECT_EQ(got.failed_tests, want.failed_tests);
    EXPECT_DOUBLE_EQ(got.wait_ns, want.wait_ns);
    EXPECT_DOUBLE_EQ(got.wait_max_ns, want.wait_max_ns);
    EXPECT_DOUBLE_EQ(got.hold_ns, want.hold_ns);
    EXPECT_DOUBLE_EQ(got.hold_max_ns, want.hold_max_ns);
    std::vector<std::pair<uint32_t, uint64_t>> sites;
    // A site's row joins the pair and the slots that refer to it: 5 + 10 = 15 acquisitions at site
    // 1 and 3 + 1 = 4 at site 2.
    for (const site_use_s& use : guard_p->sites) sites.push_back({use.site, use.counts.acquisitions});
    EXPECT_EQ(sites, test_case.sites);
    uint64_t waits = 0;
    for (const bucket_s& bucket : guard_p->waits) waits += bucket.count;
    EXPECT_EQ(waits, test_case.waits);
  }
  // the guard's own buckets and its slot's add up, in ns, lowest first
  const guard_row_s* lock_p = Guard_named(&profile, "lock of thread 1");
  ASSERT_EQ(lock_p->waits.size(), 2u);
  // A bucket's low end is stored in ticks and has to be scaled to ns like any other time.
  EXPECT_DOUBLE_EQ(lock_p->waits[0].low_ns, NS_PER_TICK * Bucket_low(Bucket_of(100)));
  EXPECT_EQ(lock_p->waits[0].count, 10u);
  EXPECT_EQ(lock_p->waits[1].count, 4u);
  EXPECT_EQ(lock_p->init_thread, 1);
  EXPECT_EQ(lock_p->init_site, 0u);
  // Although the records are linked newest first, sites are found at the position of their index,
  // which is what lets guards and slices refer to them by number.
  EXPECT_EQ(profile.sites[0].address, 0x401100u);
  EXPECT_EQ(profile.sites[0].object, "/nonexistent/prog");
  EXPECT_EQ(profile.sites[0].object_base, 0x400000u);
  // The totals are the sums over guards, 19 + 6 + 1 = 26, and the waits 2125 + 14000 + 5 = 16130
  // ns. The threads' own totals come to 27 acquisitions, one more, for the lock still held at the
  // end.
  EXPECT_EQ(profile.totals.acquisitions, 26u);
  EXPECT_DOUBLE_EQ(profile.totals.wait_ns, 16130);

  ASSERT_EQ(profile.threads.size(), 3u);
  // Threads too come back in the order of their index, not in the list's newest-first order.
  const thread_row_s& zero = profile.threads[0];
  EXPECT_EQ(zero.name, "thread 0");
  EXPECT_DOUBLE_EQ(zero.region_ns, 5e6);
  EXPECT_DOUBLE_EQ(zero.after_ns, 5e4);
  EXPECT_DOUBLE_EQ(zero.wait_ns, 1e6);
  EXPECT_DOUBLE_EQ(zero.hold_ns, 5e5);
  EXPECT_EQ(zero.involuntary_switches, 30);
  EXPECT_EQ(zero.voluntary_switches, 9);
  // still in a region when the program ended: 2 ms closed and 5 ms to the end
  EXPECT_TRUE(profile.threads[1].region_cut);
  EXPECT_DOUBLE_EQ(profile.threads[1].region_ns, 7e6);
  EXPECT_FALSE(profile.threads[2].region_cut);
  EXPECT_DOUBLE_EQ(profile.threads[2].region_ns, 2e6);
  EXPECT_EQ(profile.threads[2].involuntary_switches, -1);

  // 27 acquisitions over the three threads less 26 releases. The seven events are the lost_events
  // that the header carries.
  EXPECT_EQ(profile.lost.unfinished, 1u);
  EXPECT_EQ(profile.lost.events, 7u);
  EXPECT_EQ(profile.lost.growth, "");
  ASSERT_EQ(profile.warnings.size(), 2u);
  // Three threads on the sample's two processors are enough to bring this warning on. It comes
  // before the one about switches, and both tests of the pair count on that order.
  EXPECT_NE(profile.warnings[0].find("warning: the team of 3 threads outnumbers the 2 processors"),
            std::string::npos);
  // 40 switches in 12 ms of region time (thread 2's are not known): 3,333 a second
  EXPECT_EQ(profile.warnings[1].rfind("warning: the threads were switched out 3,333 times a second", 0),
            0u)
      << profile.warnings[1];
}

// The candidate would run to 11.31 ms, but thread 1 was full at 10 ms, so what the others did
// after that is dropped. Without the common end, a lane that stops for lack of room would look
// like a thread that had nothing to do.
TEST(PostprofRead, TheTraceWindowIsOneSpanForEveryThread) {
  image_s image;
  Make_sample(&image);
  run_s run = Test_run();
  profile_s profile;
  ASSERT_TRUE(Read_image(&image, &run, &profile));
  const window_s& window = profile.window;
  ASSERT_TRUE(window.present);
  EXPECT_EQ(window.candidate, 7);
  EXPECT_DOUBLE_EQ(window.from_ns, 8e6);
  EXPECT_DOUBLE_EQ(window.to_ns, 10e6);  // thread 1's own bound, before the candidate's end
  EXPECT_EQ(window.ended_by, "thread 1 kept its 30 events (--trace-events)");
  // Milliseconds to the profile's ns, counted from the run's start: START does not appear, unlike
  // in Ms.
  auto ns = [](double ms) { return ms * TICKS_PER_MS * NS_PER_TICK; };
  // A slice's guard is the row in the sorted guards, not the index in the file. Guard 2 of the
  // file is row 0, guard 0 is row 1, guard 1 is row 2, and guard 3 stays at row 3.
  uint32_t critical = 0;  // rows as sorted: the critical section first
  uint32_t lock = 1;
  uint32_t lock_2 = 2;
  uint32_t lock_at = 3;
  struct {
    uint32_t thread;
    // Five slices are left of the seven acquisitions recorded. The one begun at 7.9 ms starts at
    // 8.0, the one released at 10.5 ms ends at 10.0, the one at 10.6 ms is dropped, and so is the
    // decoy of the candidate before.
    std::vector<slice_s> slices;
  } const lanes[] = {
      {0,
       {{ns(8.0), ns(8.0), ns(8.1), lock, 1},
        {ns(8.5), ns(8.6), ns(9.0), critical, 1},
        {ns(9.5), ns(9.8), ns(10.0), lock, 2}}},
      {1, {{ns(8.2), ns(8.3), ns(8.4), lock_2, 2}}},
      {2, {{ns(8.7), ns(8.8), ns(8.9), lock_at, NO_INDEX}}},
  };
  ASSERT_EQ(window.lanes.size(), std::size(lanes));
  for (size_t at = 0; at < std::size(lanes); ++at) {
    SCOPED_TRACE("lane " + std::to_string(at));
    const lane_s& lane = window.lanes[at];
    EXPECT_EQ(lane.thread, lanes[at].thread);
    ASSERT_EQ(lane.slices.size(), lanes[at].slices.size());
    for (size_t slice = 0; slice < lane.slices.size(); ++slice) {
      const slice_s& got = lane.slices[slice];
      const slice_s& want = lanes[at].slices[slice];
      // Ms cuts each time to a whole tick, half a nanosecond, so the times may differ a little
      // from the exact ones; 1 ns covers that.
      EXPECT_NEAR(got.began_ns, want.began_ns, 1);
      EXPECT_NEAR(got.acquired_ns, want.acquired_ns, 1);
      EXPECT_NEAR(got.released_ns, want.released_ns, 1);
      EXPECT_EQ(got.guard, want.guard);
      EXPECT_EQ(got.site, want.site);
    }
  }
}


// --trace-from and --trace-for of billions of seconds are saturated to the
// end of time: a window that begins past any run, or never ends, never one
// that wraps round to the run's start.
TEST(PostprofRead, AWindowBeyondAnyRunOrWithoutEndDoesNotWrap) {
  // A sum that wrapped would be START + UINT64_MAX - 1 = 999,998, just before the run's start, and
  // the window would appear to lie at its beginning. The value stops at UINT64_MAX - 1 because
  // UINT64_MAX itself already means the middle.
  struct {
    const char* what;
    uint64_t from;  // ticks after the start, UINT64_MAX: the middle's
    uint64_t length;
    bool want_present;
    double want_to_ns;
    const char* want_ended_by;
  } const cases[] = {
      {"from beyond any run", UINT64_MAX - 1, 0, false, 0,
       "the run ended before the window began"},
      {"from beyond any run, for ever", UINT64_MAX - 1, UINT64_MAX - 1, false, 0,
       "the run ended before the window began"},
      {"the middle's window, for ever", UINT64_MAX, UINT64_MAX - 1, true, 10e6,
       "thread 1 kept its 30 events (--trace-events)"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    profile_s profile;
    ASSERT_TRUE(Read_sample(&profile, [&](image_s* image_p) {
      // The lambda runs inside Read_sample, while test_case is still in scope, so capturing it by
      // reference is enough.
      Header(image_p)->trace_from = test_case.from;
      Header(image_p)->trace_for = test_case.length;
    }));
    const window_s& window = profile.window;
    EXPECT_EQ(window.present, test_case.want_present);
    EXPECT_EQ(window.ended_by, test_case.want_ended_by);
    // The bounds are compared only for a window that is present; for the others the reason in
    // ended_by is the whole result.
    if (window.present) {
      EXPECT_DOUBLE_EQ(window.from_ns, 8e6);
      EXPECT_DOUBLE_EQ(window.to_ns, test_case.want_to_ns);
    }
  }
}

// A damaged file: every record read is checked against the file, a list
// is walked no further than its count and never twice round, and what
// cannot be read is left out, never a crash and never counted twice.
TEST(PostprofRead, ADamagedFileIsReadAsFarAsItHoldsAndNoFurther) {
  // The last thread in the list is the first one made, and the threads' slots and chunks were made
  // after it. Cutting the file at its offset therefore leaves objects, sites, guards and pairs
  // whole and removes what belongs to threads.
  auto oldest_thread = [](image_s* image_p) {
    uint64_t offset = Header(image_p)->first_thread;
    while (At<thread_s>(image_p, offset)->next != 0) offset = At<thread_s>(image_p, offset)->next;
    return offset;
  };
  struct {
    const char* what;
    // A plain function pointer, so the damages are lambdas without captures: each works from the
    // image alone.
    void (*damage)(image_s* image_p);
    bool cut_at_threads;  // the file ends where the threads' records begin
    bool want_read;
    std::vector<std::string> want_guards;  // sorted
    int64_t want_lock_acquisitions;        // of "lock of thread 1"; -1: no such guard
    size_t want_threads;
  } const cases[] = {
      {"whole", [](image_s*) {}, false, true,
       {"critical (unnamed)", "lock 2 of thread 1", "lock at 0xa300", "lock of thread 1"}, 19, 3},
      {"shorter than its header",
       [](image_s* image_p) { image_p->end = HEADER_BYTES - 1; }, false, false, {}, -1, 0},
      {"of another format", [](image_s* image_p) { Header(image_p)->magic = 0x31666f7270747370; },
       false, false, {}, -1, 0},
      {"cut where the threads begin: their slots are gone", [](image_s*) {}, true, true,
       {"critical (unnamed)", "lock 2 of thread 1", "lock at 0xa300", "lock of thread 1"}, 8, 0},
      {"a guard list that loops, with a count far beyond it",
       [](image_s* image_p) {
         // Ties the oldest guard back to the newest. With the count at 1000 the walk isn't stopped
         // by the count soon enough, so the reader has to notice the loop; otherwise guards would
         // be listed, or their pairs added, more than once.
         header_s* header_p = Header(image_p);
         uint64_t offset = header_p->first_guard;
         while (At<guard_s>(image_p, offset)->next != 0) offset = At<guard_s>(image_p, offset)->next;
         At<guard_s>(image_p, offset)->next = header_p->first_guard;
         header_p->guards = 1000;
       },
       false, true,
       {"critical (unnamed)", "lock 2 of thread 1", "lock at 0xa300", "lock of thread 1"}, 19, 3},
      {"a thread's slots that loop, with a count far beyond them",
       [](image_s* image_p) {
         header_s* header_p = Header(image_p);
         uint64_t offset = header_p->first_thread;
         while (At<thread_s>(image_p, offset)->next != 0)
           offset = At<thread_s>(image_p, offset)->next;
         // The oldest thread is thread 0, the one with two slots. Going round them again would add
         // 10 acquisitions to "lock of thread 1" each time, and the total would no longer be 19.
         thread_s* zero_p = At<thread_s>(image_p, offset);
         uint64_t slot = zero_p->first_slot;
         while (At<slot_s>(image_p, slot)->next != 0) slot = At<slot_s>(image_p, slot)->next;
         At<slot_s>(image_p, slot)->next = zero_p->first_slot;
         zero_p->slots = 50;
       },
       false, true,
       {"critical (unnamed)", "lock 2 of thread 1", "lock at 0xa300", "lock of thread 1"}, 19, 3},
      // the walk stops at the count, and a record numbered past it is not one it counts
      {"a list longer than its count",
       [](image_s* image_p) { Header(image_p)->guards = 3; }, false, true,
       {"critical (unnamed)", "lock of thread 1"}, 1, 3},
      {"a list whose first record lies past the file's end",
       [](image_s* image_p) { Header(image_p)->first_guard = uint64_t{1} << 50; }, false, true, {},
       -1, 3},
      {"a text too long, a chunk larger than the file",
       [](image_s* image_p) {
         // Three sizes that can't be true, each in a different kind of record: the object's path,
         // and the newest thread's chunk and event count. The guards do not depend on them and
         // must still come out whole.
         header_s* header_p = Header(image_p);
         object_s* object_p = At<object_s>(image_p, header_p->first_object);
         At<text_s>(image_p, object_p->path)->length = uint64_t{1} << 40;
         thread_s* newest_p = At<thread_s>(image_p, header_p->first_thread);
         At<trace_chunk_s>(image_p, newest_p->windows[0].first_chunk)->used = UINT32_MAX;
         At<trace_chunk_s>(image_p, newest_p->windows[0].first_chunk)->capacity = UINT32_MAX;
         newest_p->windows[0].events_kept = UINT64_MAX;
       },
       false, true,
       {"critical (unnamed)", "lock 2 of thread 1", "lock at 0xa300", "lock of thread 1"}, 19, 3},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    image_s image;
    Make_sample(&image);
    // The offset is looked up before the damage is done, while the thread list is still as
    // Make_sample linked it.
    uint64_t cut = test_case.cut_at_threads ? oldest_thread(&image) : UINT64_MAX;
    test_case.damage(&image);
    run_s run = Test_run();
    profile_s profile;
    EXPECT_EQ(Read_image(&image, &run, &profile, cut), test_case.want_read);
    // A profile that can't be read carries its reason in `nothing`, and there is nothing further
    // to compare in it.
    if (!test_case.want_read) {
      EXPECT_EQ(profile.nothing.rfind("the profile could not be read: ", 0), 0u) << profile.nothing;
      continue;
    }
    std::vector<std::string> guards;
    for (const guard_row_s& guard : profile.guards) guards.push_back(guard.name);
    std::sort(guards.begin(), guards.end());
    EXPECT_EQ(guards, test_case.want_guards);
    const guard_row_s* lock_p = Guard_named(&profile, "lock of thread 1");
    // The number depends on what is left. Without the threads it is 5 + 3 = 8 from the pairs
    // alone. With the guards' count lowered to 3, guard 0 is left out and guard 1 becomes the
    // first lock of thread 1, so that name then has guard 1's single acquisition.
    EXPECT_EQ(lock_p != nullptr ? static_cast<int64_t>(lock_p->counts.acquisitions) : -1,
              test_case.want_lock_acquisitions);
    EXPECT_EQ(profile.threads.size(), test_case.want_threads);
    uint64_t slices = 0;
    for (const lane_s& lane : profile.window.lanes) slices += lane.slices.size();
    // Five is what the undamaged sample shows in its window. Damage may lose slices, but more than
    // five would mean that some chunk was read twice.
    EXPECT_LE(slices, 5u);
  }
}

// Leaves the process room for this many bytes more than it has now.
void Leave_room(uint64_t bytes) {
  // The first number in statm is the process's whole address space in pages, the same quantity
  // that RLIMIT_AS bounds.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  // With 4096-byte pages and 1000 of them in use, 2 MiB of room gives a limit of 4,096,000 +
  // 2,097,152 = 6,193,152 bytes.
  uint64_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + bytes;
  // The hard limit is lowered with the soft one, and an unprivileged process can't raise it again.
  // The helpers that call this run inside EXPECT_EXIT, whose child process takes the limit with it
  // when it ends.
  rlimit address_space{limit, limit};
  setrlimit(RLIMIT_AS, &address_space);
}

// Reads a profile with room for a couple of megabytes more than the process has now.
[[noreturn]] void Read_in_little_room(int fd, const run_s* run_p) {
  // The limit goes in first, so that mapping or reading the file and building the model all have
  // to fit in the room given.
  Leave_room(2 << 20);
  profile_s profile;
  Read_profile(fd, run_p, &profile);
  // Reached only if the memory was enough. The exit with 0 and the count on stderr then make the
  // test fail with a message that shows what was read.
  std::fprintf(stderr, "read %zu guards\n", profile.guards.size());
  std::exit(0);
}

// Memory that runs out while the model is built ends the launcher with 125
// and the reason, before any report is begun: never a report cut short.
TEST(UnderAnAddressLimit, MemoryThatRunsOutEndsTheReadingWith125AndTheReason) {
  constexpr uint32_t GUARDS = 30000;  // some 10 MB of model, 54 MB of file
  image_s image;
  // Room for the header and for one guard more than is made. The guards are the only records in
  // this image.
  Image_begin(&image, HEADER_BYTES + uint64_t{GUARDS + 1} * sizeof(guard_s));
  header_s* header_p = Header(&image);
  header_p->magic = MAGIC;
  header_p->attached = 1;
  header_p->front.store(FRONT_LIBGOMP, std::memory_order_relaxed);  // no other thread
  for (uint32_t guard = 0; guard < GUARDS; ++guard)
    Make_guard(&image, guard, GUARD_LOCK, 0, NO_INDEX, 0x10000 + guard);
  int fd = Image_file(&image);
  // The file has its own copy of the bytes, so the image is no longer needed once it is written.
  std::free(image.bytes_p);
  run_s run = Test_run();
  // EXPECT_EXIT runs the call in a child process and matches the pattern against its stderr. The
  // child inherits the descriptor, so the parent closes it only afterwards.
  EXPECT_EXIT(Read_in_little_room(fd, &run), testing::ExitedWithCode(125),
              "postprof: out of memory for the report");
  close(fd);
}

// --- the CSV ---

std::string Output_of(const std::function<void(FILE*)>& write) {
  // open_memstream sets the pointer and the size when the stream is flushed or closed. Closing
  // comes first, then, and the buffer it leaves behind is the caller's to free.
  char* text_p = nullptr;
  size_t size = 0;
  FILE* out_p = open_memstream(&text_p, &size);
  write(out_p);
  std::fclose(out_p);
  // Built from pointer and length, so a zero byte in a report would not cut the text short.
  std::string text(text_p, size);
  std::free(text_p);
  return text;
}

// Lets any writer of the shape (FILE*, profile) be captured as a string; the two wrappers below
// bring the text report and the page into that shape.
std::string Written(void (*write)(FILE*, const profile_s*), const profile_s* profile_p) {
  return Output_of([&](FILE* out_p) { write(out_p, profile_p); });
}

void Write_text(FILE* out_p, const profile_s* profile_p) {
  // The last argument names the trace file. A null pointer stands for a run without one, and a
  // later test passes a name to see the trace line.
  Write_text_report(out_p, profile_p, nullptr);
}

// Write_html takes a list of profiles, since a page can also set several runs side by side; here
// it has one.
void Write_page(FILE* out_p, const profile_s* profile_p) { Write_html(out_p, {profile_p}); }

// Goes from single fields to a whole report and back: the quoting by itself, then a command and a
// function name that need it, then the file read as a profile again and compared with the model it
// came from.
TEST(PostprofCsv, FieldsWithACommaAQuoteACrOrALfAreQuotedAndEveryRowIsWhole) {
  struct {
    const char* text;
    const char* field;
  } const fields[] = {
      {"plain words", "plain words"},      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"cr\rhere", "\"cr\rhere\""},
      {"lf\nhere", "\"lf\nhere\""},         {"", ""},
  };
  for (const auto& field : fields) EXPECT_EQ(Csv_field(field.text), field.field) << field.text;

  image_s image;
  Make_sample(&image);
  run_s run = Test_run({"prog", "a,b", "say \"hi\"", "cr\rand lf\n"});
  profile_s profile;
  ASSERT_TRUE(Read_image(&image, &run, &profile));
  // The sample's object can't be resolved, so the function, file and line are put in by hand after
  // the read, with a comma and quotes in the name.
  profile.sites[1].function = "take<a, \"b\">";
  profile.sites[1].file = "x.cpp";
  profile.sites[1].line = 3;
  std::vector<std::vector<std::string>> rows = Csv_rows(Written(Write_csv_report, &profile));
  ASSERT_GE(rows.size(), 3u);
  // Row 0 is the format line with its two fields, row 1 the column names, and row 2 the run. That
  // is why the widths are compared from row 1 on.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"postprof profile", "2"}));
  for (size_t at = 1; at < rows.size(); ++at)
    EXPECT_EQ(rows[at].size(), rows[1].size()) << "row " << at << ": " << rows[at][0];
  EXPECT_EQ(rows[2][0], "run");
  EXPECT_EQ(rows[2][1], "prog a,b say \"hi\" cr\rand lf\n");
  // The critical section was taken at site 1 alone, by pair 2 and thread 0's second slot, so one
  // site row is expected.
  std::vector<std::string> critical_sites;
  for (const auto& row : rows)
    if (row[0] == "site" && row[1] == "critical (unnamed)") critical_sites.push_back(row[2]);
  EXPECT_EQ(critical_sites, (std::vector<std::string>{"take<a, \"b\"> at x.cpp:3"}));

  // read back as a profile: what --compare and the HTML page see
  std::string path = Own_temp("postprof-quoting.csv");
  {
    // The inner block closes the stream, and so writes out what it buffered, before the file is
    // read back. Binary mode keeps the CR and LF of the command as they are.
    std::ofstream out(path, std::ios::binary);
    out << Written(Write_csv_report, &profile);
  }
  profile_s back;
  std::string error;
  ASSERT_TRUE(Read_csv_profile(path, &back, &error)) << error;
  std::remove(path.c_str());
  EXPECT_EQ(Command_text(&back.run), "prog a,b say \"hi\" cr\rand lf\n");
  ASSERT_EQ(back.guards.size(), 4u);
  EXPECT_EQ(back.guards[0].name, "critical (unnamed)");
  ASSERT_EQ(back.guards[0].sites.size(), 1u);
  // The site is looked up through the guard's own reference, because the profile read back need
  // not number its sites as the first one did.
  EXPECT_EQ(back.sites[back.guards[0].sites[0].site].function, "take<a, \"b\">");
  EXPECT_EQ(back.sites[back.guards[0].sites[0].site].line, 3);
  EXPECT_EQ(back.guards[1].counts.acquisitions, 19u);
  EXPECT_DOUBLE_EQ(back.guards[1].counts.wait_ns, 2125);
  EXPECT_EQ(back.guards[1].waits.size(), 2u);
  EXPECT_EQ(back.threads.size(), 3u);
  EXPECT_EQ(back.threads[0].involuntary_switches, 30);
  EXPECT_DOUBLE_EQ(back.threads[1].region_ns, 7e6);
  EXPECT_EQ(back.cpus, 2u);
  EXPECT_EQ(back.team, 3u);
  EXPECT_DOUBLE_EQ(back.run.load_average[2], 0.125);
  EXPECT_EQ(back.warnings, profile.warnings);
  EXPECT_TRUE(back.window.present);
  EXPECT_DOUBLE_EQ(back.window.to_ns, 10e6);
  EXPECT_EQ(back.lost.unfinished, 1u);
}

TEST(PostprofCsv, AProfileThatCannotBeReadIsStillCsv) {
  image_s image;
  Make_sample(&image);
  // 100 bytes are fewer than the header takes, so the read fails while the image itself is
  // otherwise sound.
  image.end = 100;
  run_s run = Test_run();
  profile_s profile;
  EXPECT_FALSE(Read_image(&image, &run, &profile));
  std::vector<std::vector<std::string>> rows = Csv_rows(Written(Write_csv_report, &profile));
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"postprof profile", "2"}));
  // The reason must stand in a row of its own, and that row has to be as wide as the column names,
  // so that a program reading the CSV needs no special case for it.
  bool said = false;
  for (size_t at = 1; at < rows.size(); ++at) {
    EXPECT_EQ(rows[at].size(), rows[1].size());
    said = said || (rows[at][0] == "nothing" &&
                    rows[at][1] == "the profile could not be read: it is shorter than its header");
  }
  EXPECT_TRUE(said);
}

// Finds a thread by the index it was made with, since the list's order is the reverse of that. It
// walks to the link that is 0, so the list must not have been damaged, and it returns null when no
// thread has the index.
thread_s* Thread_at(image_s* image_p, uint32_t index) {
  for (uint64_t offset = Header(image_p)->first_thread; offset != 0;
       offset = At<thread_s>(image_p, offset)->next)
    if (At<thread_s>(image_p, offset)->index == index) return At<thread_s>(image_p, offset);
  return nullptr;
}

// A hold may begin on one thread and end on another (an untied task that
// resumes elsewhere on libomp): only all threads' counts together balance.
TEST(PostprofRead, AcquisitionsStillHeldAtTheEndAreCountedOverAllThreads) {
  struct {
    const char* what;
    // The acquisitions add up to 27. Releases of 20 + 5 + 1 and 20 + 4 + 2 both make 26 and leave
    // one; 21 + 5 + 1 leaves none. With 25 + 6 + 1 = 32 releases the unsigned difference would
    // wrap, and 0 is wanted instead.
    uint64_t releases[3];  // of threads 0, 1 and 2, whose acquisitions are 20, 6 and 1
    uint64_t want_unfinished;
  } const cases[] = {
      {"one held by thread 1 as the program ended", {20, 5, 1}, 1},
      {"taken on thread 1, given back on thread 0", {21, 5, 1}, 0},
      {"two taken on thread 1, one given back on thread 2", {20, 4, 2}, 1},
      {"more releases than acquisitions", {25, 6, 1}, 0},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    profile_s profile;
    ASSERT_TRUE(Read_sample(&profile, [&](image_s* image_p) {
      for (uint32_t thread = 0; thread < 3; ++thread)
        Thread_at(image_p, thread)->releases = test_case.releases[thread];
    }));
    EXPECT_EQ(profile.lost.unfinished, test_case.want_unfinished);
    std::string text = Written(Write_text, &profile);
    bool said = text.find("\npostprof: 1 acquisition still held when the program ended, and "
                          "not counted\n") != std::string::npos;
    EXPECT_EQ(said, test_case.want_unfinished == 1) << text;
    // No case leaves more than one held, so the plural would be wrong in each of them.
    EXPECT_EQ(text.find("acquisitions still held"), std::string::npos) << text;
    std::string page = Written(Write_page, &profile);
    EXPECT_EQ(page.find("1 acquisition still held at the end, not counted") != std::string::npos,
              test_case.want_unfinished == 1);
  }
}

// --- --compare ---

// A run of `threads` threads, each with its share of the thread time.
profile_s Run_of(std::vector<std::string> command, double seconds, int threads, double thread_s,
                 double wait_s, double hold_s, int64_t sends, int64_t guarded) {
  // Builds the model directly, without a profile file, from a few round figures in seconds. The
  // parameter thread_s hides the record type of that name inside this function.
  profile_s profile;
  profile.run = Test_run(std::move(command));
  profile.run.seconds = seconds;
  profile.front = FRONT_LIBGOMP;
  profile.cpus = 15;
  profile.team = static_cast<uint32_t>(threads);
  for (int at = 0; at < threads; ++at) {
    thread_row_s thread;
    thread.name = "thread " + std::to_string(at);
    thread.omp_thread = at;
    // Each thread gets an equal share, converted from seconds to ns: 6.07 s over 4 threads is
    // 1.5175e9 ns for each.
    thread.region_ns = thread_s * 1e9 / threads;
    thread.wait_ns = wait_s * 1e9 / threads;
    thread.hold_ns = hold_s * 1e9 / threads;
    // Whole division: 400,000 sends and 150,000 removals over 4 threads give 137,500 each. Numbers
    // that don't divide evenly lose the remainder here, while the guard's own count below keeps
    // the whole.
    thread.acquisitions = static_cast<uint64_t>(sends + guarded) / threads;
    thread.involuntary_switches = 2;
    profile.threads.push_back(thread);
  }
  guard_row_s guard;
  guard.name = "critical (unnamed)";
  guard.kind = GUARD_CRITICAL;
  guard.counts.acquisitions = static_cast<uint64_t>(sends + guarded);
  guard.counts.wait_ns = wait_s * 1e9;
  guard.counts.hold_ns = hold_s * 1e9;
  where_s send;
  // The place is named after the program, so two runs of different programs show different sites.
  // Reports shorten the file to its last two parts, such as lockpost/lockpost.cpp.
  send.function = profile.run.command[0] + "::Send_msg";
  send.file = "/src/" + profile.run.command[0] + "/" + profile.run.command[0] + ".cpp";
  send.line = 11;
  profile.sites.push_back(send);
  counts_s at_send;
  at_send.acquisitions = static_cast<uint64_t>(sends);
  at_send.wait_ns = wait_s * 1e9;
  // The 0 is the position of the site pushed just above. The removals have no site of their own,
  // so the guard counts more acquisitions than its one site does.
  guard.sites.push_back({0, at_send});
  profile.guards.push_back(guard);
  profile.totals = guard.counts;
  profile.exchange.shown = true;
  profile.exchange.sends = sends;
  profile.exchange.guarded = guarded;
  // By construction the numbers agree: unguarded removals are the sends left over, and the
  // expected sends equal the counted ones, so no mismatch is reported.
  profile.exchange.unguarded = sends - guarded;
  profile.exchange.expected_sends = sends;
  return profile;
}

// Writes the profile as CSV and returns the path; the stream's destructor finishes the file as the
// function returns. The caller removes it.
std::string Saved(const profile_s* profile_p, const char* name) {
  std::string path = Own_temp(name);
  std::ofstream out(path, std::ios::binary);
  out << Written(Write_csv_report, profile_p);
  return path;
}

struct compared_s {
  int status;
  std::string out;
  std::string err;
};

// Captures the two streams apart, so a test can check that a refused comparison wrote nothing to
// its output. Both are closed before their buffers are read, as the sizes are final only then.
compared_s Compare(const std::vector<std::string>& paths) {
  char* out_text_p = nullptr;
  size_t out_size = 0;
  char* err_text_p = nullptr;
  size_t err_size = 0;
  FILE* out_p = open_memstream(&out_text_p, &out_size);
  FILE* err_p = open_memstream(&err_text_p, &err_size);
  int status = Compare_profiles(out_p, err_p, paths);
  std::fclose(out_p);
  std::fclose(err_p);
  compared_s compared{status, std::string(out_text_p, out_size), std::string(err_text_p, err_size)};
  std::free(out_text_p);
  std::free(err_text_p);
  return compared;
}

// The comparison's line of a row, "" when it has none.
std::string Row_line(const std::string& out, const std::string& row) {
  // The line end in front and the space behind make the match a whole label at the start of a
  // line: "threads" does not match "thread time", and "B" does not match the heading "B:
  // lockpost". The first match counts.
  size_t at = out.find("\n" + row + " ");
  return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

TEST(PostprofCompare, TwoSavedProfilesSideBySideAndTheDifferenceInOneSentence) {
  // at 4 threads: the critical section's 6.07 s of thread time against the locks' 2.28 s
  profile_s critical = Run_of({"critpost", "4", "100000"}, 1.62, 4, 6.07, 3.50, 0.40, 400000, 150000);
  // The sentence expected below follows from these figures. 6.07 - 2.28 = 3.79 s more, of which
  // 3.50 - 0.17 = 3.33 s is waiting, or 88%; holding differs by 0.40 - 0.19 = 0.21 s; the rest is
  // 2.17 - 1.92 = 0.25 s.
  profile_s locks = Run_of({"lockpost", "4", "100000"}, 0.62, 4, 2.28, 0.17, 0.19, 400000, 90000);
  std::string a = Saved(&critical, "postprof-a.csv");
  std::string b = Saved(&locks, "postprof-b.csv");
  compared_s compared = Compare({a, b});
  std::remove(a.c_str());
  std::remove(b.c_str());
  EXPECT_EQ(compared.status, 0) << compared.err;
  EXPECT_EQ(compared.err, "");
  const std::string& out = compared.out;
  for (const char* line :
       {"A: critpost 4 100000", "B: lockpost 4 100000",
        "critpost 4 100000 spent 6.07 s of thread time against 2.28 s for lockpost 4 100000, "
        "3.79 s more: 3.33 s more waiting (88% of the difference), 210.0 ms more holding and "
        "250.0 ms more of the rest.",
        "critpost::Send_msg at critpost/critpost.cpp:11", "lockpost::Send_msg at lockpost/lockpost.cpp:11"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  // the rows a reader compares, each with both runs' figures
  struct {
    const char* row;
    // The row B is the change from A: 0.62 - 1.62 is -1.00 s, and 0.62 / 1.62 is the 0.38x. Its
    // other cells are the differences of the sentence with the sign turned round.
    std::vector<std::string> cells;
  } const rows[] = {
      {"run time", {"1.62 s", "620.0 ms"}},
      {"threads", {"4", "4"}},
      {"thread time", {"6.07 s", "2.28 s"}},
      {"  waiting", {"3.50 s (57.7%)", "170.0 ms (7.5%)"}},
      {"sends", {"400,000", "400,000"}},
      {"guarded removals", {"150,000", "90,000"}},
      {"unguarded removals", {"250,000", "310,000"}},
      {"B", {"-1.00 s (0.38x)", "-3.79 s", "-3.33 s", "-210.0 ms", "-250.0 ms"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string line = Row_line(out, row.row);
    ASSERT_NE(line, "") << out;
    size_t from = 0;
    for (const std::string& cell : row.cells) {
      // Each cell is searched for from where the one before it was found, so cells that stand in
      // another order fail too.
      from = line.find(cell, from);
      EXPECT_NE(from, std::string::npos) << cell << " in: " << line;
    }
  }
}

TEST(PostprofCompare, WhatIsNotTwoProfilesOfThisFormatIsRefusedWith125) {
  profile_s one = Run_of({"lockpost", "2", "10"}, 0.1, 2, 0.2, 0.01, 0.01, 20, 5);
  std::string good = Saved(&one, "postprof-good.csv");
  struct {
    const char* what;
    const char* content;  // nullptr: no such file
    const char* want_err;
  } const cases[] = {
      {"a file that is not a profile", "record,name,count\nrun,x,0\n", "is not a postprof profile"},
      {"a profile of another format", "postprof profile,3\nrecord,name\nrun,x\n",
       "is a postprof profile of format 3, and this postprof reads format 2 only"},
      {"an empty file", "", "is not a postprof profile"},
      {"a profile without its run", "postprof profile,2\nrecord,name\n",
       "is not a whole postprof profile"},
      {"no such file", nullptr, "No such file or directory"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    std::string path = Own_temp("postprof-refused.csv");
    // Clears away what the case before left, so that the case without content really has no file
    // to open.
    std::remove(path.c_str());
    // The stream is a temporary and is closed at the end of the statement, before Compare opens
    // the file.
    if (test_case.content != nullptr) std::ofstream(path, std::ios::binary) << test_case.content;
    // The good profile comes first, and still nothing may be written to the output: both files
    // have to be accepted before the comparison begins.
    compared_s compared = Compare({good, path});
    EXPECT_EQ(compared.status, 125);
    EXPECT_EQ(compared.out, "");
    EXPECT_NE(compared.err.find(test_case.want_err), std::string::npos) << compared.err;
    EXPECT_NE(compared.err.find(path), std::string::npos) << compared.err;
    std::remove(path.c_str());
  }
  // A good profile alone is refused as well, with the same status, since there is nothing to
  // compare it with.
  compared_s single = Compare({good});
  EXPECT_EQ(single.status, 125);
  EXPECT_EQ(single.out, "");
  EXPECT_NE(single.err.find("--compare needs two CSV profiles or more, not one"), std::string::npos)
      << single.err;
  std::remove(good.c_str());
}

// A run that measured nothing is said to, its figures "-" rather than zeros,
// and set against no other.
TEST(PostprofCompare, ARunThatMeasuredNothingShowsNoFigures) {
  profile_s locks = Run_of({"lockpost", "4", "1000"}, 0.62, 4, 2.28, 0.17, 0.19, 4000, 900);
  // Has a command, a time and a number of processors but no threads, guards or totals. The
  // non-empty `nothing` is what marks it as not measured.
  profile_s none;
  none.run = Test_run({"sh", "-c", "lockpost 4 1000"});
  none.cpus = 15;
  none.nothing = "the process postprof started used no OpenMP runtime it could measure";
  std::string a = Saved(&locks, "postprof-a.csv");
  std::string b = Saved(&none, "postprof-b.csv");
  compared_s compared = Compare({a, b});
  std::remove(a.c_str());
  std::remove(b.c_str());
  EXPECT_EQ(compared.status, 0) << compared.err;
  const std::string& out = compared.out;
  EXPECT_NE(out.find("\nB: nothing measured: the process postprof started used no OpenMP runtime "
                     "it could measure\n"),
            std::string::npos)
      << out;
  // The sentence that sets one run against the other contains " spent ", so its absence shows that
  // no such comparison was made.
  EXPECT_EQ(out.find(" spent "), std::string::npos) << out;
  struct {
    // Only what is known without a measurement has a figure for B: the processors, and the run
    // time, where 0.02 s against 0.62 s is the 0.03x of the last row.
    const char* row;
    const char* a;
    const char* b;
  } const rows[] = {
      {"threads", "4", "-"},          {"processors", "15", "15"},
      {"acquisitions", "4,900", "-"}, {"thread time", "2.28 s", "-"},
      {"  waiting", "(7.5%)", "-"},   {"sends", "4,000", "-"},
      {"B", "(0.03x)", "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string line = Row_line(out, row.row);
    ASSERT_NE(line, "") << out;
    size_t a_at = line.find(row.a);
    ASSERT_NE(a_at, std::string::npos) << line;
    // The search for B's cell starts after A's, so a "-" that stood in the first column would not
    // be taken for the second.
    EXPECT_NE(line.find(row.b, a_at + std::strlen(row.a)), std::string::npos) << line;
  }
}

// A run's CSV read back gives the figures its text report gave.
TEST(PostprofCompare, ASavedProfileReadsBackToTheTextsFigures) {
  profile_s profile;
  ASSERT_TRUE(Read_sample(&profile));
  std::string text = Written(Write_text, &profile);
  std::string path = Saved(&profile, "postprof-sample.csv");
  // The same file is given twice, so each figure must appear in both columns.
  compared_s compared = Compare({path, path});
  std::remove(path.c_str());
  ASSERT_EQ(compared.status, 0) << compared.err;
  // "where the time went: of 14.0 ms of thread time in parallel regions, 8.9% waiting ..."
  std::string split = text.substr(text.find("where the time went: of "));
  // Cuts the text between two phrases out of the report. If the first phrase is missing it returns
  // words that no row contains, so the row's check fails with a readable message instead of an
  // exception.
  auto between = [&split](const std::string& before, const std::string& after) {
    size_t at = split.find(before);
    if (at == std::string::npos) return std::string("(not in the text)");
    at += before.size();
    return split.substr(at, split.find(after, at) - at);
  };
  struct {
    const char* row;
    std::string want;
  } const rows[] = {
      {"thread time", between("where the time went: of ", " of thread time")},
      {"  waiting", "(" + between("in parallel regions, ", " waiting") + ")"},
      {"  holding", "(" + between("waiting for guards, ", " holding") + ")"},
      {"  the rest", "(" + between("holding them, ", " the rest") + ")"},
      {"acquisitions", Format_count(static_cast<double>(profile.totals.acquisitions))},
      {"found held", Format_count(static_cast<double>(profile.totals.found_held)) + " ("},
  };
  EXPECT_EQ(rows[0].want, "14.0 ms") << split;  // thread 0's 5 ms, 1's 7 and 2's 2
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string line = Row_line(compared.out, row.row);
    ASSERT_NE(line, "") << compared.out;
    size_t first = line.find(row.want);
    EXPECT_NE(first, std::string::npos) << line;
    // Looks for the figure a second time, further along the same line, which is where the other
    // run's column is.
    EXPECT_NE(line.find(row.want, first + 1), std::string::npos) << line;  // both columns
  }
}

// Past 26 runs the comparison and its page name a run alike: A to Z, then 27.
TEST(PostprofCompare, ManyRunsAreNamedAlikeInTheTextAndThePage) {
  // The pointers collected below point into this vector, so it must not grow once they have been
  // taken.
  std::vector<profile_s> runs;
  for (int run = 0; run < 27; ++run)
    runs.push_back(Run_of({"lockpost", "2", std::to_string(10 + run)}, 0.1, 2, 0.2, 0.01, 0.01,
                          20 + 2 * run, 5));
  std::string text = Output_of([&](FILE* out_p) { Write_comparison(out_p, runs); });
  std::vector<const profile_s*> pointers;
  for (const profile_s& run : runs) pointers.push_back(&run);
  std::string page = Output_of([&](FILE* out_p) { Write_html(out_p, pointers); });
  for (const char* label : {"A", "Z", "27"}) {
    SCOPED_TRACE(label);
    // The runs are numbered from 0 here, so labels A and Z are runs 0 and 25, and run 26, the
    // twenty-seventh, is "27".
    EXPECT_NE(text.find(std::string(label) + ": lockpost 2 "), std::string::npos);
    EXPECT_NE(page.find("<span class=\"tag\">" + std::string(label) + "</span>"),
              std::string::npos);
  }
  EXPECT_EQ(page.find("<span class=\"tag\">A1</span>"), std::string::npos);
}

using rows_t = std::vector<std::vector<std::string>>;

// The reverse of Csv_rows: it quotes the fields that need it and ends each row as asked, so a test
// can edit the rows as strings and still get a file that is well formed.
std::string Csv_text(const rows_t& rows, const char* line_end = "\n") {
  std::string text;
  for (const std::vector<std::string>& row : rows) {
    for (size_t at = 0; at < row.size(); ++at) {
      if (at > 0) text += ',';
      text += Csv_field(row[at]);
    }
    text += line_end;
  }
  return text;
}

// The first row of this record, and its field in this column.
std::string* Cell(rows_t* rows_p, const std::string& record, const std::string& column) {
  const std::vector<std::string>& columns = (*rows_p)[1];
  // For a column that does not exist the index is the number of columns, which the check against
  // the row's size below turns into a null pointer.
  size_t at = std::find(columns.begin(), columns.end(), column) - columns.begin();
  for (std::vector<std::string>& row : *rows_p)
    if (row[0] == record && at < row.size()) return &row[at];
  return nullptr;
}

// Lines are counted from 1, as the errors count them, and 0 means that there is no such record. A
// row is one line only while no field before it holds a line end, which is true of the rows it is
// used on.
size_t Line_of(const rows_t& rows, const std::string& record) {
  for (size_t at = 0; at < rows.size(); ++at)
    if (rows[at][0] == record) return at + 1;
  return 0;
}

// A saved profile edited by hand, as a spreadsheet or an editor leaves it:
// read whole as it was written, or refused with where and why; never a
// number read as zero or a row left out.
TEST(PostprofCompare, AProfileEditedByHandIsReadWholeOrRefused) {
  profile_s one = Run_of({"lockpost", "2", "10"}, 0.1, 2, 0.2, 0.01, 0.01, 20, 5);
  std::string good = Saved(&one, "postprof-good.csv");
  const rows_t rows = Csv_rows(Written(Write_csv_report, &one));
  size_t guard_line = Line_of(rows, "guard");
  struct {
    const char* what;
    // Takes the rows by value, so each case edits its own copy and the next one starts again from
    // the rows as written.
    std::string (*edit)(rows_t rows);
    std::string want_err;  // "": read, to the numbers written
  } const cases[] = {
      {"as written", [](rows_t rows) { return Csv_text(rows); }, ""},
      {"with CR LF line ends and a byte-order mark",
       [](rows_t rows) { return "\xEF\xBB\xBF" + Csv_text(rows, "\r\n"); }, ""},
      {"a command with a quoted line end",
       [](rows_t rows) {
         // Row 2 is the run and its second field the command. The line end gets quoted, so the row
         // now covers two lines of the file and must still be read as one.
         rows[2][1] = "lockpost\n2 10";
         return Csv_text(rows);
       },
       ""},
      {"a column taken out",
       [](rows_t rows) {
         size_t at = std::find(rows[1].begin(), rows[1].end(), "acquisitions") - rows[1].begin();
         // Starts at row 1, because row 0 is the format line and has no such column. Rows and
         // column names stay equally wide, so only the missing name can be the reason for
         // refusing.
         for (size_t row = 1; row < rows.size(); ++row) rows[row].erase(rows[row].begin() + at);
         return Csv_text(rows);
       },
       "is not a whole postprof profile: its columns lack acquisitions"},
      {"a row short of a field",
       [](rows_t rows) {
         // The columns are 26, so losing the last field leaves the 25 that the error names.
         for (auto& row : rows)
           if (row[0] == "guard") row.pop_back();
         return Csv_text(rows);
       },
       ", line " + std::to_string(guard_line) + ": 25 fields where the columns are 26"},
      {"a count that is not a number",
       [](rows_t rows) {
         *Cell(&rows, "guard", "acquisitions") = "25k";
         // The 25 at the front would satisfy a reader that stops at the first character it can't
         // use; the whole field has to be a number.
         return Csv_text(rows);
       },
       ", line " + std::to_string(guard_line) + ": '25k' in column acquisitions is not a number"},
      {"a time in hex",
       [](rows_t rows) {
         *Cell(&rows, "total", "wait_total_ns") = "0x10";
         // C's strtod accepts hexadecimal and would read this as 16, so the reader has to refuse
         // it on its own account.
         return Csv_text(rows);
       },
       "'0x10' in column wait_total_ns is not a number"},
      {"a quote left open",
       [](rows_t rows) {
         std::string text = Csv_text(rows);
         // The search finds the line end before the row, and the 7 steps over it and over "guard,"
         // so the quote opens the second field. The error has to name the line where the quote
         // opened, not the file's end, where it was missed.
         return text.insert(text.find("\nguard,") + 7, "\"");
       },
       ", line " + std::to_string(guard_line) + ": "},
      {"a record misspelt",
       [](rows_t rows) {
         for (auto& row : rows)
           if (row[0] == "site") row[0] = "sight";
         return Csv_text(rows);
       },
       "an unknown record, 'sight'"},
      {"a site away from its guard",
       [](rows_t rows) {
         // A site row repeats the name of its guard and belongs to the guard row before it. A
         // changed name means that rows were moved or lost.
         for (auto& row : rows)
           if (row[0] == "site") row[1] = "lock of thread 9";
         return Csv_text(rows);
       },
       "a site row of lock of thread 9, which is not the guard before it"},
      {"two runs in one file",
       [](rows_t rows) {
         // Appends a copy of the run's row. A second one would otherwise quietly replace the
         // first, or mix two profiles.
         rows.push_back(rows[2]);
         return Csv_text(rows);
       },
       "a second run row"},
  };
  std::string path = Own_temp("postprof-edited.csv");
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    // Opening the file for writing empties it first, so nothing of the case before remains.
    std::ofstream(path, std::ios::binary) << test_case.edit(rows);
    profile_s back;
    std::string error;
    bool read = Read_csv_profile(path, &back, &error);
    if (test_case.want_err.empty()) {
      EXPECT_TRUE(read) << error;
      EXPECT_EQ(back.totals.acquisitions, one.totals.acquisitions);
      EXPECT_DOUBLE_EQ(back.totals.wait_ns, one.totals.wait_ns);
      EXPECT_EQ(back.guards.size(), 1u);
      // Guards against indexing an empty vector: the expectation before it reports a missing guard
      // but does not stop the test.
      EXPECT_EQ(back.guards.empty() ? 0 : back.guards[0].sites.size(), 1u);
      EXPECT_EQ(back.threads.size(), 2u);
      EXPECT_EQ(back.exchange.guarded, 5);
      // The edited profile is also put through the comparison, beside the untouched one, since
      // that is where a saved profile is used.
      compared_s compared = Compare({good, path});
      EXPECT_EQ(compared.status, 0) << compared.err;
      continue;
    }
    EXPECT_FALSE(read);
    // The message has to begin with the path, so that someone comparing several files knows which
    // one is meant.
    EXPECT_EQ(error.rfind(path, 0), 0u) << error;
    EXPECT_NE(error.find(test_case.want_err), std::string::npos) << error;
    compared_s compared = Compare({good, path});
    EXPECT_EQ(compared.status, 125);
    EXPECT_EQ(compared.out, "");
  }
  std::remove(path.c_str());
  // a folder is no file to read
  profile_s back;
  std::string error;
  EXPECT_FALSE(Read_csv_profile(testing::TempDir(), &back, &error));
  EXPECT_EQ(error, "cannot read " + testing::TempDir() + ": Is a directory");
  std::remove(good.c_str());
}

// Reads a saved profile with room for `room` bytes more, and says how many guards it read.
[[noreturn]] void Read_csv_in_room(const std::string& path, uint64_t room) {
  // Set before the profile exists, so that text and model both come out of the room given.
  Leave_room(room);
  profile_s profile;
  std::string error;
  bool read = Read_csv_profile(path, &profile, &error);
  // The words on stderr are what the test's pattern is matched against; an error goes there in
  // place of "read".
  std::fprintf(stderr, "%s %zu guards\n", read ? "read" : error.c_str(), profile.guards.size());
  std::exit(read ? 0 : 1);
}

// A saved profile of many guards is read one row at a time, in a few times
// its size (the text and the model; all its fields at once took some twelve
// times); with less room than that, 125 and the reason, never an abort.
TEST(UnderAnAddressLimit, ALargeSavedProfileIsReadInAFewTimesItsSize) {
  constexpr size_t GUARDS = 40000;
  profile_s many = Run_of({"lockpost", "2", "10"}, 0.1, 2, 0.2, 0.01, 0.01, 20, 5);
  // Copied with its one site, so every guard of the large profile brings a guard row and a site
  // row.
  guard_row_s guard = many.guards[0];
  many.guards.clear();
  for (size_t at = 0; at < GUARDS; ++at) {
    // Starts at "lock 2 of thread 0" and goes on to "lock 40001 of thread 0", so the names are all
    // different.
    guard.name = "lock " + std::to_string(at + 2) + " of thread 0";
    many.guards.push_back(guard);
  }
  std::string path = Saved(&many, "postprof-many.csv");
  // The word struct is needed because stat is also the name of the function called on the next
  // line.
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  uint64_t bytes = static_cast<uint64_t>(status.st_size);
  // The limits are set from the file's measured size, so they keep their meaning if the format
  // grows. Eight times the size has to be enough; half of it can't hold even the text.
  EXPECT_EXIT(Read_csv_in_room(path, 8 * bytes), testing::ExitedWithCode(0),
              "read " + std::to_string(GUARDS) + " guards");
  EXPECT_EXIT(Read_csv_in_room(path, bytes / 2), testing::ExitedWithCode(125),
              "postprof: out of memory for the report");
  std::remove(path.c_str());
}

// --- sites ---

// A call of one of the fixture's entry points: where it came from in the
// object, as a site record has it, and the line the call is on.
struct called_s {
  // The absolute address in the running process; the base below it is what turns it into an
  // address within the object's file.
  uint64_t address;
  uint64_t base;
  int line;
};

// Each entry point writes the address and the line of its own call through the two pointers, so
// the expected line isn't a number that has to be kept up to date in this test.
called_s Call(void* library_p, const char* entry) {
  auto* function_p = reinterpret_cast<void (*)(uintptr_t*, int*)>(dlsym(library_p, entry));
  EXPECT_NE(function_p, nullptr) << entry;
  called_s called{0, 0, 0};
  // A missing symbol has already failed the expectation above; returning zeros lets the test go on
  // to its own checks instead of calling a null pointer.
  if (function_p == nullptr) return called;
  uintptr_t address = 0;
  function_p(&address, &called.line);
  link_map* map_p = nullptr;
  EXPECT_EQ(dlinfo(library_p, RTLD_DI_LINKMAP, &map_p), 0);
  called.address = address;
  // l_addr is the difference between the addresses in the ELF file and those in memory, which is
  // what object_base holds for a site.
  called.base = map_p != nullptr ? map_p->l_addr : 0;
  return called;
}

TEST(PostprofSites, EachSiteResolvesToItsFunctionFileAndLineOrItsSymbol) {
  struct {
    const char* entry;
    bool debug;  // the object has debug information
    const char* function;
    // The function whose code was inlined at the call, or empty when nothing was or when the
    // object doesn't say.
    const char* inlined;
  } const cases[] = {
      {"Site_fixture_outer", true, "Site_fixture_outer", "site_fixture::Inner"},
#if defined(__clang__)
      // clang's debug information keeps no inlined scope at these calls,
      // and names an outlined region apart from its function
      {"Site_fixture_send", true, "site_fixture::Send_msg", ""},
      {"Site_fixture_receive", true, "site_fixture::Try_receive", ""},
      {"Site_fixture_region", true, "a parallel region", ""},
#else
      {"Site_fixture_send", true, "site_fixture::Send_msg",
       "site_fixture::Send_msg::{lambda}::operator()"},
      {"Site_fixture_receive", true, "site_fixture::Try_receive", "site_fixture::Inner"},
      {"Site_fixture_region", true, "site_fixture::Region._omp_fn.0", ""},
#endif
      {"Site_fixture_outer", false, "Site_fixture_outer", ""},
#if defined(__clang__)
      {"Site_fixture_region", false, "a parallel region", ""},
#else
      {"Site_fixture_region", false, "site_fixture::Region._omp_fn.0", ""},
#endif
      {"Site_fixture_send", false, "site_fixture::Send_msg", ""},
      {"Site_fixture_receive", false, "site_fixture::Try_receive", ""},
      {"Site_fixture_member", true, "Site_fixture_member", "site_fixture::Queue::Take"},
      {"Site_fixture_member", false, "Site_fixture_member", ""},
  };
  // One resolver serves the object with debug information and the one without in turn, so what it
  // keeps of one must not show up in the other's answers.
  resolver_s resolver;
  for (const auto& test_case : cases) {
    const char* path = test_case.debug ? SITE_FIXTURE_DEBUG_PATH : SITE_FIXTURE_PLAIN_PATH;
    SCOPED_TRACE(std::string(test_case.entry) + (test_case.debug ? " with" : " without") +
                 " debug information");
    // kept loaded: the OpenMP runtime it brought keeps the team it started
    void* library_p = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library_p, nullptr) << dlerror();
    called_s called = Call(library_p, test_case.entry);
    where_s where;
    where.address = called.address;
    where.object = path;
    where.object_base = called.base;
    // Fills in function, inlined, file and line from the three fields set above.
    Resolve_where(&resolver, &where);
    EXPECT_EQ(where.function, test_case.function);
    EXPECT_EQ(where.inlined, test_case.inlined);
    if (test_case.debug) {
      std::string tail = "tests/postprof_site_fixture.cpp";
      EXPECT_GE(where.file.size(), tail.size());
      // The folder in front depends on where the tests were built, so only the path's end is
      // compared. The std::min keeps the position from going below zero when the file name is
      // shorter than that.
      EXPECT_EQ(where.file.compare(where.file.size() - std::min(where.file.size(), tail.size()),
                                   tail.size(), tail),
                0)
          << where.file;
      EXPECT_EQ(where.line, called.line);
      EXPECT_EQ(Where_text(&where), std::string(test_case.function) +
                                        " at tests/postprof_site_fixture.cpp:" +
                                        std::to_string(called.line));
    } else {
      // Without debug information the symbol table still gives the function, but no file and no
      // line, so the text names the object's file instead: "name in object".
      EXPECT_EQ(where.file, "");
      EXPECT_EQ(where.line, 0);
      EXPECT_EQ(Where_text(&where), std::string(test_case.function) + " in " +
                                        std::string(path).substr(std::string(path).rfind('/') + 1));
    }
    // Because of RTLD_NODELETE this gives back the handle and leaves the object mapped.
    dlclose(library_p);
  }
  Resolver_end(&resolver);
}

// Function_name shortens a mangled symbol: parameters go, const goes, and a suffix such as
// ._omp_fn.0 stays. What is not a mangled name, "omp_set_lock" or a bare "_Z", comes back as it
// was.
TEST(PostprofSites, NamesAreShortAndFoundByTheirParts) {
  struct {
    const char* symbol;
    const char* name;
  } const names[] = {
      {"_ZN8lockpost8Send_msgEPPN8queue_lk7queue_sEii", "lockpost::Send_msg"},
      {"_ZNK8lockpost3fooclEv", "lockpost::foo::operator()"},
      {"_ZN12_GLOBAL__N_14workEv", "(anonymous namespace)::work"},
      {"_ZN12site_fixture6RegionEPmPi._omp_fn.0", "site_fixture::Region._omp_fn.0"},
      {"omp_set_lock", "omp_set_lock"},
      {"_Z", "_Z"},
  };
  for (const auto& name : names) EXPECT_EQ(Function_name(name.symbol), name.name) << name.symbol;
  struct {
    const char* function;
    const char* part;
    bool has;
  } const parts[] = {
      {"lockpost::Send_msg", "Send_msg", true},
      {"lockpost::Send_msg::{lambda}::operator()", "Send_msg", true},
      {"post::Send_drawn<lockpost::Send_msg::{lambda}>", "Send_msg", true},
      {"lockpost::Send_msgs", "Send_msg", false},
      {"lockpost::Resend_msg", "Send_msg", false},
      {"", "Send_msg", false},
  };
  for (const auto& part : parts)
    EXPECT_EQ(Names_part(part.function, part.part), part.has) << part.function;
}

// The exchange programs' sends and removals counted at their two sites,
// in a profile whose sites are calls in the fixture's Send_msg and Try_receive.
TEST(PostprofExchange, SendsAndRemovalsAreCountedAtTheirSitesAndCheckedAgainstTheArguments) {
  void* library_p = dlopen(SITE_FIXTURE_DEBUG_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library_p, nullptr) << dlerror();
  // The two calls give real addresses in the fixture, which the image below uses as its sites.
  // They stay usable after dlclose, since the object remains loaded and the reader looks it up by
  // its path.
  called_s send = Call(library_p, "Site_fixture_send");
  called_s receive = Call(library_p, "Site_fixture_receive");
  dlclose(library_p);
  // The arguments 2 and 3 stand for 2 x 3 = 6 sends. A count of 5 is a mismatch only when the run
  // ended with status 0, and the case with 2 sends and 3 removals names the removals first, though
  // 2 is not 6 either.
  struct {
    const char* what;
    std::vector<std::string> command;
    const char* object;  // of the sites
    int status;
    uint64_t at_send;
    uint64_t at_receive;
    bool want_shown;
    const char* want_mismatch;  // or the reason it is left out
  } const cases[] = {
      {"a run that agrees", {"lockpost", "2", "3"}, SITE_FIXTURE_DEBUG_PATH, 0, 6, 2, true, ""},
      {"a send site short of the arguments", {"lockpost", "2", "3"}, SITE_FIXTURE_DEBUG_PATH, 0, 5,
       2, true, "the send site counts 5 where the arguments say 2 x 3 = 6"},
      {"a run cut short is not checked", {"critpost", "2", "3"}, SITE_FIXTURE_DEBUG_PATH, 1, 5, 2,
       true, ""},
      {"more removals than sends", {"lockpost_x", "2", "3"}, SITE_FIXTURE_DEBUG_PATH, 0, 2, 3,
       true, "the removal site counts more than the send site"},
      {"sites that resolve to nothing", {"lockpost", "2", "3"}, "/nonexistent/lockpost", 0, 6, 2,
       false, "no site resolved to Send_msg"},
      {"another program", {"solver", "2", "3"}, SITE_FIXTURE_DEBUG_PATH, 0, 6, 2, false, ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    image_s image;
    Image_begin(&image, 1 << 16);
    header_s* header_p = Header(&image);
    header_p->magic = MAGIC;
    header_p->attached = 1;
    header_p->front.store(FRONT_LIBGOMP, std::memory_order_relaxed);  // no other thread
    // Both addresses lie in the same object, so the base from the first call serves for both
    // sites.
    Make_object(&image, 0, test_case.object, send.base);
    Make_site(&image, 0, 0, send.address);
    Make_site(&image, 1, 0, receive.address);
    Make_guard(&image, 0, GUARD_CRITICAL, -1, NO_INDEX, 0);
    // Pair 0 is the guard at the send site and pair 1 the same guard at the removal site, so the
    // two counts come from the sites and not from the guard's total.
    Make_pair(&image, 0, 0, 0, {test_case.at_send, 0, 0, 0, 0, 0, 0, 0});
    Make_pair(&image, 1, 0, 1, {test_case.at_receive, 0, 0, 0, 0, 0, 0, 0});
    run_s run = Test_run(test_case.command);
    run.status = test_case.status;
    profile_s profile;
    ASSERT_TRUE(Read_image(&image, &run, &profile));
    const exchange_s& exchange = profile.exchange;
    EXPECT_EQ(exchange.shown, test_case.want_shown);
    if (test_case.want_shown) {
      EXPECT_EQ(exchange.sends, static_cast<int64_t>(test_case.at_send));
      EXPECT_EQ(exchange.guarded, static_cast<int64_t>(test_case.at_receive));
      // Computed as signed numbers: 2 sends and 3 removals make -1 here, where an unsigned
      // difference would wrap.
      EXPECT_EQ(exchange.unguarded,
                static_cast<int64_t>(test_case.at_send) - static_cast<int64_t>(test_case.at_receive));
      EXPECT_EQ(exchange.expected_sends, 6);
      EXPECT_EQ(exchange.mismatch, test_case.want_mismatch);
      EXPECT_EQ(exchange.send_where.rfind("site_fixture::Send_msg at ", 0), 0u) << exchange.send_where;
    } else {
      // For the other program the wanted text is empty, which is found in any reason, so that case
      // checks only that the exchange is not shown.
      EXPECT_NE(exchange.reason.find(test_case.want_mismatch), std::string::npos)
          << exchange.reason;
    }
  }
}

// --- the trace and the text ---

TEST(PostprofTrace, TheWindowIsValidJsonTextWithItsBoundsAndEachSliceNamed) {
  struct {
    const char* text;
    const char* json;
  } const strings[] = {
      {"plain", "\"plain\""},
      {"3\xff", "\"3\xEF\xBF\xBD\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // valid: kept
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},    // an overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut short
      {"q\"b\\\n", "\"q\\\"b\\\\\\u000a\""},
  };
  for (const auto& string : strings) EXPECT_EQ(Json_string(string.text), string.json) << string.text;

  image_s image;
  Make_sample(&image);
  // An argument may hold any bytes, and JSON has to be valid UTF-8, so the stray 0xFF must not
  // reach the trace as it is.
  run_s run = Test_run({"lockpost", "4", "3\xff"});
  profile_s profile;
  ASSERT_TRUE(Read_image(&image, &run, &profile));
  std::string trace = Written(Write_trace, &profile);
  EXPECT_EQ(trace.find("\xff"), std::string::npos);
  EXPECT_NE(trace.find("\"lockpost 4 3\xEF\xBF\xBD\""), std::string::npos);
  // The window's 8 and 10 ms, written in microseconds.
  EXPECT_NE(trace.find("\"window_from_us\":8000.000,\"window_to_us\":10000.000"), std::string::npos);
  // Counts each place where the text occurs; moving on by one character after a find would also
  // see matches that overlap.
  auto count = [&](const std::string& part) {
    size_t found = 0;
    for (size_t at = trace.find(part); at != std::string::npos; at = trace.find(part, at + 1))
      ++found;
    return found;
  };
  // five slices in the window: a wait and a hold each, each a begin and an end
  EXPECT_EQ(count("\"ph\":\"B\""), 10u);
  // Begins and ends have to balance: 5 slices with a wait and a hold each are 10 of both. The
  // slice cut at the window's start has a wait of no length and still counts.
  EXPECT_EQ(count("\"ph\":\"E\""), 10u);
  EXPECT_EQ(count("\"name\":\"hold lock of thread 1\",\"cat\":\"hold\",\"ph\":\"B\""), 2u);
  EXPECT_EQ(count("\"name\":\"hold critical (unnamed)\",\"cat\":\"hold\",\"ph\":\"B\""), 1u);
  // The wait and the hold of thread 2's one slice. It has NO_INDEX for a site, so its arguments
  // close right after the guard.
  EXPECT_EQ(count("\"args\":{\"guard\":\"lock at 0xa300\"}"), 2u);  // no site
  // 0x401300 less the base 0x400000. Two slices were taken at site 2, one of thread 0 and one of
  // thread 1, each with a wait and a hold.
  EXPECT_EQ(count("\"site\":\"0x1300 in prog\""), 4u);
}

TEST(PostprofText, PastAScreenfulTheHeaviestGuardsByNameAndTheRestFolded) {
  profile_s profile = Run_of({"lockpost", "40", "2000"}, 0.3, 40, 12, 0.2637, 0.1, 80000, 30000);
  // The one guard that Run_of made is replaced by forty locks. Its site stays in the profile, and
  // the locks refer to it as site 0.
  profile.guards.clear();
  profile.warnings = {"warning: a test's warning"};
  counts_s totals;
  for (int at = 0; at < 40; ++at) {
    guard_row_s guard;
    guard.name = "lock of thread " + std::to_string(at);
    // one lock holds 234.8 ms of the 263.7 ms of waiting
    guard.counts.acquisitions = 2000;
    // The other 39 locks share 28.9 ms, about 0.74 ms each, so the sum is the 263.7 ms given to
    // Run_of.
    guard.counts.wait_ns = at == 17 ? 234.8e6 : 28.9e6 / 39;
    for (uint32_t site = 0; site < 2; ++site) {
      counts_s half = guard.counts;
      half.acquisitions /= 2;
      half.wait_ns /= 2;
      // The second half has no site, which the report shows as "an unknown place". With two sites
      // a guard takes three rows of the table.
      guard.sites.push_back({site == 0 ? 0u : NO_INDEX, half});
    }
    Add_counts(&totals, &guard.counts);
    profile.guards.push_back(guard);
  }
  // The report expects the guards heaviest first, as a profile that was read has them. The sort is
  // stable, so the 39 equal ones keep their order.
  std::stable_sort(profile.guards.begin(), profile.guards.end(),
                   [](const guard_row_s& a, const guard_row_s& b) {
                     return a.counts.wait_ns > b.counts.wait_ns;
                   });
  profile.totals = totals;
  std::string text = Written(Write_text, &profile);
  std::vector<std::string> lines;
  // The step to the next line is taken from the line end just found, so this loop relies on the
  // report's last line having one.
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    lines.push_back(text.substr(at, next - at));
  }
  // Finds the table by its heading; the expectations after it count lines from there, and so don't
  // depend on how much the report says first.
  size_t table = 0;
  while (table < lines.size() && lines[table].rfind("guard ", 0) != 0) ++table;
  ASSERT_LT(table + 1, lines.size()) << text;
  EXPECT_EQ(lines[table + 1].rfind("lock of thread 17 ", 0), 0u) << text;
  EXPECT_EQ(lines[table + 2].rfind("  taken in lockpost::Send_msg at lockpost/lockpost.cpp:11 ", 0), 0u)
      << text;
  EXPECT_EQ(lines[table + 3].rfind("  taken in an unknown place ", 0), 0u) << text;
  size_t total = table;
  while (total < lines.size() && lines[total].rfind("all guards ", 0) != 0) ++total;
  ASSERT_LT(total, lines.size());
  EXPECT_LE(total - table - 1, SCREENFUL);  // a screenful of rows, the folded one among them
  // 10 guards of three rows shown, 30 folded with their 8.4% of the waiting
  EXPECT_EQ(lines[total - 1].rfind("30 more guards, 8.4% of all waiting ", 0), 0u) << text;
  EXPECT_NE(text.find("\nwarning: a test's warning\n"), std::string::npos);
  EXPECT_NE(text.find("the machine: 15 processors the program may run on; load average 0.50, "
                      "0.25, 0.12 at the start; the largest team 40 threads\n"),
            std::string::npos)
      << text;
}

// The line that says why the profile stopped growing, and what that left out.
TEST(PostprofText, AProfileThatCouldNotGrowSaysWhyInOneSentence) {
  struct {
    // The reason and the error number are stored apart: the number adds the system's own words
    // when it is not 0, as "Cannot allocate memory" does for ENOMEM. GROWTH_OK along with losses
    // is the case where no reason was recorded.
    uint32_t growth;
    int32_t error;
    const char* want;
  } const cases[] = {
      {GROWTH_FILE_SIZE_LIMIT, 0,
       "postprof: the profile could not grow (the file-size limit, ulimit -f): 1 thread, 2 guards "
       "and 5 acquisitions not measured\n"},
      {GROWTH_NO_MEMORY, ENOMEM,
       "postprof: the profile could not grow (no memory for it: Cannot allocate memory): 1 thread, "
       "2 guards and 5 acquisitions not measured\n"},
      {GROWTH_FILE_REPLACED, 0,
       "postprof: the profile could not grow (its descriptor no longer named the profile: the "
       "program had put a file of its own there): 1 thread, 2 guards and 5 acquisitions not "
       "measured\n"},
      {GROWTH_OK, 0,
       "postprof: the profile could not grow (no reason given): 1 thread, 2 guards and 5 "
       "acquisitions not measured\n"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.want);
    profile_s profile;
    ASSERT_TRUE(Read_sample(&profile, [&](image_s* image_p) {
      header_s* header_p = Header(image_p);
      header_p->growth = test_case.growth;
      header_p->growth_errno = test_case.error;
      // no other thread: the image is the test's alone
      header_p->lost_threads.store(1, std::memory_order_relaxed);
      // The three losses are 1, 2 and 5, so the sentence shows both the singular and the plural,
      // and a mix-up of the counts would be seen.
      header_p->lost_guards.store(2, std::memory_order_relaxed);
      header_p->lost_acquisitions.store(5, std::memory_order_relaxed);
    }));
    std::string text = Written(Write_text, &profile);
    EXPECT_NE(text.find(test_case.want), std::string::npos) << text;
    // The reason stands in parentheses, so an error put in parentheses of its own inside it would
    // end in two of them.
    EXPECT_EQ(text.find("))"), std::string::npos) << text;
  }
}


// Times as every report writes them: three figures or so, in the unit the
// figure has once rounded.
TEST(PostprofText, TimesHaveThreeFiguresInTheUnitTheyRoundTo) {
  struct {
    double ns;
    const char* text;
  } const times[] = {
      {0, "0 ns"},           {999.4, "999 ns"},        {999.6, "1.00 us"},
      {1500, "1.50 us"},     {9994, "9.99 us"},        {9999, "10.0 us"},
      {999940, "999.9 us"},  {999998, "1.00 ms"},      {9999998, "10.0 ms"},
      {123.4e6, "123.4 ms"}, {999999999, "1.00 s"},    {1.5e9, "1.50 s"},
      {999.999e9, "1,000 s"}, {54063e9, "54,063 s"}, {-2500, "-2.50 us"},
      {-999998, "-1.00 ms"},
  };
  // The unit is chosen after rounding: 999.6 ns rounds to 1000 and is written 1.00 us, not 1000
  // ns. From 100 of a unit upwards one decimal is kept, as in 999.9 us, and a negative time is
  // treated as its positive one with the sign in front.
  for (const auto& time : times) EXPECT_EQ(Format_time(time.ns), time.text) << time.ns;
}

// A count of thousands is written with its commas wherever the text says it.
TEST(PostprofText, ACrowdsCountsAreGroupedInEveryLine) {
  constexpr int32_t THREADS = 1500;
  image_s image;
  // Each thread may need up to a LINE of alignment. The two places more than there are threads are
  // for the guard, the site and the pair.
  Image_begin(&image, HEADER_BYTES + (THREADS + 2) * (sizeof(thread_s) + LINE));
  header_s* header_p = Header(&image);
  header_p->magic = MAGIC;
  header_p->attached = 1;
  header_p->front.store(FRONT_LIBGOMP, std::memory_order_relaxed);  // no other thread
  header_p->cpus = 2;
  Make_guard(&image, 0, GUARD_CRITICAL, -1, NO_INDEX, 0);
  // A site without an object: the test is about the counts, so nothing needs to be resolved.
  Make_site(&image, 0, NO_INDEX, 0x401000);
  Make_pair(&image, 0, 0, 0, {THREADS, 0, 0, 0, 0, 0, 0, 0});
  for (int32_t thread = 0; thread < THREADS; ++thread) {
    thread_s* thread_p = Make_thread(&image, static_cast<uint32_t>(thread), thread);
    thread_p->region_total = TICKS_PER_MS;
    // Equal counts, so that no line about acquisitions still held joins the report.
    thread_p->acquisitions = thread_p->releases = 1;
  }
  run_s run = Test_run();
  profile_s profile;
  ASSERT_TRUE(Read_image(&image, &run, &profile));
  std::string text = Written(Write_text, &profile);
  for (const char* line :
       {"\nwarning: the team of 1,500 threads outnumbers the 2 processors the program may run on",
        "\n(1,500 threads: each column's minimum, median and maximum; --csv lists them all)\n",
        "; the largest team 1,500 threads\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

TEST(PostprofText, TheExchangeLineSaysOneSendAsOne) {
  struct {
    int64_t sends, guarded;
    const char* want;
  } const cases[] = {
      {1, 1,
       "lockpost: 1 send (lockpost::Send_msg at lockpost/lockpost.cpp:11), 1 guarded removal (no "
       "acquisition there), 0 unguarded removals; as its arguments say\n"},
      {2000, 999,
       "lockpost: 2,000 sends (lockpost::Send_msg at lockpost/lockpost.cpp:11), 999 guarded "
       "removals (no acquisition there), 1,001 unguarded removals; as its arguments say\n"},
  };
  for (const auto& test_case : cases) {
    // One thread sending `sends` messages, so the arguments multiply out to the count, which is
    // what "as its arguments say" states.
    profile_s profile = Run_of({"lockpost", "1", std::to_string(test_case.sends)}, 0.1, 1, 0.1,
                               0.01, 0.01, test_case.sends, test_case.guarded);
    // Run_of leaves send_where empty, as a profile that was read has it filled from the resolved
    // site, so it is set here. The removals' place stays empty and is reported as "no acquisition
    // there".
    profile.exchange.send_where = Where_text(&profile.sites[0]);
    std::string text = Written(Write_text, &profile);
    EXPECT_NE(text.find(test_case.want), std::string::npos) << text;
  }
}

// A lock taken at its first try has no wait: the clock's floor is in every
// hold and every wait timed, and the text and the page say no more than that.
TEST(PostprofText, TheClocksFloorIsSaidToBeInWhatIsTimed) {
  profile_s profile;
  ASSERT_TRUE(Read_sample(&profile));
  std::string text = Written(Write_text, &profile);
  EXPECT_NE(text.find("\nthe clock's floor: 20 ns (40 ticks) between back-to-back readings; every "
                      "hold includes it, and every wait timed (a lock taken at its first try has "
                      "none)\n"),
            std::string::npos)
      << text;
  std::string page = Written(Write_page, &profile);
  EXPECT_NE(page.find("its floor, 20 ns between back-to-back readings, is in every hold and every "
                      "wait timed (a lock taken at its first try has none)"),
            std::string::npos);
  // The wording looked for would claim a floor in waits that were not timed at all, so neither the
  // text nor the page may contain it.
  for (const std::string& said : {text, page})
    EXPECT_EQ(said.find("every wait and hold"), std::string::npos);
}

// The page says what was not measured as the text does: each acquisition
// once, by why, and nothing said to be counted that was not.
TEST(PostprofText, ThePageSaysWhatWasNotMeasuredEachOnce) {
  profile_s profile;
  ASSERT_TRUE(Read_sample(&profile, [](image_s* image_p) {
    // The header's losses are the only thing changed, so the sentence also carries what the sample
    // already had: one acquisition still held and 7 trace events lost.
    header_s* header_p = Header(image_p);
    // no other thread: the image is the test's alone
    header_p->lost_threads.store(1, std::memory_order_relaxed);
    header_p->lost_acquisitions.store(5, std::memory_order_relaxed);
    // Locks and acquisitions beyond the guard cap, and acquisitions by a task that holds too many,
    // are separate counters. The page must name each with its own reason and not add them to the 5
    // above.
    header_p->capped_locks.store(3, std::memory_order_relaxed);
    header_p->capped_acquisitions.store(7, std::memory_order_relaxed);
    header_p->deep_acquisitions.store(2, std::memory_order_relaxed);
  }));
  std::string page = Written(Write_page, &profile);
  EXPECT_NE(page.find("Not all was measured: 1 thread not measured; 5 acquisitions not measured; 1 "
                      "acquisition still held at the end, not counted; 3 locks made beyond the "
                      "profile's 65,536 guards, not measured; 7 acquisitions of guards beyond "
                      "them, not measured; 2 acquisitions made while their task held 16 guards "
                      "already, not measured; 7 trace events not kept."),
            std::string::npos)
      << page.substr(page.find("Not all"), 600);
}

// The trace's window in the text and the CSV: the same span, acquisitions
// and threads (those with an acquisition in it), whatever a thread kept after it.
TEST(PostprofCsv, TheTraceWindowIsTheTextsWindow) {
  profile_s profile;
  ASSERT_TRUE(Read_sample(&profile, [](image_s* image_p) {
    // a fourth thread, whose one acquisition of the candidate came after the window's end
    thread_s* late_p = Make_thread(image_p, 3, 3);
    late_p->region_total = 1000;
    late_p->acquisitions = late_p->releases = 1;
    int32_t candidate = Window_of(RUN_TICKS / 2, TICKS_PER_MS);
    // 10.2 ms lies inside the candidate but after the window's common end at 10 ms. The thread
    // must then be missing from the trace's thread count, which stays at 3.
    Make_window(image_p, late_p, 0, candidate, {{Ms(10.2), Ms(10.3), Ms(10.4), 0, 1}}, 0);
  }));
  auto write_text = [](FILE* out_p, const profile_s* profile_p) {
    // Naming a trace file is what makes the report write its line about the trace.
    Write_text_report(out_p, profile_p, "trace.json");
  };
  std::string text = Written(write_text, &profile);
  EXPECT_NE(text.find("\ntrace: 5 acquisitions of 3 threads from 8.00 ms to 10.0 ms into the run"),
            std::string::npos)
      << text;
  rows_t rows = Csv_rows(Written(Write_csv_report, &profile));
  // The trace's rows by their name, the second field: "window" holds the bounds and the number of
  // acquisitions, "threads" the number of threads.
  std::map<std::string, std::vector<std::string>> trace;
  for (const std::vector<std::string>& row : rows)
    if (row[0] == "trace") trace[row[1]] = row;
  const std::vector<std::string>& columns = rows[1];
  auto field = [&](const std::string& name, const char* column) {
    size_t at = std::find(columns.begin(), columns.end(), column) - columns.begin();
    // A row or a column that is missing gives an empty string, which matches none of the values
    // expected.
    return trace.count(name) != 0 && at < trace[name].size() ? trace[name][at] : "";
  };
  EXPECT_EQ(field("window", "count"), "5");
  EXPECT_EQ(field("window", "low_ns"), "8000000");
  EXPECT_EQ(field("window", "high_ns"), "10000000");
  EXPECT_EQ(field("threads", "count"), "3");
}

// The page counts and draws the threads the text and the CSV list, not a
// thread that left a record with no time in regions and no acquisition.
TEST(PostprofText, ThePageShowsTheThreadsTheTextShows) {
  profile_s profile;
  // one that only failed a test, say, outside any region
  ASSERT_TRUE(Read_sample(&profile, [](image_s* image_p) { Make_thread(image_p, 3, -1); }));
  // The model keeps the idle thread; leaving it out is up to each report, and the checks that
  // follow are on the reports.
  ASSERT_EQ(profile.threads.size(), 4u);
  std::string text = Written(Write_text, &profile);
  EXPECT_EQ(text.find("outside regions"), std::string::npos) << text;
  std::string page = Written(Write_page, &profile);
  EXPECT_NE(page.find(" &middot; 3 threads on 2 processors"), std::string::npos);
  size_t bars = 0;
  // A thread is drawn as one of two kinds of element, with a bar or without, so both are counted
  // to get the number of threads drawn.
  for (const char* bar : {"<g class=\"thread-bar\"", "<g class=\"thread-none\""})
    for (size_t at = page.find(bar); at != std::string::npos; at = page.find(bar, at + 1)) ++bars;
  EXPECT_EQ(bars, 3u);
  EXPECT_EQ(page.find("outside regions"), std::string::npos);
}

// Time after a thread's part is its region run on to the last guard it gave
// back, with what came between: the text says so, never that all of it was in guards.
TEST(PostprofText, TimeAfterAThreadsPartIsSaidForWhatItIs) {
  profile_s profile;
  ASSERT_TRUE(Read_sample(&profile));
  std::string text = Written(Write_text, &profile);
  // The 0.4% is thread 0's 0.05 ms after its part, out of the 14 ms that the three threads spent
  // in regions.
  for (const char* line :
       {"; after its part: the time from the end of its part of the region to the last guard it "
        "gave back there, as tasks run in the end barrier;",
        "; 0.4% after a thread's part had ended, to the last guard it gave back (tasks in the end "
        "barrier)\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  EXPECT_EQ(text.find("in guards after"), std::string::npos) << text;
}

}  // namespace
