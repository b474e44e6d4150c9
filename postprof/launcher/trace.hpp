// The trace's window in the Chrome trace event format (JSON), which
// Perfetto's UI and chrome://tracing open: per thread, each wait for a
// guard and each hold of one as a begin and an end, every thread over the
// same span, the span's bounds in the metadata.
#pragma once

#include <cstdio>
#include <string>

#include "profile.hpp"

namespace postprof {

void Write_trace(FILE* out_p, const profile_s* profile_p);

// A JSON string of any bytes: quoted, escaped, and valid UTF-8, each byte
// that is not part of a well-formed sequence written as U+FFFD.
std::string Json_string(const std::string& text);

}  // namespace postprof
