// The report of a run, for a person (aligned tables) or a machine (CSV).
#pragma once

#include <cstdio>

#include "profile.hpp"

namespace postprof {

// Past this many rows a table of threads or guards shows each column's
// minimum, median and maximum instead; the CSV always lists every row.
inline constexpr size_t SCREENFUL = 32;

void Write_text_report(FILE* out_p, const run_s* run_p, const profile_s* profile_p,
                       const char* trace_path);
void Write_csv_report(FILE* out_p, const run_s* run_p, const profile_s* profile_p);

// What the report says when the file holds nothing usable.
void Write_no_profile(FILE* out_p, const run_s* run_p);

}  // namespace postprof
