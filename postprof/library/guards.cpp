// The address tables of the guards, sites, objects and pairs, and the
// records they lead to. A table is open addressing in private memory,
// filled under map_mutex and read without it; a full table is replaced by
// one twice its size and the old one kept, so that a reader still on it
// stays safe, and a reader that misses looks again under the mutex. Where
// an address lies is read from the loaded objects' list before the mutex is
// taken, and never through dladdr (see Object_of).
#include "guards.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "runtime.hpp"

namespace postprof {

namespace {

constexpr size_t FIRST_TABLE_ENTRIES = 256;

struct table_entry_s {
  std::atomic<uint64_t> key;  // 0: empty; once set, never changes
  std::atomic<void*> value;   // the record; a destroyed lock's stays, for its remaking
};

struct table_s {
  size_t mask;
  size_t used;  // written under map_mutex
};

table_entry_s* Entries(table_s* table_p) { return reinterpret_cast<table_entry_s*>(table_p + 1); }

size_t Hash(uint64_t key, size_t mask) {
  return static_cast<size_t>((key * 0x9e3779b97f4a7c15u) >> 32) & mask;
}

// The entry of a key, or the empty one where it would go.
table_entry_s* Find(table_s* table_p, uint64_t key) {
  table_entry_s* entries = Entries(table_p);
  for (size_t at = Hash(key, table_p->mask);; at = (at + 1) & table_p->mask) {
    // acquire: pairs with the release in Put; the value was stored first
    uint64_t seen = entries[at].key.load(std::memory_order_acquire);
    if (seen == key || seen == 0) return &entries[at];
  }
}

void* Get(std::atomic<table_s*>* root_p, uint64_t key) {
  // acquire: pairs with the release that published the table
  table_s* table_p = root_p->load(std::memory_order_acquire);
  if (table_p == nullptr) return nullptr;
  // acquire: pairs with the release in Put, so the record is seen whole
  return Find(table_p, key)->value.load(std::memory_order_acquire);
}

table_s* New_table(size_t entries) {
  int saved_errno = errno;  // the program's, in whose call this runs
  void* mapped_p = mmap(nullptr, sizeof(table_s) + entries * sizeof(table_entry_s),
                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  errno = saved_errno;
  if (mapped_p == MAP_FAILED) return nullptr;
  auto* table_p = static_cast<table_s*>(mapped_p);  // anonymous memory reads as zeros
  table_p->mask = entries - 1;
  return table_p;
}

// Points a key at a record. The caller holds map_mutex.
bool Put(std::atomic<table_s*>* root_p, uint64_t key, void* value) {
  // relaxed: only writers, who hold the mutex, swap the table
  table_s* table_p = root_p->load(std::memory_order_relaxed);
  if (table_p == nullptr || 2 * (table_p->used + 1) > table_p->mask + 1) {
    table_s* larger_p =
        New_table(table_p == nullptr ? FIRST_TABLE_ENTRIES : 2 * (table_p->mask + 1));
    if (larger_p == nullptr) return false;
    if (table_p != nullptr) {
      table_entry_s* old_entries = Entries(table_p);
      for (size_t at = 0; at <= table_p->mask; ++at) {
        // relaxed: the mutex orders every write to the old table before this
        uint64_t old_key = old_entries[at].key.load(std::memory_order_relaxed);
        if (old_key == 0) continue;
        table_entry_s* entry_p = Find(larger_p, old_key);
        // relaxed, both: nobody reads the larger table before its release below
        entry_p->value.store(old_entries[at].value.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
        entry_p->key.store(old_key, std::memory_order_relaxed);
        ++larger_p->used;
      }
    }
    // release: readers see every copied entry; the old table stays for those still on it
    root_p->store(larger_p, std::memory_order_release);
    table_p = larger_p;
  }
  table_entry_s* entry_p = Find(table_p, key);
  // release: a reader that sees the value sees the record whole
  entry_p->value.store(value, std::memory_order_release);
  // relaxed: the key is read by this mutex's holders, or after the release below
  if (entry_p->key.load(std::memory_order_relaxed) == 0) {
    // release: pairs with the acquire in Find; the value was stored first
    entry_p->key.store(key, std::memory_order_release);
    ++table_p->used;
  }
  return true;
}

std::atomic<table_s*> guard_table{nullptr};   // a guard's key -> guard_s
std::atomic<table_s*> site_table{nullptr};    // a return address -> site_s
std::atomic<table_s*> pair_table{nullptr};    // (guard + 1) << 32 | site -> pair_s
std::atomic<table_s*> object_table{nullptr};  // a load address + 1 -> object_s
// set under map_mutex once the guard records reach GUARD_CAP; read relaxed,
// only to spare a look-up that must fail under the mutex
std::atomic<bool> guards_capped{false};

uint64_t Pair_key(uint32_t guard, uint32_t site) {
  return (uint64_t{guard} + 1) << 32 | site;
}

// A new record at the head of its list, with the next index of its kind;
// `extra` bytes follow it. nullptr when the file cannot grow. The caller holds map_mutex.
template <class Record>
Record* Make_listed(uint64_t* first_p, uint32_t* count_p, uint64_t extra = 0) {
  uint64_t offset = 0;
  auto* record_p = static_cast<Record*>(Allocate(sizeof(Record) + extra, &offset));
  if (record_p == nullptr) return nullptr;
  record_p->index = (*count_p)++;
  record_p->next = *first_p;
  *first_p = offset;
  return record_p;
}

// Where the loader put an address, found before map_mutex is taken.
struct place_s {
  uintptr_t base;    // the object's load address, 0: none found
  const char* path;  // the loader's name for it; "" for the program itself
};

place_s Place_of(uintptr_t address) {
  place_s place{0, nullptr};
  if (address == 0 || address == UNNAMED_KEY || !Object_of(address, &place.base, &place.path))
    return {0, nullptr};
  return place;
}

// The index of the object record of a place, made on first sight; NO_INDEX:
// none. The caller holds map_mutex.
uint32_t Object_index(const place_s* place_p) {
  if (place_p->base == 0) return NO_INDEX;
  // the program itself goes by the path its process runs, which stays
  bool program = place_p->path == nullptr || place_p->path[0] == '\0';
  auto* object_p = static_cast<object_s*>(Get(&object_table, place_p->base + 1));
  // another object loaded where an unloaded one was is an object of its own;
  // a library's path is kept right after its record
  if (object_p != nullptr &&
      (program || std::strcmp(Text_bytes(reinterpret_cast<text_s*>(object_p + 1)),
                              place_p->path) == 0))
    return object_p->index;
  uint64_t length = program ? 0 : std::strlen(place_p->path);
  auto* made_p = Make_listed<object_s>(&header_p->first_object, &header_p->objects,
                                       program ? 0 : sizeof(text_s) + length + 1);
  if (made_p == nullptr) return object_p != nullptr ? object_p->index : NO_INDEX;
  made_p->base = place_p->base;
  if (program) {
    made_p->path = header_p->program_path;
  } else {
    auto* text_p = reinterpret_cast<text_s*>(made_p + 1);
    text_p->length = length;
    std::memcpy(Text_bytes(text_p), place_p->path, length + 1);
    made_p->path = header_p->first_object + sizeof(object_s);
  }
  Put(&object_table, place_p->base + 1, made_p);
  return made_p->index;
}

// A new guard record, in the list; nullptr at the cap or when the file
// cannot grow. The caller holds map_mutex.
guard_s* Make_guard(guard_kind_e kind, uintptr_t key, uintptr_t name_address, uint32_t name_object,
                    int32_t init_thread, uint32_t init_site) {
  if (header_p->guards >= GUARD_CAP) {
    // relaxed: see its declaration
    guards_capped.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  auto* guard_p = Make_listed<guard_s>(&header_p->first_guard, &header_p->guards);
  if (guard_p == nullptr) {
    // relaxed: a count read after the program's end
    header_p->lost_guards.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  guard_p->kind = kind;
  guard_p->address = key == UNNAMED_KEY ? 0 : key;
  guard_p->name_address = name_address;
  guard_p->name_object = name_object;
  guard_p->init_thread = init_thread;
  guard_p->init_site = init_site;
  if (!Put(&guard_table, key, guard_p)) return nullptr;  // kept in the list, never found again
  return guard_p;
}

}  // namespace

guard_s* Guard_for_use(guard_kind_e kind, uintptr_t key, uintptr_t name_address) {
  guard_s* guard_p = Guard_live(static_cast<guard_s*>(Get(&guard_table, key)));
  // relaxed: see guards_capped; once there is no more room, a guard with no
  // record is not tried again (nor counted lost again) at each acquisition
  if (guard_p != nullptr || guards_capped.load(std::memory_order_relaxed) || Growth_failed())
    return guard_p;
  place_s place = Place_of(name_address);  // before the mutex: see the file's header
  pthread_mutex_lock(&map_mutex);  // the file's growth, the lists and the tables
  guard_p = Guard_live(static_cast<guard_s*>(Get(&guard_table, key)));
  if (guard_p == nullptr)
    guard_p = Make_guard(kind, key, name_address, Object_index(&place), -1, NO_INDEX);
  pthread_mutex_unlock(&map_mutex);
  return guard_p;
}

void Guard_initialised(guard_kind_e kind, uintptr_t key, uint32_t site, int32_t omp_thread,
                       uint32_t impl) {
  auto* seen_p = static_cast<guard_s*>(Get(&guard_table, key));
  // relaxed: the record's users come after this initialisation in the program's own order
  bool again = seen_p != nullptr && seen_p->kind == kind && seen_p->init_thread == omp_thread &&
               seen_p->destroyed.load(std::memory_order_relaxed) != 0;
  // relaxed: see guards_capped
  if (!again && (guards_capped.load(std::memory_order_relaxed) || Growth_failed())) {
    // relaxed, both: counts read after the program's end
    if (guards_capped.load(std::memory_order_relaxed))
      header_p->capped_locks.fetch_add(1, std::memory_order_relaxed);
    else
      header_p->lost_guards.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  pthread_mutex_lock(&map_mutex);  // the file's growth, the lists and the tables
  guard_s* guard_p = static_cast<guard_s*>(Get(&guard_table, key));
  if (guard_p != nullptr && guard_p == seen_p && again) {
    // the same lock made again by the same thread: its counts go on adding up
    // relaxed: as above
    guard_p->destroyed.store(0, std::memory_order_relaxed);
  } else {
    guard_p = Make_guard(kind, key, 0, NO_INDEX, omp_thread, site);
    // relaxed, both: see guards_capped; a count read after the program's end
    if (guard_p == nullptr && guards_capped.load(std::memory_order_relaxed))
      header_p->capped_locks.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&map_mutex);
  if (guard_p != nullptr) Guard_impl(guard_p, impl);
}

void Guard_destroyed(uintptr_t key) {
  auto* guard_p = static_cast<guard_s*>(Get(&guard_table, key));
  // relaxed: read by threads that still have the lock at hand, and by the
  // launcher; the record stays in the table, for the same thread to make the lock again
  if (guard_p != nullptr) guard_p->destroyed.store(1, std::memory_order_relaxed);
}

void Guard_impl(guard_s* guard_p, uint32_t impl) {
  std::atomic_ref<uint32_t> kept(guard_p->impl);
  // relaxed: every thread that writes it writes the runtime's one answer for this guard
  if (impl != 0 && kept.load(std::memory_order_relaxed) == 0)
    kept.store(impl, std::memory_order_relaxed);
}

bool Guards_capped() {
  // relaxed: see guards_capped
  return guards_capped.load(std::memory_order_relaxed);
}

uint32_t Site_of(uintptr_t address) {
  auto* site_p = static_cast<site_s*>(Get(&site_table, address));
  if (site_p != nullptr) return site_p->index;
  if (address == 0 || Growth_failed()) return NO_INDEX;
  place_s place = Place_of(address);  // before the mutex: see the file's header
  pthread_mutex_lock(&map_mutex);  // the file's growth, the lists and the tables
  site_p = static_cast<site_s*>(Get(&site_table, address));
  if (site_p == nullptr) {
    uint32_t object = Object_index(&place);
    site_p = Make_listed<site_s>(&header_p->first_site, &header_p->sites);
    if (site_p != nullptr) {
      site_p->object = object;
      site_p->address = address;
      if (!Put(&site_table, address, site_p)) site_p = nullptr;
    }
  }
  pthread_mutex_unlock(&map_mutex);
  return site_p != nullptr ? site_p->index : NO_INDEX;
}

pair_s* Pair_of(const guard_s* guard_p, uint32_t site) {
  uint64_t key = Pair_key(guard_p->index, site);
  auto* pair_p = static_cast<pair_s*>(Get(&pair_table, key));
  if (pair_p != nullptr || Growth_failed()) return pair_p;
  pthread_mutex_lock(&map_mutex);  // the file's growth, the lists and the tables
  pair_p = static_cast<pair_s*>(Get(&pair_table, key));
  if (pair_p == nullptr) {
    pair_p = Make_listed<pair_s>(&header_p->first_pair, &header_p->pairs);
    if (pair_p != nullptr) {
      pair_p->guard = guard_p->index;
      pair_p->site = site;
      if (!Put(&pair_table, key, pair_p)) pair_p = nullptr;
    }
  }
  pthread_mutex_unlock(&map_mutex);
  return pair_p;
}

}  // namespace postprof
