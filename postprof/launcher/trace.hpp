// The timeline of a run in the Chrome trace event format (JSON), which
// Perfetto's UI and chrome://tracing open: per thread, each wait for a guard
// and each hold of one as a begin and an end event.
#pragma once

#include <cstdio>

#include "profile.hpp"

namespace postprof {

void Write_trace(FILE* out_p, const run_s* run_p, const profile_s* profile_p);

}  // namespace postprof
