// What entry.cpp, attach.cpp and file.cpp tell each other beside runtime.hpp;
// the rest of the library has no use for it.
#pragma once

#include <sys/types.h>

namespace postprof {

// entry.cpp: whether no object loaded before this copy of the library is
// another copy (one that exports the marker).
bool First_copy();

// attach.cpp: whether the calling thread may write into the file: this
// process measures, or the thread is attaching it.
bool Owns_file();

// file.cpp: the launcher's file, as Attach found it: what it grows, and
// what the descriptor must still name when it does.
void File_adopt(int fd, dev_t device, ino_t inode);

}  // namespace postprof
