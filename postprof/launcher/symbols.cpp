/*
 * Finds the name of a data object from its run-time address by reading the ELF file's section
 * headers and symbol tables with plain file reads, and takes a critical section's name out of such
 * a symbol. A lookup opens the file, turns the address into a symbol value and searches the tables
 * for it. Nothing is kept between calls, and a failed step yields an empty name.
 */
#include "symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace postprof {

namespace {

// pread may return fewer bytes than asked, so it loops until all have come; end of file counts as
// failure.
bool Read_at(int fd, uint64_t offset, void* into_p, uint64_t bytes) {
  auto* at_p = static_cast<char*>(into_p);
  while (bytes > 0) {
    ssize_t got = pread(fd, at_p, bytes, static_cast<off_t>(offset));
    if (got <= 0) return false;
    at_p += got;
    offset += static_cast<uint64_t>(got);
    bytes -= static_cast<uint64_t>(got);
  }
  return true;
}

// The symbol in one symbol table (and its string table) whose value is `value`.
std::string Search_table(int fd, const Elf64_Shdr* table_p, const Elf64_Shdr* names_p,
                         uint64_t value) {
  if (table_p->sh_entsize != sizeof(Elf64_Sym)) return "";
  std::vector<Elf64_Sym> symbols(table_p->sh_size / sizeof(Elf64_Sym));
  if (!Read_at(fd, table_p->sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym)))
    return "";
  for (const Elf64_Sym& symbol : symbols) {
    // Only an exact start address matches: with an 8-byte object at 0x4040, 0x4044 finds nothing.
    if (symbol.st_value != value || ELF64_ST_TYPE(symbol.st_info) != STT_OBJECT) continue;
    if (symbol.st_name >= names_p->sh_size) continue;
    std::string name;
    char c = 0;
    // Read a byte at a time since the name's length is unknown; a NUL, a failed read or 4096
    // characters end it.
    for (uint64_t at = names_p->sh_offset + symbol.st_name;
         Read_at(fd, at, &c, 1) && c != '\0' && name.size() < 4096; ++at)
      name += c;
    return name;
  }
  return "";
}

}  // namespace

std::string Symbol_at(const std::string& path, uint64_t base, uint64_t address) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string name;
  Elf64_Ehdr file{};
  if (Read_at(fd, 0, &file, sizeof file) && file.e_ident[EI_MAG0] == ELFMAG0 &&
      file.e_ident[EI_MAG1] == ELFMAG1 && file.e_ident[EI_MAG2] == ELFMAG2 &&
      file.e_ident[EI_MAG3] == ELFMAG3 && file.e_ident[EI_CLASS] == ELFCLASS64 &&
      file.e_shentsize == sizeof(Elf64_Shdr)) {
    std::vector<Elf64_Shdr> sections(file.e_shnum);
    // a position-independent object's symbols count from where it was loaded
    uint64_t value = file.e_type == ET_DYN ? address - base : address;
    if (Read_at(fd, file.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
      // the full table first; a stripped file keeps only the dynamic one
      for (uint32_t type : {SHT_SYMTAB, SHT_DYNSYM}) {
        for (const Elf64_Shdr& section : sections) {
          // sh_link is the index of the table's string section, so it is checked before it indexes
          // sections.
          if (section.sh_type != type || section.sh_link >= sections.size()) continue;
          name = Search_table(fd, &section, &sections[section.sh_link], value);
          if (!name.empty()) break;
        }
        if (!name.empty()) break;
      }
    }
  }
  close(fd);
  return name;
}

// ".gomp_critical_user_lock.var" loses 20 characters in front and 4 behind, leaving "lock"; on
// false, *name_p is untouched.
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

}  // namespace postprof
