// The trace: one window of time, the same for every thread (see records.hpp).
#pragma once

#include <cstdint>

#include "thread.hpp"

namespace postprof {

// Whether the launcher asked for a trace; set once, at attach.
extern bool trace_on;
// Reads the launcher's bounds, once the header is attached.
void Trace_configure();
// An acquisition released at `released`, into the windows it falls in.
void Trace_keep(thread_state_s* me, const held_s* held_p, uint64_t released);

}  // namespace postprof
