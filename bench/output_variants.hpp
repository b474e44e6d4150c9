// Output designs the batches are measured against. They live in the
// benchmarks only, and are as correct as the programs' own: they wait on a
// non-blocking stdout, go on after short writes, and a failure stops the
// sending.
#pragma once

#include <cstddef>

namespace bench {

// stdio's stdout, buffered as before, but written through the programs'
// own writer, which waits while a non-blocking stdout is full.
void Use_waiting_stdio();

// The earlier design: every line by itself, one stdio call under stdout's
// lock, taken as the programs take it.
void Use_per_line_output();

}  // namespace bench
