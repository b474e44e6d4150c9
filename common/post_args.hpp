#pragma once

#include <cstdint>

namespace post {

// Base-10 conversion of a command-line argument: leading white space and one
// sign are skipped, the longest run of digits is taken and the rest ignored,
// no digits give 0, and values beyond 32 bits stop at the nearest end.
int32_t Parse_int32(const char* text);

}  // namespace post
