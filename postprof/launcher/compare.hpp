// Saved CSV profiles read back into the model, and two or more of them
// side by side: --compare runs no program.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "profile.hpp"

namespace postprof {

// A CSV profile of format 2 into profile_p; false with a sentence in
// error_p when the file cannot be read, is not a profile, is of another
// format, or does not read whole (a column or a field missing, a field that
// is not a number, a row out of its place: the sentence gives its line).
// Memory running out ends the launcher with 125. What the CSV does not keep (the trace's slices, a site's address
// and object) stays empty.
bool Read_csv_profile(const std::string& path, profile_s* profile_p, std::string* error_p);

// The profiles at paths side by side on out_p; the exit status: 0, or 125
// with the reason on err_p when fewer than two are given or one cannot be read.
int Compare_profiles(FILE* out_p, FILE* err_p, const std::vector<std::string>& paths);
// Profiles already read, side by side.
void Write_comparison(FILE* out_p, const std::vector<profile_s>& profiles);
// How the comparison and its page name the run at `at`: A to Z, then 27 and on.
std::string Run_label(size_t at);

// The row of an RFC 4180 text that begins at *at_p (past any empty lines),
// its fields into *row_p (a quoted field may hold commas, quotes, CRs and
// LFs), *at_p past it; false when the text has no row left.
bool Next_csv_row(const std::string& text, size_t* at_p, std::vector<std::string>* row_p);
// Every row of such a text.
std::vector<std::vector<std::string>> Csv_rows(const std::string& text);

}  // namespace postprof
