// The HTML report: one self-contained page (inline CSS and SVG, no script,
// nothing fetched) of one run, or of several side by side on the same
// scales, sized for a 1280 x 720 slide and printable.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include "profile.hpp"

namespace postprof {

// What a page shows at most, so that a run of 32,000 threads stays a page.
inline constexpr size_t HTML_GUARD_ROWS = 10;     // guards with their rows, heaviest first
inline constexpr size_t HTML_FOLDED_NAMES = 24;   // guards past those, named in one line
inline constexpr size_t HTML_SITE_ROWS = 3;       // sites under each guard
inline constexpr size_t HTML_THREAD_ROWS = 24;    // threads drawn one bar each, when no more
inline constexpr size_t HTML_THREAD_TOP = 16;     // past that: the threads that waited most,
                                                  // and the rest's least, median and most
inline constexpr size_t HTML_HEAVY_GUARDS = 4;    // wait distributions of one run
inline constexpr size_t HTML_LANES = 24;          // threads in the timeline
inline constexpr size_t HTML_SLICES = 4000;       // acquisitions in the timeline, over all runs
inline constexpr size_t HTML_LANE_SLICES = 100;   // in one lane: as many as its width shows apart

// Writes the page of `runs` (one, or several to compare); false when the
// page could not be written whole.
bool Write_html(FILE* out_p, const std::vector<const profile_s*>& runs);

}  // namespace postprof
