#include "sites.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cstring>

namespace postprof {

namespace {

// clang names every outlined region alike, and apart from the function it came from
constexpr const char* OUTLINED = ".omp_outlined.";

const Dwfl_Callbacks CALLBACKS = {
    nullptr,                       // find_elf: every file is reported with its path
    dwfl_standard_find_debuginfo,  // the file itself, .gnu_debuglink, /usr/lib/debug by build id
    dwfl_offline_section_address,
    nullptr,
};

// The object at path loaded at base, opened on first use.
Dwfl* Object_dwfl(resolver_s* resolver_p, const std::string& path, uint64_t base) {
  for (const resolver_s::object_s& object : resolver_p->objects)
    if (object.path == path && object.base == base) return object.dwfl_p;
  if (resolver_p->objects.empty()) {
    // a report looks at local files only, never asks a debuginfod server over the network
    unsetenv("DEBUGINFOD_URLS");
  }
  Dwfl* dwfl_p = path.empty() ? nullptr : dwfl_begin(&CALLBACKS);
  if (dwfl_p != nullptr) {
    dwfl_report_begin(dwfl_p);
    // base is the bias the loader added to the file's addresses
    Dwfl_Module* module_p = dwfl_report_elf(dwfl_p, path.c_str(), path.c_str(), -1, base, true);
    dwfl_report_end(dwfl_p, nullptr, nullptr);
    if (module_p == nullptr) {
      dwfl_end(dwfl_p);
      dwfl_p = nullptr;
    }
  }
  resolver_p->objects.push_back({path, base, dwfl_p});
  return dwfl_p;
}

// The attribute by which a definition out of its class or namespace names
// the declaration it completes (0x47 in every version of DWARF).
constexpr unsigned int COMPLETED_DECLARATION = 0x47;

// The DIE that declares a function: through its abstract origin and the declaration it completes.
Dwarf_Die Declaration(Dwarf_Die die) {
  for (int hop = 0; hop < 8; ++hop) {
    Dwarf_Attribute attribute;
    Dwarf_Die next;
    Dwarf_Attribute* reference_p = dwarf_attr(&die, DW_AT_abstract_origin, &attribute);
    if (reference_p == nullptr) reference_p = dwarf_attr(&die, COMPLETED_DECLARATION, &attribute);
    if (reference_p == nullptr || dwarf_formref_die(reference_p, &next) == nullptr) break;
    die = next;
  }
  return die;
}

std::string Die_function(Dwarf_Die* die_p);

// A name from the scopes that hold a declaration, up to the function it is
// defined in, if any: "lockpost::Send_msg::{lambda}::operator()".
std::string Qualified_name(Dwarf_Die* die_p, const char* name) {
  Dwarf_Die declaration = Declaration(*die_p);
  Dwarf_Die* scopes_p = nullptr;
  int count = dwarf_getscopes_die(&declaration, &scopes_p);
  std::string qualified = name;
  for (int at = 1; at < count; ++at) {
    const char* part = dwarf_diename(&scopes_p[at]);
    int tag = dwarf_tag(&scopes_p[at]);
    if (tag == DW_TAG_subprogram) {
      std::string function = Die_function(&scopes_p[at]);
      size_t last = function.rfind("::");
      std::string own = last == std::string::npos ? function : function.substr(last + 2);
      // an outlined region carries its function's name: "main._omp_fn.0"
      if (!own.empty() && qualified.compare(0, own.size() + 1, own + ".") == 0)
        qualified = function + qualified.substr(own.size());
      else if (!function.empty())
        qualified = function + "::" + qualified;
      break;
    }
    if (tag == DW_TAG_namespace)
      qualified = std::string(part != nullptr ? part : "(anonymous namespace)") + "::" + qualified;
    if (tag == DW_TAG_class_type || tag == DW_TAG_structure_type || tag == DW_TAG_union_type)
      qualified = std::string(part != nullptr ? part : "{lambda}") + "::" + qualified;
  }
  std::free(scopes_p);
  return qualified;
}

// A DIE's name for a person: its linkage name demangled where it has one.
std::string Die_function(Dwarf_Die* die_p) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    const char* linkage = dwarf_formstring(dwarf_attr_integrate(die_p, name, &attribute));
    if (linkage != nullptr) return Function_name(linkage);
  }
  const char* plain = dwarf_diename(die_p);
  if (plain == nullptr) return "";
  if (std::strncmp(plain, OUTLINED, std::strlen(OUTLINED)) == 0) return Function_name(plain);
  // a region outlined from a C++ function is named by its mangled name and a suffix
  if (std::strncmp(plain, "_Z", 2) == 0) return Function_name(plain);
  return Qualified_name(die_p, plain);
}

