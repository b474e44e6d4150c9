#include "profile.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <type_traits>

#include "symbols.hpp"

namespace postprof {

namespace {

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Text_at(const profile_s* profile_p, uint64_t offset) {
  const auto* text_p = Record_at<text_s>(profile_p, offset);
  if (text_p == nullptr || text_p->length > profile_p->size) return "";
  if (Record_at<text_s>(profile_p, offset, text_p->length + 1) == nullptr) return "";
  return std::string(Text_bytes(text_p), text_p->length);
}

// A critical section's name from its variable's symbol, or its address.
std::string Critical_label(const profile_s* profile_p, const guard_s* guard_p) {
  if (guard_p->name_address == 0 && guard_p->address == 0) return "critical (unnamed)";
  std::string path =
      Text_at(profile_p,
              guard_p->object_path != 0 ? guard_p->object_path : profile_p->header_p->program_path);
  std::string name;
  std::string symbol =
      path.empty() ? "" : Symbol_at(path, guard_p->object_base, guard_p->name_address);
  if (Critical_name(symbol, &name))
    return name.empty() ? "critical (unnamed)" : "critical (" + name + ")";
  if (!symbol.empty()) return "critical at " + symbol;
  return "critical at " + Hex(guard_p->address);
}

// One set of counts, from a guard's record (atomics) or a thread's slot (plain).
template <class Counts>
guard_row_s Counts_of(const Counts* counts_p) {
  auto value = [](const auto& count) -> uint64_t {
    if constexpr (std::is_integral_v<std::decay_t<decltype(count)>>)
      return count;
    else
      return Count(count);
  };
  guard_row_s row{};
  row.acquisitions = value(counts_p->acquisitions);
  row.found_held = value(counts_p->found_held);
  row.wait_ticks = value(counts_p->wait_total);
  row.wait_max = value(counts_p->wait_max);
  row.hold_ticks = value(counts_p->hold_total);
  row.hold_max = value(counts_p->hold_max);
  int used = BUCKETS;
  while (used > 0 && value(counts_p->wait_buckets[used - 1]) == 0) --used;
  for (int bucket = 0; bucket < used; ++bucket)
    row.buckets.push_back(value(counts_p->wait_buckets[bucket]));
  return row;
}

// Walks a list of records linked newest first, at most `count` of them.
template <class Record, class Visit>
void Walk(const profile_s* profile_p, uint64_t offset, uint32_t count, Visit visit) {
  for (uint32_t seen = 0; seen < count; ++seen) {
    const Record* record_p = Record_at<Record>(profile_p, offset);
    if (record_p == nullptr) return;
    visit(record_p);
    offset = record_p->next;
  }
}

void Name_guards(profile_s* profile_p) {
  // locks by the thread that made them, in the order made; critical sections after
  std::sort(profile_p->guards.begin(), profile_p->guards.end(),
            [](const guard_row_s& a, const guard_row_s& b) {
              const guard_s* x_p = a.record_p;
              const guard_s* y_p = b.record_p;
              if (x_p->kind != y_p->kind) return x_p->kind < y_p->kind;
              if (x_p->init_thread != y_p->init_thread) {
                if (x_p->init_thread < 0 || y_p->init_thread < 0) return y_p->init_thread < 0;
                return x_p->init_thread < y_p->init_thread;
              }
              return x_p->index < y_p->index;
            });
  std::map<int32_t, int> locks_of_thread;
  for (guard_row_s& row : profile_p->guards) {
    const guard_s* guard_p = row.record_p;
    if (guard_p->kind == GUARD_CRITICAL) {
      row.name = Critical_label(profile_p, guard_p);
    } else if (guard_p->init_thread < 0) {
      row.name = "lock at " + Hex(guard_p->address);
    } else {
      int ordinal = ++locks_of_thread[guard_p->init_thread];
      row.name = ordinal == 1 ? "lock" : "lock " + std::to_string(ordinal);
      row.name += " of thread " + std::to_string(guard_p->init_thread);
    }
  }
}

void Name_threads(profile_s* profile_p, const run_s* run_p) {
  std::sort(profile_p->threads.begin(), profile_p->threads.end(),
            [](const thread_row_s& a, const thread_row_s& b) {
              const thread_s* x_p = a.record_p;
              const thread_s* y_p = b.record_p;
              if (x_p->omp_thread != y_p->omp_thread) return x_p->omp_thread < y_p->omp_thread;
              return x_p->index < y_p->index;
            });
  std::map<int32_t, int> named;
  for (const thread_row_s& row : profile_p->threads) ++named[row.record_p->omp_thread];
  for (thread_row_s& row : profile_p->threads) {
    const thread_s* thread_p = row.record_p;
    int32_t number = thread_p->omp_thread;
    row.name = number < 0 ? "outside regions" : "thread " + std::to_string(number);
    // the same number in several teams: the system's thread id tells them apart
    if (named[number] > 1) row.name += " (tid " + std::to_string(thread_p->tid) + ")";

    row.region_ticks = thread_p->region_total;
    row.region_cut = thread_p->in_region != 0;
    if (row.region_cut) {
      uint64_t end =
          thread_p->region_mark > thread_p->region_begin ? thread_p->region_mark : run_p->end_ticks;
      if (end > thread_p->region_begin) row.region_ticks += end - thread_p->region_begin;
    }
  }
}

}  // namespace

void Add_counts(guard_row_s* into_p, const guard_row_s* from_p) {
  into_p->acquisitions += from_p->acquisitions;
  into_p->found_held += from_p->found_held;
  into_p->wait_ticks += from_p->wait_ticks;
  into_p->hold_ticks += from_p->hold_ticks;
  into_p->wait_max = std::max(into_p->wait_max, from_p->wait_max);
  into_p->hold_max = std::max(into_p->hold_max, from_p->hold_max);
  if (into_p->buckets.size() < from_p->buckets.size())
    into_p->buckets.resize(from_p->buckets.size());
  for (size_t bucket = 0; bucket < from_p->buckets.size(); ++bucket)
    into_p->buckets[bucket] += from_p->buckets[bucket];
}

std::string Base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Is_exchange_program(const std::string& base_name) {
  for (const std::string program : {"lockpost", "critpost"}) {
    if (base_name == program) return true;
    if (base_name.compare(0, program.size() + 1, program + "_") == 0) return true;
  }
  return false;
}

bool Read_profile(int map_fd, const run_s* run_p, profile_s* profile_p) {
  struct stat status {};
  if (fstat(map_fd, &status) != 0 || static_cast<uint64_t>(status.st_size) < HEADER_BYTES)
    return false;
  profile_p->size = static_cast<uint64_t>(status.st_size);
  void* mapped_p = mmap(nullptr, profile_p->size, PROT_READ, MAP_SHARED, map_fd, 0);
  if (mapped_p == MAP_FAILED) return false;
  profile_p->map_p = static_cast<const char*>(mapped_p);
  profile_p->header_p = reinterpret_cast<const header_s*>(mapped_p);
  const header_s* header_p = profile_p->header_p;
  if (header_p->magic != MAGIC) return false;

  Walk<guard_s>(profile_p, header_p->first_guard, header_p->guards, [&](const guard_s* guard_p) {
    guard_row_s row = Counts_of(&guard_p->counts);
    row.record_p = guard_p;
    profile_p->guards.push_back(row);
  });
  std::vector<guard_row_s*> by_index(header_p->guards, nullptr);
  for (guard_row_s& row : profile_p->guards)
    if (row.record_p->index < by_index.size()) by_index[row.record_p->index] = &row;
  Walk<thread_s>(
      profile_p, header_p->first_thread, header_p->threads, [&](const thread_s* thread_p) {
        profile_p->threads.push_back({thread_p, "", 0, false});
        // a thread's slots: one per guard at most, so no more than the guards
        Walk<slot_s>(profile_p, thread_p->first_slot, header_p->guards, [&](const slot_s* slot_p) {
          if (slot_p->guard >= by_index.size() || by_index[slot_p->guard] == nullptr) return;
          guard_row_s counts = Counts_of(&slot_p->counts);
          Add_counts(by_index[slot_p->guard], &counts);
        });
      });
  Name_guards(profile_p);
  Name_threads(profile_p, run_p);
  return true;
}

}  // namespace postprof
