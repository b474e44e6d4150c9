// The report of a run as CSV (RFC 4180), format 2: the row
// "postprof profile,2", the columns' names, then one row a record, every
// row with every column. --compare and the HTML page read it back.
#pragma once

#include <cstdio>
#include <string>

#include "profile.hpp"

namespace postprof {

inline constexpr const char* CSV_MARK = "postprof profile";
inline constexpr int CSV_VERSION = 2;

// The columns after record and name, in order.
inline constexpr const char* CSV_COLUMNS[] = {
    "where",          "count",         "value",          "acquisitions",  "found_held",
    "failed_tests",   "reentries",     "wait_total_ns",  "wait_mean_ns",  "wait_median_ns",
    "wait_p99_ns",    "wait_max_ns",   "hold_total_ns",  "hold_mean_ns",  "hold_max_ns",
    "region_ns",      "after_ns",      "waiting_share",  "holding_share", "rest_share",
    "involuntary_switches", "voluntary_switches", "low_ns", "high_ns",
};

void Write_csv_report(FILE* out_p, const profile_s* profile_p);

// A field as RFC 4180 has it: quoted when it holds a comma, a quote, a CR or a LF.
std::string Csv_field(const std::string& text);

}  // namespace postprof
