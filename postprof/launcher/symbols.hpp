// Names of critical sections: the symbol that the compiler gives each
// name's variable, looked up in the object's ELF symbol table.
#pragma once

#include <cstdint>
#include <string>

namespace postprof {

// The name of the object symbol at a run-time address in the ELF file at
// path, loaded at base; empty when the file has no such symbol.
std::string Symbol_at(const std::string& path, uint64_t base, uint64_t address);

// How a report names a critical section from its variable's symbol
// (".gomp_critical_user_<name>", with ".var" after it from clang): the
// name, "" for the unnamed one; false when the symbol is not of that form.
bool Critical_name(const std::string& symbol, std::string* name_p);

}  // namespace postprof
