// Sites resolved to the code: a return address in a loaded object to its
// function, source file and line with elfutils' libdw, the inlined scopes
// walked to the function the code was inlined into, the symbol table where
// the object has no debug information.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profile.hpp"

typedef struct Dwfl Dwfl;

namespace postprof {

// The objects opened so far, each once.
struct resolver_s {
  struct object_s {
    std::string path;
    uint64_t base;   // its load bias
    Dwfl* dwfl_p;    // nullptr: the file could not be read
  };
  std::vector<object_s> objects;
};

// Fills where_p's function, inlined, file and line from its address, its
// object and object_base; leaves them empty where the object says nothing.
void Resolve_where(resolver_s* resolver_p, where_s* where_p);

// The name of the symbol (a variable, say) holding an address of the
// object at path, loaded at base; "" when none does.
std::string Symbol_at(resolver_s* resolver_p, const std::string& path, uint64_t base,
                      uint64_t address);

void Resolver_end(resolver_s* resolver_p);

// A demangled C++ name without its argument lists and qualifiers
// ("lockpost::Send_msg(queue_s**, int, int)" to "lockpost::Send_msg");
// what is not mangled comes back as it is.
std::string Function_name(const char* symbol);

// How a report names a critical section from its variable's symbol
// (".gomp_critical_user_<name>", with ".var" after it from clang): the
// name, "" for the unnamed one; false when the symbol is not of that form.
bool Critical_name(const std::string& symbol, std::string* name_p);

// Whether a function's name has `name` as one of its parts
// ("lockpost::Send_msg::{lambda#1}::operator()" has "Send_msg").
bool Names_part(const std::string& function, const std::string& name);

}  // namespace postprof