struct function_search_s {
  Dwarf_Addr pc;
  Dwarf_Die found;
  bool any;
};

int Holds_pc(Dwarf_Die* die_p, void* search_p) {
  auto* function_p = static_cast<function_search_s*>(search_p);
  if (dwarf_haspc(die_p, function_p->pc) != 1) return DWARF_CB_OK;
  function_p->found = *die_p;
  function_p->any = true;
  return DWARF_CB_ABORT;
}

// The compile unit whose code holds pc. libdw finds it through
// .debug_aranges, which clang leaves out unless asked (-gdwarf-aranges), so
// without them each unit's own ranges are looked through.
Dwarf_Die* Unit_at(Dwfl_Module* module_p, Dwarf_Addr pc, Dwarf_Die* unit_p, Dwarf_Addr* bias_p) {
  Dwarf_Die* cu_p = dwfl_module_addrdie(module_p, pc, bias_p);
  if (cu_p != nullptr) return cu_p;
  Dwarf* dwarf_p = dwfl_module_getdwarf(module_p, bias_p);
  if (dwarf_p == nullptr) return nullptr;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  size_t header = 0;
  while (dwarf_next_unit(dwarf_p, offset, &next, &header, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) == 0) {
    if (dwarf_offdie(dwarf_p, offset + header, unit_p) != nullptr &&
        dwarf_haspc(unit_p, pc - *bias_p) == 1)
      return unit_p;
    offset = next;
  }
  return nullptr;
}

// The function whose code holds pc, and the innermost function inlined
// there. The scopes libdw gives past an inlined one are its abstract
// definition's, so the function itself is found among the CU's functions.
bool Scopes_at(Dwfl_Module* module_p, Dwarf_Addr pc, where_s* where_p) {
  Dwarf_Addr bias = 0;
  Dwarf_Die unit;
  Dwarf_Die* cu_p = Unit_at(module_p, pc, &unit, &bias);
  if (cu_p == nullptr) return false;
  function_search_s search{pc - bias, {}, false};
  dwarf_getfuncs(cu_p, Holds_pc, &search, 0);
  if (search.any) where_p->function = Die_function(&search.found);
  Dwarf_Die* scopes_p = nullptr;
  int count = dwarf_getscopes(cu_p, pc - bias, &scopes_p);
  for (int at = 0; at < count; ++at) {
    int tag = dwarf_tag(&scopes_p[at]);
    if (tag == DW_TAG_subprogram) break;
    if (tag != DW_TAG_inlined_subroutine) continue;
    where_p->inlined = Die_function(&scopes_p[at]);
    break;
  }
  std::free(scopes_p);
  if (where_p->inlined == where_p->function) where_p->inlined.clear();
  return !where_p->function.empty();
}

}  // namespace

std::string Function_name(const char* symbol) {
  if (std::strncmp(symbol, OUTLINED, std::strlen(OUTLINED)) == 0) return "a parallel region";
  int status = -1;
  char* demangled_p = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || demangled_p == nullptr) {
    std::free(demangled_p);
    return symbol;
  }
  std::string full(demangled_p);
  std::free(demangled_p);
  // a part the compiler split off, as the debug information names it: "f._omp_fn.0"
  for (size_t clone = full.find(" [clone "); clone != std::string::npos;
       clone = full.find(" [clone ", clone)) {
    size_t end = full.find(']', clone);
    if (end == std::string::npos) break;
    full.replace(clone, end + 1 - clone, full.substr(clone + 8, end - clone - 8));
  }
  // every argument list left out, but an operator's "()" and "(anonymous namespace)"
  std::string name;
  for (size_t at = 0; at < full.size(); ++at) {
    if (full[at] != '(') {
      name += full[at];
      continue;
    }
    if (full.compare(at, 21, "(anonymous namespace)") == 0 ||
        (name.size() >= 8 && name.compare(name.size() - 8, 8, "operator") == 0)) {
      name += full[at];
      continue;
    }
    int depth = 0;
    for (; at < full.size(); ++at) {
      if (full[at] == '(') ++depth;
      if (full[at] == ')' && --depth == 0) break;
    }
    // and a member's qualifiers after them
    for (bool skipped = true; skipped;) {
      skipped = false;
      for (const char* qualifier : {" const", " volatile", " &&", " &", " noexcept"}) {
        size_t length = std::strlen(qualifier);
        if (full.compare(at + 1, length, qualifier) != 0) continue;
        at += length;
        skipped = true;
        break;
      }
    }
  }
  return name;
}

