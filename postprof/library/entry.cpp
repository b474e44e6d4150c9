// Finding the runtime's entry points wherever the runtime was loaded: in the
// program's own scope, or in a plugin's dlopened with RTLD_LOCAL, where
// dlsym(RTLD_NEXT) cannot see it. The loaded objects' own dynamic symbol
// tables are read in memory, in load order, as the loader itself would read
// them. Nothing here allocates or takes a lock but dl_iterate_phdr's: it may
// run in an IFUNC resolver while the loader relocates, or inside a dlopen.
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <atomic>
#include <cstdint>

#include "ground.hpp"
#include "runtime.hpp"

// Every copy of the library exports it, so each copy can tell the others.
extern "C" POSTPROF_EXPORT const uint32_t postprof_library_marker = 0x70707266;

namespace postprof {

namespace {

constexpr const char* MARKER = "postprof_library_marker";
// Every copy exports it too: a dlclose has each copy forget its entry points.
constexpr const char* FORGET = "postprof_library_forget_entries";

// An address in this copy, reached without the loader's help: a static's,
// never interposed by another copy's as an exported symbol's may be.
const char own_anchor = 0;

// A pointer the loader relocates. An IFUNC resolver of this copy may be
// called while an object loaded after it is relocated, before this copy
// is; until then its calls into libc would go through unrelocated slots.
const char* volatile relocated_anchor = &own_anchor;

bool Relocated() { return relocated_anchor == &own_anchor; }

// One object's dynamic symbol table, as loaded.
struct symbols_s {
  uintptr_t base;
  const ElfW(Sym) * symbols_p;
  const char* strings_p;
  const ElfW(Half) * versions_p;  // nullptr: the object has no versions
  const uint32_t* gnu_hash_p;     // one of the two is set
  const ElfW(Word) * hash_p;
};

// A table's address: most loaders relocate the dynamic section in place,
// some (and glibc for the vDSO) leave it relative to the object's base.
template <class Pointer>
Pointer At(uintptr_t base, ElfW(Addr) value) {
  return reinterpret_cast<Pointer>(value < base ? base + value : value);
}

bool Symbols_of(const dl_phdr_info* info_p, symbols_s* table_p) {
  const ElfW(Dyn)* dynamic_p = nullptr;
  for (ElfW(Half) at = 0; at < info_p->dlpi_phnum; ++at)
    if (info_p->dlpi_phdr[at].p_type == PT_DYNAMIC)
      dynamic_p =
          reinterpret_cast<const ElfW(Dyn)*>(info_p->dlpi_addr + info_p->dlpi_phdr[at].p_vaddr);
  if (dynamic_p == nullptr) return false;
  uintptr_t base = info_p->dlpi_addr;
  *table_p = {base, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (; dynamic_p->d_tag != DT_NULL; ++dynamic_p) {
    ElfW(Addr) value = dynamic_p->d_un.d_ptr;
    switch (dynamic_p->d_tag) {
      case DT_SYMTAB:
        table_p->symbols_p = At<const ElfW(Sym)*>(base, value);
        break;
      case DT_STRTAB:
        table_p->strings_p = At<const char*>(base, value);
        break;
      case DT_VERSYM:
        table_p->versions_p = At<const ElfW(Half)*>(base, value);
        break;
      case DT_GNU_HASH:
        table_p->gnu_hash_p = At<const uint32_t*>(base, value);
        break;
      case DT_HASH:
        table_p->hash_p = At<const ElfW(Word)*>(base, value);
        break;
      default:
        break;
    }
  }
  return table_p->symbols_p != nullptr && table_p->strings_p != nullptr &&
         (table_p->gnu_hash_p != nullptr || table_p->hash_p != nullptr);
}

bool Same(const char* left, const char* right) {
  while (*left != '\0' && *left == *right) ++left, ++right;
  return *left == *right;
}

// the same in 32- and 64-bit objects
unsigned Binding_of(const ElfW(Sym) * symbol_p) { return symbol_p->st_info >> 4; }
unsigned Type_of(const ElfW(Sym) * symbol_p) { return symbol_p->st_info & 0xf; }

enum wanted_e { WANT_FUNCTION, WANT_ANY };

// A definition a program binding the name would get: global or weak, and
// of the default version; a hidden one (libgomp's omp_set_nest_lock@OMP_1.0,
// at another address than @@OMP_3.0) is for binaries built against old versions.
bool Wanted(const symbols_s* table_p, uint32_t index, const char* name, wanted_e wanted) {
  const ElfW(Sym)* symbol_p = table_p->symbols_p + index;
  if (symbol_p->st_shndx == SHN_UNDEF) return false;
  unsigned binding = Binding_of(symbol_p);
  if (binding != STB_GLOBAL && binding != STB_WEAK) return false;
  unsigned type = Type_of(symbol_p);
  if (wanted == WANT_FUNCTION && type != STT_FUNC && type != STT_GNU_IFUNC) return false;
  if (table_p->versions_p != nullptr && (table_p->versions_p[index] & 0x8000) != 0) return false;
  return Same(table_p->strings_p + symbol_p->st_name, name);
}

uint32_t Gnu_hash(const char* name) {
  uint32_t hash = 5381;
  for (; *name != '\0'; ++name) hash = hash * 33 + static_cast<unsigned char>(*name);
  return hash;
}

uint32_t Elf_hash(const char* name) {
  uint32_t hash = 0;
  for (; *name != '\0'; ++name) {
    hash = (hash << 4) + static_cast<unsigned char>(*name);
    uint32_t high = hash & 0xf0000000u;
    hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
}

// A name and its hashes, computed once for a whole walk.
struct key_s {
  const char* name;
  uint32_t gnu_hash;
  uint32_t elf_hash;
};

key_s Key_of(const char* name) { return {name, Gnu_hash(name), Elf_hash(name)}; }

// The symbol of that name the object defines, nullptr: none.
const ElfW(Sym) * Find(const symbols_s* table_p, const key_s* key_p, wanted_e wanted) {
  const char* name = key_p->name;
  if (table_p->gnu_hash_p != nullptr) {
    const uint32_t* words = table_p->gnu_hash_p;
    uint32_t buckets = words[0], first_symbol = words[1], bloom_words = words[2], shift = words[3];
    if (buckets == 0 || bloom_words == 0) return nullptr;
    auto* bloom = reinterpret_cast<const ElfW(Addr)*>(words + 4);
    auto* bucket_p = reinterpret_cast<const uint32_t*>(bloom + bloom_words);
    const uint32_t* chain_p = bucket_p + buckets;
    constexpr uint32_t BITS = sizeof(ElfW(Addr)) * 8;
    uint32_t hash = key_p->gnu_hash;
    ElfW(Addr) word = bloom[(hash / BITS) % bloom_words];
    ElfW(Addr) mask = ElfW(Addr){1} << (hash % BITS) | ElfW(Addr){1} << ((hash >> shift) % BITS);
    if ((word & mask) != mask) return nullptr;
    uint32_t index = bucket_p[hash % buckets];
    if (index < first_symbol) return nullptr;
    for (;; ++index) {
      uint32_t chained = chain_p[index - first_symbol];
      if ((chained | 1) == (hash | 1) && Wanted(table_p, index, name, wanted))
        return table_p->symbols_p + index;
      if ((chained & 1) != 0) return nullptr;  // the chain's last
    }
  }
  const ElfW(Word)* words = table_p->hash_p;
  ElfW(Word) buckets = words[0];
  if (buckets == 0) return nullptr;
  const ElfW(Word)* chain_p = words + 2 + buckets;
  for (ElfW(Word) index = words[2 + key_p->elf_hash % buckets]; index != STN_UNDEF;
       index = chain_p[index])
    if (Wanted(table_p, index, name, wanted)) return table_p->symbols_p + index;
  return nullptr;
}

bool Holds(const dl_phdr_info* info_p, uintptr_t address) {
  for (ElfW(Half) at = 0; at < info_p->dlpi_phnum; ++at) {
    const ElfW(Phdr)& segment = info_p->dlpi_phdr[at];
    uintptr_t start = info_p->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz)
      return true;
  }
  return false;
}

struct search_s {
  key_s key;
  key_s marker;
  void* found_p;
};

bool Is_copy(const dl_phdr_info* info_p, const symbols_s* table_p, const key_s* marker_p) {
  return Holds(info_p, reinterpret_cast<uintptr_t>(&own_anchor)) ||
         Find(table_p, marker_p, WANT_ANY) != nullptr;
}

int Search_object(dl_phdr_info* info_p, size_t, void* search_p) {
  auto* search = static_cast<search_s*>(search_p);
  symbols_s table{};
  if (!Symbols_of(info_p, &table) || Is_copy(info_p, &table, &search->marker)) return 0;
  const ElfW(Sym)* symbol_p = Find(&table, &search->key, WANT_FUNCTION);
  if (symbol_p == nullptr) return 0;
  uintptr_t address = table.base + symbol_p->st_value;
  if (Type_of(symbol_p) == STT_GNU_IFUNC) {
    // as the loader calls a resolver; one that takes nothing ignores it
    auto resolver = reinterpret_cast<uintptr_t (*)(unsigned long)>(address);
    address = resolver(getauxval(AT_HWCAP));
  }
  search->found_p = reinterpret_cast<void*>(address);
  return 1;  // the first in load order, as the program's own binding would be
}

struct order_s {
  key_s marker;
  bool first;
};

int Order_object(dl_phdr_info* info_p, size_t, void* order_p) {
  if (Holds(info_p, reinterpret_cast<uintptr_t>(&own_anchor))) return 1;
  symbols_s table{};
  auto* order = static_cast<order_s*>(order_p);
  if (!Symbols_of(info_p, &table) || Find(&table, &order->marker, WANT_ANY) == nullptr) return 0;
  order->first = false;
  return 1;
}

struct holding_s {
  uintptr_t address;
  uintptr_t base;
  const char* path;
};

int Object_holding(dl_phdr_info* info_p, size_t, void* object_p) {
  auto* object = static_cast<holding_s*>(object_p);
  if (!Holds(info_p, object->address)) return 0;
  // where the loader mapped its first segment, a page's start: dladdr's dli_fbase
  uintptr_t page = getauxval(AT_PAGESZ);
  uintptr_t base = UINTPTR_MAX;
  for (ElfW(Half) at = 0; at < info_p->dlpi_phnum; ++at)
    if (info_p->dlpi_phdr[at].p_type == PT_LOAD && info_p->dlpi_phdr[at].p_vaddr < base)
      base = info_p->dlpi_phdr[at].p_vaddr;
  object->base = info_p->dlpi_addr + (base & ~(page - 1));
  object->path = info_p->dlpi_name != nullptr ? info_p->dlpi_name : "";
  return 1;
}

// The remembered entry points of this copy, newest first.
std::atomic<entry_cache_s*> listed_caches{nullptr};

void Forget_own() {
  // acquire: pairs with the release in Entry_listed, so next_p is seen
  for (entry_cache_s* at = listed_caches.load(std::memory_order_acquire); at != nullptr;
       at = at->next_p)
    // relaxed: a wrapper that then finds none looks its entry point up again
    at->address.store(nullptr, std::memory_order_relaxed);
}

struct forget_s {
  key_s marker;
  key_s forget;
};

// Another copy of the library, told to forget its entry points.
int Forget_in_object(dl_phdr_info* info_p, size_t, void* forget_p) {
  if (Holds(info_p, reinterpret_cast<uintptr_t>(&own_anchor))) return 0;
  auto* keys = static_cast<forget_s*>(forget_p);
  symbols_s table{};
  if (!Symbols_of(info_p, &table) || Find(&table, &keys->marker, WANT_ANY) == nullptr) return 0;
  if (const ElfW(Sym)* symbol_p = Find(&table, &keys->forget, WANT_FUNCTION); symbol_p != nullptr)
    reinterpret_cast<void (*)()>(table.base + symbol_p->st_value)();
  return 0;
}

}  // namespace

void Entry_listed(entry_cache_s* cache_p) {
  // relaxed: the flag only chooses the one thread that lists the cache
  if (cache_p->listed.exchange(true, std::memory_order_relaxed)) return;
  // relaxed: the exchange below publishes
  entry_cache_s* head = listed_caches.load(std::memory_order_relaxed);
  do cache_p->next_p = head;
  // release: pairs with the acquire in Forget_own, which follows next_p
  while (!listed_caches.compare_exchange_weak(head, cache_p, std::memory_order_release,
                                              std::memory_order_relaxed));
}

void* Runtime_entry(const char* name) {
  search_s search{Key_of(name), Key_of(MARKER), nullptr};
  dl_iterate_phdr(Search_object, &search);
  return search.found_p;
}

bool Object_of(uintptr_t address, uintptr_t* base_p, const char** path_p) {
  holding_s object{address, 0, nullptr};
  if (dl_iterate_phdr(Object_holding, &object) == 0) return false;
  *base_p = object.base;
  *path_p = object.path;
  return true;
}

bool First_copy() {
  order_s order{Key_of(MARKER), true};
  dl_iterate_phdr(Order_object, &order);
  return order.first;
}

int32_t Omp_thread_number() {
  static entry_cache_s found;
  int (*function)() = Next<int (*)()>(&found, "omp_get_thread_num");
  return function != nullptr ? function() : 0;
}

void* Wrapper_if_present(const char* name, void* wrapper) {
  // before this copy is relocated nothing can be asked: a wrapper never calls null anyway
  if (!Relocated()) return wrapper;
  return Runtime_entry(name) != nullptr ? wrapper : nullptr;
}

}  // namespace postprof

using namespace postprof;

extern "C" {

POSTPROF_EXPORT void postprof_library_forget_entries() { Forget_own(); }

// A plugin's runtime that dlclose unmaps (libgomp is not marked to stay
// loaded) would leave every copy's remembered entry points in it pointing at
// nothing, or at what is mapped there next: each copy forgets them all, and
// finds them again where the runtime is loaded next. (A thread that found one
// as the runtime went, and remembers it after, calls a runtime its own
// program is unloading under it.)
POSTPROF_EXPORT int dlclose(void* handle) {
  static entry_cache_s found;
  auto real = Next<int (*)(void*)>(&found, "dlclose");
  if (real == nullptr) return -1;  // the C library always has it: this copy depends on it
  int result = real(handle);
  if (result == 0) {
    Forget_own();
    forget_s keys{Key_of(MARKER), Key_of(FORGET)};
    dl_iterate_phdr(Forget_in_object, &keys);
  }
  return result;
}

}  // extern "C"