void Resolve_where(resolver_s* resolver_p, where_s* where_p) {
  if (where_p->address == 0) return;
  Dwfl* dwfl_p = Object_dwfl(resolver_p, where_p->object, where_p->object_base);
  if (dwfl_p == nullptr) return;
  // a return address follows the call: the call itself is the byte before
  Dwarf_Addr pc = where_p->address - 1;
  Dwfl_Module* module_p = dwfl_addrmodule(dwfl_p, pc);
  if (module_p == nullptr) return;
  if (!Scopes_at(module_p, pc, where_p)) {
    GElf_Off offset = 0;
    GElf_Sym symbol;
    const char* name = dwfl_module_addrinfo(module_p, pc, &offset, &symbol, nullptr, nullptr,
                                            nullptr);
    if (name != nullptr) where_p->function = Function_name(name);
  }
  Dwfl_Line* line_p = dwfl_module_getsrc(module_p, pc);
  int line = 0;
  const char* file = line_p != nullptr
                         ? dwfl_lineinfo(line_p, nullptr, &line, nullptr, nullptr, nullptr)
                         : nullptr;
  if (file == nullptr) {
    // no .debug_aranges: the line from the unit found by its ranges
    Dwarf_Addr bias = 0;
    Dwarf_Die unit;
    Dwarf_Die* cu_p = Unit_at(module_p, pc, &unit, &bias);
    Dwarf_Line* unit_line_p = cu_p != nullptr ? dwarf_getsrc_die(cu_p, pc - bias) : nullptr;
    if (unit_line_p != nullptr && dwarf_lineno(unit_line_p, &line) == 0)
      file = dwarf_linesrc(unit_line_p, nullptr, nullptr);
  }
  if (file != nullptr && line > 0) {
    where_p->file = file;
    where_p->line = line;
  }
}

std::string Symbol_at(resolver_s* resolver_p, const std::string& path, uint64_t base,
                      uint64_t address) {
  Dwfl* dwfl_p = Object_dwfl(resolver_p, path, base);
  Dwfl_Module* module_p = dwfl_p != nullptr ? dwfl_addrmodule(dwfl_p, address) : nullptr;
  if (module_p == nullptr) return "";
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* name =
      dwfl_module_addrinfo(module_p, address, &offset, &symbol, nullptr, nullptr, nullptr);
  // the variable itself, not a place inside a larger one
  return name != nullptr && offset == 0 ? name : "";
}

void Resolver_end(resolver_s* resolver_p) {
  for (resolver_s::object_s& object : resolver_p->objects)
    if (object.dwfl_p != nullptr) dwfl_end(object.dwfl_p);
  resolver_p->objects.clear();
}

bool Critical_name(const std::string& symbol, std::string* name_p) {
  const std::string prefix = ".gomp_critical_user_";
  const std::string suffix = ".var";
  if (symbol.compare(0, prefix.size(), prefix) != 0) return false;
  std::string name = symbol.substr(prefix.size());
  if (name.size() >= suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  *name_p = name;
  return true;
}

bool Names_part(const std::string& function, const std::string& name) {
  if (name.empty()) return false;
  for (size_t at = function.find(name); at != std::string::npos;
       at = function.find(name, at + 1)) {
    bool starts = at == 0 || function[at - 1] == ':';
    size_t end = at + name.size();
    bool ends = end == function.size() || std::strchr(":<(", function[end]) != nullptr;
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace postprof
