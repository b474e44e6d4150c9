/*
 * Turns one or more profiles into a single HTML page whose charts are inline SVG and whose only
 * styling is the style block in its head. Write_html builds one view_s per profile, which picks
 * the threads, guards and timeline lanes to draw, then shortens all timelines to one common span.
 * Only after that does it hand out colours and compute the shared scales, because both depend on
 * what was picked. The Put_ functions then append markup to one string in page order, and that
 * string goes to the file in one write at the end. Text that comes from the profiled program has
 * to be escaped on its way in, while helpers such as Percent_text and the sentence builders
 * already return markup.
 */
#include "html.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "compare.hpp"
#include "report_text.hpp"

namespace postprof {

namespace {

// ---------------------------------------------------------------- text

void Append(std::string* out_p, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a stack buffer first and goes to the string directly only when the result is
// longer, so the many short pieces of SVG cost no extra formatting pass. Arguments for %s go in as
// they are: text of the program's must have been through Escaped before it is passed here. A
// failed format, with a negative length, appends nothing.
void Append(std::string* out_p, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass for a long result needs its own copy,
  // taken before that call.
  va_copy(again, args);
  int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // vsnprintf returns the length without the closing NUL, so the result is whole only when that
  // length is below the buffer's size: 511 characters fit in the 512 bytes, 512 do not.
  if (length > 0 && static_cast<size_t>(length) < sizeof small) {
    out_p->append(small, static_cast<size_t>(length));
  } else if (length > 0) {
    size_t at = out_p->size();
    // One byte more than the text, since vsnprintf also writes a NUL; the second resize takes that
    // byte off again so that it does not end up in the middle of the page.
    out_p->resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(out_p->data() + at, static_cast<size_t>(length) + 1, format, again);
    out_p->resize(at + static_cast<size_t>(length));
  }
  va_end(again);
}

// Any text of the program's (a command, a name, a path) goes through here:
// it may hold markup, and bytes no HTML parser should see.
void Append_text(std::string* out_p, std::string_view text) {
  for (char c : text) {
    // Tested as an unsigned value: where char is signed, the bytes of a UTF-8 sequence are
    // negative and would all count as below 0x20, so every accented letter would be replaced.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out_p->append("&amp;"); break;
      case '<': out_p->append("&lt;"); break;
      case '>': out_p->append("&gt;"); break;
      case '"': out_p->append("&quot;"); break;
      // Both kinds of quotes are escaped as well, so the same function serves for attribute values
      // such as the title of a source path.
      case '\'': out_p->append("&#39;"); break;
      default:
        // Tab and line feed stay, while a carriage return is replaced like the other control
        // characters. Bytes from 0x80 on pass through unchanged, so multi-byte characters survive.
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f)
          out_p->append("\xEF\xBF\xBD");  // U+FFFD, as the parser would make of it
        else
          out_p->push_back(c);
    }
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  Append_text(&out, text);
  return out;
}

// At most `most` characters (UTF-8 code points), the last an ellipsis when cut.
std::string Truncated(std::string_view text, size_t most) {
  // `keep` is the byte offset at which the last permitted character starts, the place the ellipsis
  // takes if there turns out to be one character too many. With "abcdef" and most 4, keep becomes
  // 3 at 'd', and 'e' is the fifth character, so the result is "abc" and the ellipsis. Cut raw
  // text and escape afterwards: the other way round the cut could fall inside an entity.
  size_t characters = 0, at = 0, keep = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;  // inside a character
    if (characters == most - 1) keep = at;
    if (++characters > most) return std::string(text.substr(0, keep)) + "\u2026";
  }
  return std::string(text);
}

// What to divide a time in nanoseconds by, and the name to print after the result.
struct unit_s {
  double ns;
  const char* name;
};

// Picks the unit by thresholds, so a figure divided by `ns` is at least 1 for inputs from 1 ns up:
// 1500 gives {1e3, microseconds} and prints as 1.5. Axes call it once for all their ticks, so that
// the labels along one axis share a unit.
unit_s Unit_for(double ns) {
  if (ns < 1e3) return {1, "ns"};
  if (ns < 1e6) return {1e3, "\u00b5s"};
  if (ns < 1e9) return {1e6, "ms"};
  return {1e9, "s"};
}

// The text report's figures, with the micro sign a slide wants.
std::string Duration_text(double ns) {
  std::string text = Format_time(ns);
  // Only a text that ends in " us" is touched, and only its 'u', the second character from the
  // end; figures in the other units pass as Format_time made them.
  if (text.size() > 3 && text.compare(text.size() - 3, 3, " us") == 0) text.replace(text.size() - 2, 1, "\u00b5");
  return text;
}

// With its sign, a minus sign rather than a hyphen.
std::string Signed_duration_text(double ns) {
  // The sign is put on by hand, so the formatter gets the absolute value. Zero comes out with a
  // plus.
  std::string text = Duration_text(std::fabs(ns));
  return (ns < 0 ? "\u2212" : "+") + text;
}

// A share as a whole percentage, never rounded to 0 or 100 when it is not.
std::string Percent_text(double share) {
  // The result is markup, with entities for the less-than and greater-than signs, so it must be
  // appended as it is and never escaped again. The negated test also sends a NaN, as from a zero
  // divided by zero, to 0%. For example 0.004 gives "less than 1%" as a sign, 0.426 gives 43% and
  // 0.997 the "more than 99%" form.
  if (!(share > 0)) return "0%";
  if (share >= 1) return "100%";
  if (share < 0.005) return "&lt;1%";
  if (share > 0.995) return "&gt;99%";
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", share * 100);
  return text;
}

// A path without a slash comes back whole, and one that ends in a slash gives an empty name.
std::string Base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The last two parts of a path: enough to know the file, short enough for a slide.
std::string Short_path(std::string_view path) {
  size_t last = path.rfind('/');
  // A slash at position 0 has nothing before it to search, and last - 1 would wrap round to the
  // largest size_t, so "/a.c" is returned whole. Otherwise the text after the second slash from
  // the end is kept: "/home/u/src/a.c" becomes "src/a.c", and "src/a.c" stays as it is.
  if (last == std::string_view::npos || last == 0) return std::string(path);
  size_t before = path.rfind('/', last - 1);
  return std::string(before == std::string_view::npos ? path : path.substr(before + 1));
}

// The command, its program by its base name alone when `short_program`.
std::string Command_of(const profile_s* profile_p, bool short_program) {
  // The result is raw text of the user's, so each caller escapes it. An empty command is tested
  // first because command[0] is read below.
  const auto& command = profile_p->run.command;
  if (command.empty()) return "(no command)";
  std::string text = Command_text(&profile_p->run);
  // Replaces as many characters as the program's path has, which relies on Command_text putting
  // that path first and unchanged.
  if (short_program) text.replace(0, command[0].size(), Base_name(command[0]));
  return text;
}

// A slice or a guard's row may carry a site number with no entry in the table; callers get null
// for it and print "unknown site" or the like instead of reading past the end.
const where_s* Site_at(const profile_s* profile_p, uint32_t site) {
  return site < profile_p->sites.size() ? &profile_p->sites[site] : nullptr;
}

// ---------------------------------------------------------------- colours

// A dozen guards told apart at a glance, on a projector and in print.
constexpr const char* PALETTE[] = {"#1f63b5", "#e4572e", "#2a9d3f", "#9b4dca",
                                   "#d99a00", "#17a6b8", "#d63384", "#7a5230",
                                   "#7cb518", "#2b2b2b", "#f28fb0", "#8f9aa6"};
constexpr size_t PALETTE_SIZE = sizeof PALETTE / sizeof PALETTE[0];

// Past the dozen: hues a golden angle apart, lightness stepping, so that
// neighbours differ in both.
std::string Colour_of(size_t index) {
  if (index < PALETTE_SIZE) return PALETTE[index];
  size_t k = index - PALETTE_SIZE;
  // Worked for index 12, the first past the palette: k is 0, the hue 20 and the lightness 0.40, so
  // chroma is 0.8 * 0.62 = 0.496 and x a third of that, 0.165. With m = 0.152 added, the channels
  // are 0.648, 0.317 and 0.152, which gives "#a55127". The result depends on the index alone, so a
  // colour number looks the same wherever it is used.
  double hue = std::fmod(20.0 + 137.508 * static_cast<double>(k), 360.0);
  double saturation = 0.62;
  const double lightness_steps[] = {0.40, 0.58, 0.49};
  double lightness = lightness_steps[k % 3];
  double chroma = (1 - std::fabs(2 * lightness - 1)) * saturation;
  double sector = hue / 60.0;
  double x = chroma * (1 - std::fabs(std::fmod(sector, 2.0) - 1));
  double rgb[3] = {0, 0, 0};
  int part = static_cast<int>(sector) % 6;
  // The six sectors of 60 degrees of the usual HSL conversion. Row `part`, column channel gives an
  // index into `values`, so row 1 puts x in red, chroma in green and nothing in blue.
  const int order[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
  // each sector: which channel gets the chroma, which the second value, which none
  double values[3] = {chroma, x, 0};
  for (int channel = 0; channel < 3; ++channel) rgb[channel] = values[order[part][channel]];
  // Shifts all three channels by the same amount so that the middle of the largest and the
  // smallest is the wanted lightness.
  double m = lightness - chroma / 2;
  // Exactly room for '#', six digits and the NUL. That holds because chroma never exceeds what the
  // lightness allows, so each channel stays within 0 to 255 and prints as two digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround((rgb[0] + m) * 255)),
                static_cast<int>(std::lround((rgb[1] + m) * 255)),
                static_cast<int>(std::lround((rgb[2] + m) * 255)));
  return text;
}

// ---------------------------------------------------------------- what each run shows

// A thread's shares of its region time, and the same in tenths of a
// percent, rounded so that the three printed figures add up to 100.0.
struct bar_shares_s {
  // Readers check this before drawing a bar. When it is false the other fields keep their
  // defaults, all of it "the rest", so that sorting by the waiting share still works and puts such
  // a thread at 0.
  bool known = false;  // false: no time in parallel regions to share out
  // Fractions of region time, used for widths and durations; the printed percentages come from
  // `tenths` instead.
  double part[3] = {0, 0, 1};  // waiting, holding, the rest
  int tenths[3] = {0, 0, 1000};
};

// Rounds each share down to tenths of a percent and then gives the missing tenths to the parts
// that lost most by it. Shares of 0.2504, 0.3338 and 0.4158 start as 250, 333 and 415, which is
// 998; the two missing go to the second and the third, for 250, 334 and 416. Rounding each on its
// own could print three figures that add up to 99.9 or 100.1.
bar_shares_s Bar_shares(const thread_row_s* row_p) {
  bar_shares_s shares;
  if (!(row_p->region_ns > 0)) return shares;
  shares.known = true;
  shares_s exact = Shares_of(row_p->region_ns, row_p->wait_ns, row_p->hold_ns);
  shares.part[0] = exact.waiting;
  shares.part[1] = exact.holding;
  // The rest is what waiting and holding leave over; a value a little below zero would give a
  // negative tenth and a negative width.
  shares.part[2] = std::max(0.0, exact.rest);
  // largest remainders
  int total = 0;
  double remainder[3];
  for (int at = 0; at < 3; ++at) {
    double tenths = shares.part[at] * 1000;
    shares.tenths[at] = static_cast<int>(std::floor(tenths));
    remainder[at] = tenths - shares.tenths[at];
    total += shares.tenths[at];
  }
  while (total < 1000) {
    int largest = 0;
    for (int at = 1; at < 3; ++at)
      if (remainder[at] > remainder[largest]) largest = at;
    ++shares.tenths[largest];
    // Takes the part out of the running, since real remainders are never negative, so the next
    // missing tenth goes to another part.
    remainder[largest] = -1;
    ++total;
  }
  return shares;
}

// Works on whole tenths, so nothing is rounded a second time and the printed figures keep the sum
// Bar_shares gave them: 416 becomes "41.6%".
std::string Tenths_text(int tenths) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d%%", tenths / 10, tenths % 10);
  return text;
}

// One row of the threads chart, in drawing order.
struct bar_pick_s {
  // An index into the profile's threads, not a thread number of the system.
  uint32_t thread;
  const char* role;  // "" for a thread drawn for itself, else what it stands for
};

// What one run contributes to the page: a profile, which the view points to but does not own, and
// the choices made for drawing it. View_of fills everything but the colours, and Write_html may
// shorten the span afterwards, so neither the profile nor its vectors may change while a view is
// in use.
struct view_s {
  const profile_s* profile_p = nullptr;
  std::string label;  // "A", "B", ... in a comparison; "" alone
  // Sums over the threads that spent time in regions, built from each thread's shares, so that
  // they describe the same quantities as the bars. They can differ from the profile's totals,
  // which are not limited to such threads.
  double thread_ns = 0, wait_ns = 0, hold_ns = 0;  // over all threads, inside regions
  std::vector<bar_pick_s> bars;
  size_t folded_threads = 0;
  double folded_least = 0, folded_median = 0, folded_most = 0;  // their waiting shares
  // Indices into the profile's guards, in the profile's order.
  std::vector<uint32_t> heavy;  // guards whose wait distribution is drawn
  // the timeline
  std::vector<uint32_t> lanes;  // into window.lanes, in thread order
  // Zero when there is nothing to draw. Write_html lowers it to the shortest of all runs, and then
  // Count_drawn must run again, since the two counts below follow from it.
  double span_ns = 0;           // drawn from window.from_ns on
  uint64_t window_slices = 0;   // acquisitions in the window, all lanes
  uint64_t drawn_slices = 0;
  uint64_t later_slices = 0;       // in drawn lanes, past the drawn span
  uint64_t other_lane_slices = 0;  // in lanes not drawn
  uint64_t cut = 0;                // acquisitions threads could not keep
  // Sized to the guards for every view, even one that measured nothing, so a valid guard number
  // can index it without a further check. The numbers are those of the .c0, .c1, ... classes
  // Put_colours writes.
  std::vector<int> colour;         // per guard: its colour's index, -1 none needed
};

// `nothing` holds the reason why a run has no measurements, so an empty one means that there are
// some.
bool Measured(const profile_s* profile_p) { return profile_p->nothing.empty(); }

// The threads the text and the CSV list: those with time in regions or an acquisition.
bool Shown(const thread_row_s* thread_p) { return thread_p->region_ns > 0 || thread_p->acquisitions > 0; }

// Uses the same test as Pick_bars, so the count in the header agrees with the threads the chart
// draws or folds.
size_t Threads_shown(const profile_s* profile_p) {
  return static_cast<size_t>(std::count_if(profile_p->threads.begin(), profile_p->threads.end(),
                                           [](const thread_row_s& thread) { return Shown(&thread); }));
}

void Pick_bars(view_s* view_p) {
  const auto& threads = view_p->profile_p->threads;
  std::vector<uint32_t> order;
  for (uint32_t thread = 0; thread < threads.size(); ++thread)
    if (Shown(&threads[thread])) order.push_back(thread);
  // Few enough threads are all drawn, in the profile's order and without a role.
  if (order.size() <= HTML_THREAD_ROWS) {
    for (uint32_t thread : order) view_p->bars.push_back({thread, ""});
    return;
  }
  // The first choice goes by total waiting time, since that is where most time was lost; the sort
  // is stable, so equal threads stay in the profile's order and the page comes out the same each
  // time.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return threads[a].wait_ns > threads[b].wait_ns;
  });
  for (size_t at = 0; at < HTML_THREAD_TOP; ++at) view_p->bars.push_back({order[at], ""});
  // the rest by their waiting share: the least, the median, the most
  std::vector<uint32_t> rest(order.begin() + HTML_THREAD_TOP, order.end());
  std::stable_sort(rest.begin(), rest.end(), [&](uint32_t a, uint32_t b) {
    return Bar_shares(&threads[a]).part[0] < Bar_shares(&threads[b]).part[0];
  });
  view_p->folded_threads = rest.size();
  // With an even number the median is the upper of the two middle ones: for four threads it is
  // index 2. No average is taken, because the bar drawn has to be a real thread's.
  uint32_t least = rest.front(), median = rest[rest.size() / 2], most = rest.back();
  view_p->folded_least = Bar_shares(&threads[least]).part[0];
  view_p->folded_median = Bar_shares(&threads[median]).part[0];
  view_p->folded_most = Bar_shares(&threads[most]).part[0];
  view_p->bars.push_back({most, "most waiting of the rest"});
  view_p->bars.push_back({median, "median of the rest"});
  view_p->bars.push_back({least, "least waiting of the rest"});
}

// Walks the guards in the profile's order, heaviest waiting first, and takes up to `most` that
// have a distribution to draw.
void Pick_heavy(view_s* view_p, size_t most) {
  const profile_s* profile_p = view_p->profile_p;
  double all = 0;
  for (const guard_row_s& guard : profile_p->guards) all += guard.counts.wait_ns;
  for (uint32_t guard = 0; guard < profile_p->guards.size() && view_p->heavy.size() < most; ++guard) {
    const guard_row_s& row = profile_p->guards[guard];
    if (row.waits.empty() || !(row.counts.wait_ns > 0)) continue;
    // A guard with under a hundredth of all waiting is not worth a chart: with 2 s of waiting in
    // all, the walk ends at the first below 20 ms. It can stop rather than skip because the guards
    // after it waited no longer. The first one taken is exempt, so that waiting spread thinly over
    // many guards still gets one chart.
    if (!view_p->heavy.empty() && row.counts.wait_ns < 0.01 * all) break;
    view_p->heavy.push_back(guard);
  }
}

// The part of a slice's wait that lies between the bounds, 0 when none does. A wait from 5 to 20
// against a window from 10 to 15 counts 5.
double Clipped_wait(const slice_s* slice_p, double from, double to) {
  return std::max(0.0, std::min(slice_p->acquired_ns, to) - std::max(slice_p->began_ns, from));
}

// Goes by the whole slice, wait and hold together. Both tests are strict, so one that ends exactly
// where the window starts, or begins exactly where it ends, is outside.
bool In_window(const window_s* window_p, const slice_s* slice_p) {
  return slice_p->began_ns < window_p->to_ns && slice_p->released_ns > window_p->from_ns;
}

// Drawn: what overlaps the drawn span, [from, from + span).
bool Drawn(const view_s* view_p, const slice_s* slice_p) {
  const window_s& window = view_p->profile_p->window;
  return slice_p->began_ns < window.from_ns + view_p->span_ns && slice_p->released_ns > window.from_ns;
}

// Starts from zero each time, because it runs a second time for a view whose span Write_html has
// shortened. Each slice of a drawn lane that touches the window falls in one of the two counts, so
// together they stay the same whatever the span.
void Count_drawn(view_s* view_p) {
  const window_s& window = view_p->profile_p->window;
  view_p->drawn_slices = view_p->later_slices = 0;
  for (uint32_t lane : view_p->lanes)
    for (const slice_s& slice : window.lanes[lane].slices)
      if (In_window(&window, &slice)) ++(Drawn(view_p, &slice) ? view_p->drawn_slices : view_p->later_slices);
}

// The lanes that waited most in the window, and a span of it from its
// start in which they keep at most `budget` acquisitions, and no lane more
// than a plot's width shows apart: every acquisition of each lane, up to
// where the span ends.
void Pick_timeline(view_s* view_p, size_t budget) {
  const window_s& window = view_p->profile_p->window;
  // With no window, or one of no length, the lanes stay empty and the span 0, which Put_timeline
  // reports in words.
  if (!window.present || !(window.to_ns > window.from_ns)) return;
  std::vector<std::pair<double, uint32_t>> waited;
  for (uint32_t lane = 0; lane < window.lanes.size(); ++lane) {
    double total = 0;
    for (const slice_s& slice : window.lanes[lane].slices) {
      // Ranks lanes by the waiting inside the window alone; a long wait that began before it
      // counts only from the window's start.
      total += Clipped_wait(&slice, window.from_ns, window.to_ns);
      view_p->window_slices += In_window(&window, &slice) ? 1 : 0;
    }
    waited.push_back({total, lane});
    // Summed over all lanes, also those that are not drawn later.
    view_p->cut += window.lanes[lane].cut;
  }
  std::stable_sort(waited.begin(), waited.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // The cut is made in order of waiting, and only afterwards are the lanes put back in thread
  // order, so that a reader finds them where expected.
  if (waited.size() > HTML_LANES) waited.resize(HTML_LANES);
  for (const auto& [total, lane] : waited) view_p->lanes.push_back(lane);
  std::sort(view_p->lanes.begin(), view_p->lanes.end(), [&](uint32_t a, uint32_t b) {
    return window.lanes[a].thread < window.lanes[b].thread;
  });
  double end = window.to_ns;
  std::vector<double> begins, lane_begins;
  for (uint32_t lane : view_p->lanes) {
    lane_begins.clear();
    // A slice under way when the window opens counts as beginning at its start, since that is
    // where its drawing begins.
    for (const slice_s& slice : window.lanes[lane].slices)
      if (In_window(&window, &slice)) lane_begins.push_back(std::max(slice.began_ns, window.from_ns));
    if (lane_begins.size() > HTML_LANE_SLICES) {
      // The element at index N is the first begin that is one too many, and ending the span there
      // leaves it out. With a limit of 3 and begins at 10, 20, 30, 40 and 50, the span ends at 40
      // and the first three are drawn. Only that one element is needed, so a full sort would be
      // wasted; the begins left in another order do no harm, as they are only counted.
      std::nth_element(lane_begins.begin(), lane_begins.begin() + HTML_LANE_SLICES, lane_begins.end());
      end = std::min(end, lane_begins[HTML_LANE_SLICES]);
    }
    begins.insert(begins.end(), lane_begins.begin(), lane_begins.end());
  }
  // The same cut over all drawn lanes together, for the page's size. `end` takes the smaller of
  // the limits, since all lanes share one axis.
  if (begins.size() > budget) {
    std::nth_element(begins.begin(), begins.begin() + static_cast<ptrdiff_t>(budget), begins.end());
    end = std::min(end, begins[budget]);
  }
  // what begins at the span's end is left out with what follows; a span of nothing is none
  if (!(end > window.from_ns)) end = window.to_ns;
  view_p->span_ns = end - window.from_ns;
  uint64_t in_drawn_lanes = 0;
  for (uint32_t lane : view_p->lanes)
    for (const slice_s& slice : window.lanes[lane].slices) in_drawn_lanes += In_window(&window, &slice) ? 1 : 0;
  // window_slices was counted over all lanes before any were dropped, so what the drawn ones do
  // not hold belongs to the others.
  view_p->other_lane_slices = view_p->window_slices - in_drawn_lanes;
  Count_drawn(view_p);
}

// Makes all the choices for one run that do not depend on other runs. `slice_budget` and `heavy`
// are smaller in a comparison, so that a page of several runs does not grow with their number.
view_s View_of(const profile_s* profile_p, std::string label, size_t slice_budget, size_t heavy) {
  view_s view;
  view.profile_p = profile_p;
  view.label = std::move(label);
  view.colour.assign(profile_p->guards.size(), -1);
  // A run that measured nothing still gets a view, for its command, its ending and the reason; its
  // sums stay zero and its lists empty. The colours are filled in above so that their size is
  // right even then.
  if (!Measured(profile_p)) return view;
  for (const thread_row_s& thread : profile_p->threads) {
    bar_shares_s shares = Bar_shares(&thread);
    // A thread with no region time has no shares to add; its waits outside regions appear only in
    // its row's text.
    if (!shares.known) continue;
    view.thread_ns += thread.region_ns;
    view.wait_ns += shares.part[0] * thread.region_ns;
    view.hold_ns += shares.part[1] * thread.region_ns;
  }
  Pick_bars(&view);
  Pick_heavy(&view, heavy);
  Pick_timeline(&view, slice_budget);
  return view;
}

// Guards that the page draws get a colour, the same for the same name in
// every run; the heaviest of every run first, so they get the palette's.
void Give_colours(std::vector<view_s>* views_p, size_t* colours_p) {
  // First marks, per run, which guards appear anywhere on the page, then numbers them. Whether a
  // slice is drawn depends on the span, so this has to follow the point where Write_html makes the
  // spans equal.
  std::vector<std::vector<bool>> wanted;
  size_t deepest = 0;
  for (view_s& view : *views_p) {
    const profile_s* profile_p = view.profile_p;
    std::vector<bool> want(profile_p->guards.size(), false);
    if (Measured(profile_p)) {
      // These are as many guards as Put_guard_table names, in its rows and in the chips under
      // them, so each of those gets a swatch. Changing how many it names means changing this as
      // well.
      for (size_t guard = 0; guard < want.size() && guard < HTML_GUARD_ROWS + HTML_FOLDED_NAMES; ++guard)
        want[guard] = true;
      for (uint32_t guard : view.heavy) want[guard] = true;
      for (uint32_t lane : view.lanes)
        for (const slice_s& slice : profile_p->window.lanes[lane].slices)
          if (slice.guard < want.size() && Drawn(&view, &slice)) want[slice.guard] = true;
    }
    deepest = std::max(deepest, want.size());
    wanted.push_back(std::move(want));
  }
  std::map<std::string, int> by_name;
  // Goes through the runs rank by rank, not run by run. If run A has guards x, y and run B has y,
  // z, rank 0 numbers x as 0 and y as 1, and rank 1 finds y already at 1 and numbers z as 2.
  // Finishing A first would leave B's heaviest guards with whatever numbers remained.
  for (size_t rank = 0; rank < deepest; ++rank) {
    for (size_t run = 0; run < views_p->size(); ++run) {
      if (rank >= wanted[run].size() || !wanted[run][rank]) continue;
      const std::string& name = (*views_p)[run].profile_p->guards[rank].name;
      auto found = by_name.find(name);
      // The size is read before the entry goes in, so numbers start at 0 and have no gaps;
      // Put_colours relies on that when it writes one class for each number below the count.
      if (found == by_name.end()) found = by_name.emplace(name, static_cast<int>(by_name.size())).first;
      (*views_p)[run].colour[rank] = found->second;
    }
  }
  *colours_p = by_name.size();
}

// ---------------------------------------------------------------- sentences

std::string Kinds_text(const profile_s* profile_p) {
  // Counts the guards by kind and joins the kinds that occur, as in "2 locks, 1 nest lock and 3
  // critical sections". A kind it does not know counts as a lock, the same choice Kind_word makes,
  // and no guards give an empty text.
  size_t locks = 0, nest = 0, criticals = 0;
  for (const guard_row_s& guard : profile_p->guards) {
    if (guard.kind == GUARD_CRITICAL)
      ++criticals;
    else if (guard.kind == GUARD_NEST_LOCK)
      ++nest;
    else
      ++locks;
  }
  std::vector<std::string> parts;
  auto add = [&](size_t count, const char* one, const char* many) {
    if (count == 0) return;
    parts.push_back(count == 1 ? std::string("1 ") + one : Format_count(count) + " " + many);
  };
  add(locks, "lock", "locks");
  add(nest, "nest lock", "nest locks");
  add(criticals, "critical section", "critical sections");
  std::string text;
  for (size_t at = 0; at < parts.size(); ++at) {
    if (at > 0) text += at + 1 == parts.size() ? " and " : ", ";
    text += parts[at];
  }
  return text;
}

const char* Kind_word(uint32_t kind) {
  switch (kind) {
    case GUARD_CRITICAL: return "critical section";
    case GUARD_NEST_LOCK: return "nest lock";
    default: return "lock";
  }
}

// The count is the number of acquisitions, so a mean wait includes those that found the guard
// free. Nothing counted gives 0 instead of a division by zero.
double Mean(double total, uint64_t count) { return count > 0 ? total / static_cast<double>(count) : 0; }

// The run in one sentence, from its numbers; markup included, names escaped.
std::string Summary_sentence(const view_s* view_p) {
  const profile_s* profile_p = view_p->profile_p;
  if (!Measured(profile_p)) return "Nothing was measured: " + Escaped(profile_p->nothing) + ".";
  const counts_s& totals = profile_p->totals;
  // Past this point there is at least one guard, which guards.front() below needs, and at least
  // one acquisition.
  if (profile_p->guards.empty() || totals.acquisitions == 0)
    return "The program took no OpenMP lock or critical section in its " +
           Duration_text(profile_p->run.seconds * 1e9) + ".";
  const guard_row_s& busiest = profile_p->guards.front();
  // The share needs region time to divide by. A program that took its guards outside parallel
  // regions has none, so the sentence gives the total waiting instead.
  std::string waited =
      view_p->thread_ns > 0
          ? "Threads spent <b>" + Percent_text(view_p->wait_ns / view_p->thread_ns) +
                "</b> of their time waiting for "
          : "The program waited <b>" + Duration_text(totals.wait_ns) + "</b> in all for ";
  std::string held = Duration_text(Mean(busiest.counts.hold_ns, busiest.counts.acquisitions));
  if (profile_p->guards.size() == 1) {
    std::string what = std::string("one ") + Kind_word(busiest.kind);
    // "one critical section, critical (unnamed), held" would say the same thing twice, so that
    // name is left out.
    if (busiest.name != "critical (unnamed)") what += ", " + Escaped(busiest.name) + ",";
    return waited + what + " held <b>" + held + "</b> at a time.";
  }
  std::string text = waited + Kinds_text(profile_p) + "; the busiest, " + Escaped(busiest.name);
  // With no waiting at all there is no share to give, and the sentence goes on to the hold time.
  if (totals.wait_ns > 0)
    text += ", had <b>" + Percent_text(busiest.counts.wait_ns / totals.wait_ns) + "</b> of the waiting and";
  return text + " was held <b>" + held + "</b> at a time.";
}

struct sums_s {
  double seconds, thread_ns, wait_ns, hold_ns, rest_ns;
};

// The rest is not clamped at zero here, so that for two runs the differences in waiting, holding
// and the rest add up exactly to the difference in thread time that the sentence states.
sums_s Sums_of(const view_s* view_p) {
  return {view_p->profile_p->run.seconds, view_p->thread_ns, view_p->wait_ns, view_p->hold_ns,
          view_p->thread_ns - view_p->wait_ns - view_p->hold_ns};
}

std::string Difference_sentence(const std::vector<view_s>& views) {
  // One run without measurements is enough to give up the comparison: its zero sums would read as
  // a run that spent no time.
  for (const view_s& view : views)
    if (!Measured(view.profile_p))
      return "Run " + view.label + " measured nothing (" + Escaped(view.profile_p->nothing) +
             "), so the runs cannot be set against each other.";
  size_t most = 0, least = 0;
  for (size_t run = 1; run < views.size(); ++run) {
    // Strict comparisons keep the first of equal runs, so two runs with the same thread time leave
    // both indices at 0. The line after the loop then moves `least` to the other run, so the
    // sentence names two runs.
    if (views[run].thread_ns > views[most].thread_ns) most = run;
    if (views[run].thread_ns < views[least].thread_ns) least = run;
  }
  if (views.size() == 2 && most == least) least = 1 - most;
  // `a` is always the run with more thread time, whatever its label, so the difference is never
  // negative. If a has 40 s with 25 waiting, 10 holding and 5 rest, and b has 30 s with 16, 9 and
  // 5, the sentence says that 9 of the 10 s are waiting, holding +1 and the rest +0.
  sums_s a = Sums_of(&views[most]), b = Sums_of(&views[least]);
  auto name = [&](size_t run) {
    return "<b>" + views[run].label + "</b> (" + Escaped(Command_of(views[run].profile_p, true)) + ")";
  };
  double difference = a.thread_ns - b.thread_ns;
  std::string prefix = views.size() > 2 ? "Of these runs, " : "";
  if (!(difference > 0))
    return prefix + name(most) + " and " + name(least) + " spent the same thread time in parallel regions, " +
           Duration_text(a.thread_ns) + ".";
  std::string text = prefix + name(most) + " spent <b>" + Duration_text(a.thread_ns) +
                     "</b> of thread time in parallel regions against <b>" + Duration_text(b.thread_ns) +
                     "</b> for " + name(least) + ", and <b>" + Duration_text(a.wait_ns - b.wait_ns) +
                     "</b> of the " + Duration_text(difference) + " difference is waiting (holding " +
                     Signed_duration_text(a.hold_ns - b.hold_ns) + ", the rest " +
                     Signed_duration_text(a.rest_ns - b.rest_ns) + ")";
  // "It" is the run with more thread time, which need not be the slower one, so the ratio can come
  // out below 1. Run times of 10 s and 8 s give 1.25. A missing run time drops the clause.
  if (a.seconds > 0 && b.seconds > 0) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", a.seconds / b.seconds);
    text += "; it ran " + std::string(ratio) + " times as long (" + Duration_text(a.seconds * 1e9) +
            " against " + Duration_text(b.seconds * 1e9) + ")";
  }
  return text + ".";
}

// ---------------------------------------------------------------- scales

struct scales_s {
  double thread_axis_ns = 0;        // the longest region time of any bar
  double wait_low_ns = 1, wait_high_ns = 1e3;  // the wait distributions' log axis
  double wait_top = 0.1;            // their share axis
  int wait_intervals = 5;           // between its ticks
  bool zero_column = false;         // waits of no time at all (the guard found free), drawn apart
  double span_ns = 0;               // the timelines' axis
};

// The smallest round step that makes at most about `ticks` intervals. A span of 730 in 5 has a raw
// step of 146 and a magnitude of 100, so 100 is too small and 200 is returned. The span must be
// above zero, as its logarithm is taken; the return after the loop covers a magnitude that
// rounding left a little too small.
double Nice_step(double span, int ticks) {
  double raw = span / ticks;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double step : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (step * magnitude >= raw) return step * magnitude;
  return 10 * magnitude;
}

uint64_t Waits_of(const guard_row_s* guard_p) {
  uint64_t total = 0;
  for (const bucket_s& bucket : guard_p->waits) total += bucket.count;
  return total;
}

// A bucket's share of the guard's acquisitions (the waits that fell in it).
double Bucket_share(const guard_row_s* guard_p, const bucket_s* bucket_p) {
  // Divides by the larger of the two counts, so that a share cannot pass 1 when the buckets hold
  // more waits than the guard has acquisitions on record.
  uint64_t all = std::max<uint64_t>(guard_p->counts.acquisitions, Waits_of(guard_p));
  return all > 0 ? static_cast<double>(bucket_p->count) / static_cast<double>(all) : 0;
}

scales_s Scales_of(const std::vector<view_s>& views) {
  scales_s scales;
  double low = 0, high = 0, top = 0, zero_top = 0;
  for (const view_s& view : views) {
    const profile_s* profile_p = view.profile_p;
    for (const bar_pick_s& bar : view.bars)
      scales.thread_axis_ns = std::max(scales.thread_axis_ns, profile_p->threads[bar.thread].region_ns);
    for (uint32_t guard : view.heavy) {
      const guard_row_s& row = profile_p->guards[guard];
      for (const bucket_s& bucket : row.waits) {
        if (bucket.count == 0) continue;
        // A bucket from zero has no place on a log axis. It gets the separate column, and its
        // share is kept apart so that a guard mostly found free does not flatten the bars of the
        // real waits.
        if (bucket.low_ns <= 0) {
          scales.zero_column = true;
          zero_top = std::max(zero_top, Bucket_share(&row, &bucket));
          continue;
        }
        // 0 stands for "no bucket yet", which works because only lows above zero get this far.
        if (low == 0 || bucket.low_ns < low) low = bucket.low_ns;
        high = std::max({high, bucket.high_ns, row.counts.wait_max_ns});
        top = std::max(top, Bucket_share(&row, &bucket));
      }
    }
  }
  if (low > 0) {
    // Widens the range to whole powers of ten, so that the axis begins and ends on a tick: waits
    // from 300 ns to 45000 ns give an axis from 100 to 100000. At least a factor of ten is kept
    // between the ends, since Log_x divides by the distance between their logarithms.
    scales.wait_low_ns = std::pow(10.0, std::floor(std::log10(low)));
    scales.wait_high_ns = std::pow(10.0, std::ceil(std::log10(std::max(high, low * 10))));
    if (scales.wait_high_ns <= scales.wait_low_ns) scales.wait_high_ns = scales.wait_low_ns * 10;
  }
  // the waits that took time set the scale; a taller column of none is cut and labelled
  if (top == 0) top = zero_top;
  // tops whose ticks fall on round percentages
  for (auto [nice, intervals] : {std::pair{0.02, 4}, {0.05, 5}, {0.1, 5}, {0.2, 4}, {0.4, 4}, {0.6, 3}, {0.8, 4},
                                 {1.0, 4}}) {
    // Takes the first top that is high enough, together with the number of intervals that suits
    // it: a tallest share of 0.27 gives 0.4 in 4 intervals, so ticks at 0, 10, 20, 30 and 40%. If
    // none is high enough the loop ends with 1.0 in place, and no share is above that.
    scales.wait_top = nice;
    scales.wait_intervals = intervals;
    if (top <= nice) break;
  }
  return scales;
}

// ---------------------------------------------------------------- the page's parts

const char* STYLE = R"(*{box-sizing:border-box}
html{background:#fff}
body{margin:0 auto;max-width:1280px;font:17px/1.4 "DejaVu Sans",Verdana,sans-serif;color:#1b1f24;-webkit-print-color-adjust:exact;print-color-adjust:exact}
header,section{padding:24px 32px 16px;border-bottom:1px solid #e3e7eb}
h1{font:700 28px/1.25 "DejaVu Sans Mono",monospace;margin:0 0 4px;overflow-wrap:anywhere}
h2{font-size:23px;margin:0 0 6px}
h3{font-size:18px;margin:0 0 6px;overflow-wrap:anywhere}
.kicker{color:#59636e;font-size:15px;margin:0}
.summary{font-size:29px;line-height:1.3;margin:16px 0 18px;max-width:1180px;overflow-wrap:anywhere}
.summary b{color:#b3470c}
.figures{display:flex;gap:12px;flex-wrap:wrap;margin:0 0 10px}
.figure{border:1px solid #d5dae0;border-radius:6px;padding:6px 14px;min-width:140px}
.figure b{display:block;font-size:25px}
.figure span{color:#59636e;font-size:14px}
.warn{background:#fff4d6;border-left:5px solid #d99a00;padding:5px 12px;margin:8px 0;font-size:16px}
.lost{background:#fdecea;border-left:5px solid #c0392b;padding:5px 12px;margin:8px 0;font-size:16px}
.note{color:#4d5660;font-size:15px;margin:6px 0}
table{border-collapse:collapse;width:100%;font-size:16px}
table.compare{table-layout:fixed;margin-top:14px;width:auto;min-width:760px}
table.compare td{white-space:normal;overflow-wrap:anywhere}
th{text-align:right;font-weight:600;color:#4d5660;border-bottom:2px solid #aab3bd;padding:4px 7px;font-size:14px;vertical-align:bottom}
td{padding:4px 7px;text-align:right;border-bottom:1px solid #e3e7eb;vertical-align:top;white-space:nowrap}
th.name,td.name{text-align:left;white-space:normal;overflow-wrap:anywhere}
tr.guard td{padding-top:5px}
tr.site td{font-size:14px;color:#3d4650;border-bottom:1px dotted #e3e7eb;padding-top:0;padding-bottom:0}
tr.site td.name{padding-left:34px}
.fn{font-family:"DejaVu Sans Mono",monospace;font-size:14px}
.loc{color:#59636e}
.sw{display:inline-block;width:15px;height:15px;border-radius:3px;margin-right:7px;vertical-align:-2px}
.meter{display:inline-block;width:80px;height:11px;background:#eef1f4;margin-left:6px;vertical-align:0}
.meter i{display:block;height:11px;background:#e8a33c}
.chips{font-size:14px;line-height:1.9}
.chip{white-space:nowrap;margin-right:12px}
.runs{display:grid;gap:26px;align-items:start}
.panel{min-width:0}
.tag{display:inline-block;background:#1b1f24;color:#fff;border-radius:4px;padding:0 8px;margin-right:8px;font-weight:700}
svg{display:block;overflow:visible;max-width:100%;height:auto}
svg text{font-family:"DejaVu Sans",Verdana,sans-serif;font-size:13px;fill:#1b1f24}
svg .small{font-size:11.5px;fill:#4d5660}
svg .axis{stroke:#6b7580;stroke-width:1}
svg .grid{stroke:#e3e7eb;stroke-width:1}
svg .plot{fill:#f7f8fa}
svg .floor{stroke:#8a949e;stroke-dasharray:4 3}
.wt{fill:#e8a33c;background:#e8a33c}
.hd{fill:#2c5f9e;background:#2c5f9e}
.rs{fill:#d5dae0;background:#d5dae0}
svg .w{opacity:.55}
dl.about{display:grid;grid-template-columns:max-content 1fr;gap:2px 16px;font-size:15px;margin:0}
dl.about dt{color:#59636e}
dl.about dd{margin:0;overflow-wrap:anywhere}
@page{size:landscape;margin:10mm}
@media print{
body{width:auto;font-size:12px}
header,section{padding:6px 0 10px;border:0;break-inside:avoid;page-break-inside:avoid}
section.long{break-inside:auto;page-break-inside:auto}
h2,h3,.note{break-after:avoid;page-break-after:avoid}
section.long .panel{break-inside:auto;page-break-inside:auto}
tr,figure,svg,.panel{break-inside:avoid;page-break-inside:avoid}
thead{display:table-header-group}
svg{max-width:100%;height:auto}
.summary{font-size:20px}
}
)";

// Each class sets both fill and background, since the same colour number is used on SVG shapes and
// on the HTML swatches in tables and chips.
void Put_colours(std::string* out_p, size_t colours) {
  for (size_t colour = 0; colour < colours; ++colour) {
    std::string hex = Colour_of(colour);
    Append(out_p, ".c%zu{fill:%s;background:%s}\n", colour, hex.c_str(), hex.c_str());
  }
}

void Put_swatch(std::string* out_p, int colour) {
  // A colour of -1 writes nothing, so a guard left without one shows its name alone.
  if (colour >= 0) Append(out_p, "<span class=\"sw c%d\"></span>", colour);
}

// The label is empty on the page of a single run, and then the tag is left out. The command is
// escaped here, so the result is markup to append as it is.
std::string Run_heading(const view_s* view_p) {
  std::string text = "<h3>";
  if (!view_p->label.empty()) text += "<span class=\"tag\">" + view_p->label + "</span>";
  return text + Escaped(Command_of(view_p->profile_p, true)) + "</h3>";
}

const char* Front_text(uint32_t front) {
  switch (front) {
    case FRONT_LIBGOMP: return "libgomp";
    case FRONT_OMPT: return "LLVM's libomp (OMPT)";
    default: return "no OpenMP runtime seen";
  }
}


// `value` goes in unescaped because it may hold the entities of Percent_text; it is meant for
// figures made here, not for text of the program's.
void Put_figure(std::string* out_p, const std::string& value, const char* what) {
  Append(out_p, "<div class=\"figure\"><b>%s</b><span>%s</span></div>", value.c_str(), what);
}

void Put_losses(std::string* out_p, const profile_s* profile_p) {
  // Warnings are free text, so they go through Append_text, and they are written even when nothing
  // below was lost.
  for (const std::string& warning : profile_p->warnings) {
    out_p->append("<p class=\"warn\">");
    Append_text(out_p, warning);
    out_p->append("</p>\n");
  }
  // as the text says it: each acquisition once, by why it was not measured
  const lost_s& lost = profile_p->lost;
  std::vector<std::string> parts;
  auto add = [&](uint64_t count, const char* noun, const std::string& what) {
    if (count > 0) parts.push_back(Counted(static_cast<double>(count), noun) + " " + what);
  };
  // The loss total includes these two groups, which have lines of their own, so they are taken off
  // it. Of 100 lost with 60 beyond the cap and 10 too deep, the plain line says 30. The comparison
  // in the call below keeps the unsigned subtraction from wrapping when the total is the smaller.
  uint64_t apart = lost.capped_acquisitions + lost.deep_acquisitions;
  add(lost.threads, "thread", "not measured");
  add(lost.guards, "guard", "not measured");
  add(lost.acquisitions > apart ? lost.acquisitions - apart : 0, "acquisition", "not measured");
  add(lost.unmatched_releases, "release", "of guards not acquired through OpenMP");
  // an acquisition counts once the guard is had: a wait unfinished at the end is none
  add(lost.unfinished, "acquisition", "still held at the end, not counted");
  add(lost.capped_locks, "lock", "made beyond the profile's " + Format_count(profile_p->guard_cap) +
                                     " guards, not measured");
  add(lost.capped_acquisitions, "acquisition", "of guards beyond them, not measured");
  add(lost.deep_acquisitions, "acquisition",
      "made while their task held " + std::to_string(profile_p->held_cap) +
          " guards already, not measured");
  add(lost.events, "trace event", "not kept");
  // Nothing lost means no paragraph at all, not an empty one.
  if (parts.empty() && lost.growth.empty()) return;
  out_p->append("<p class=\"lost\">Not all was measured: ");
  for (size_t at = 0; at < parts.size(); ++at) {
    if (at > 0) out_p->append("; ");
    out_p->append(parts[at]);
  }
  if (!lost.growth.empty()) {
    out_p->append(parts.empty() ? "" : "; ");
    out_p->append("the profile stopped growing: ");
    Append_text(out_p, lost.growth);
  }
  out_p->append(".</p>\n");
}

std::string Exchange_text(const profile_s* profile_p) {
  const exchange_s& exchange = profile_p->exchange;
  // An empty result tells the caller to leave the line out or to put a dash. Otherwise it is
  // markup, with an entity for the multiplication sign, and must not be escaped.
  if (!exchange.shown) return "";
  // Clamped before the cast, because a negative count would turn into an enormous unsigned one.
  auto count = [](int64_t value) { return Format_count(static_cast<uint64_t>(std::max<int64_t>(value, 0))); };
  std::string check;
  // A negative expectation means that there is none to check the sends against, so the clause is
  // left out.
  if (exchange.expected_sends >= 0)
    check = exchange.expected_sends == exchange.sends ? " (threads &times; messages, as its arguments say)"
                                                       : " (its arguments say " + count(exchange.expected_sends) + ")";
  return Format_count(static_cast<uint64_t>(std::max<int64_t>(exchange.sends, 0))) + " sends" + check + ", " +
         Format_count(static_cast<uint64_t>(std::max<int64_t>(exchange.guarded, 0))) +
         " removals under the guard (at size one), " +
         Format_count(static_cast<uint64_t>(std::max<int64_t>(exchange.unguarded, 0))) + " with none";
}

void Put_run_header(std::string* out_p, const view_s* view_p) {
  const profile_s* profile_p = view_p->profile_p;
  out_p->append("<header id=\"summary\">\n<p class=\"kicker\">postprof");
  // The runtime, the threads and the processors are known only for a measured run; the ending, the
  // run time and the command are shown for every run.
  if (Measured(profile_p)) {
    Append(out_p, " &middot; %s", Front_text(profile_p->front));
    Append(out_p, " &middot; %s threads", Format_count(Threads_shown(profile_p)).c_str());
    if (profile_p->cpus > 0) Append(out_p, " on %s processors", Format_count(profile_p->cpus).c_str());
  }
  Append(out_p, " &middot; %s after %s</p>\n<h1>", Ending_text(&profile_p->run).c_str(),
         Duration_text(profile_p->run.seconds * 1e9).c_str());
  Append_text(out_p, Command_of(profile_p, false));
  out_p->append("</h1>\n<p class=\"summary\" id=\"sentence\">");
  out_p->append(Summary_sentence(view_p));
  out_p->append("</p>\n");
  if (Measured(profile_p) && profile_p->totals.acquisitions > 0) {
    const counts_s& totals = profile_p->totals;
    out_p->append("<div class=\"figures\">");
    Put_figure(out_p, Duration_text(view_p->thread_ns), "thread time in regions");
    // Both percentages divide by the thread time, so a program that took its guards outside
    // parallel regions gets neither box.
    if (view_p->thread_ns > 0) {
      Put_figure(out_p, Percent_text(view_p->wait_ns / view_p->thread_ns), "of it waiting");
      Put_figure(out_p, Percent_text(view_p->hold_ns / view_p->thread_ns), "holding");
    }
    Put_figure(out_p, Format_count(totals.acquisitions), "acquisitions");
    Put_figure(out_p, Percent_text(static_cast<double>(totals.found_held) /
                                   static_cast<double>(totals.acquisitions)),
               "found the guard held");
    Put_figure(out_p, Duration_text(Mean(totals.hold_ns, totals.acquisitions)), "mean hold");
    out_p->append("</div>\n");
    std::string exchange = Exchange_text(profile_p);
    if (!exchange.empty()) Append(out_p, "<p class=\"note\">%s.</p>\n", exchange.c_str());
    if (!profile_p->exchange.mismatch.empty())
      Append(out_p, "<p class=\"warn\">The sends and removals do not add up: %s.</p>\n",
             Escaped(profile_p->exchange.mismatch).c_str());
    if (!profile_p->exchange.shown && !profile_p->exchange.reason.empty())
      Append(out_p, "<p class=\"note\">Sends and removals left out: %s.</p>\n",
             Escaped(profile_p->exchange.reason).c_str());
  }
  Put_losses(out_p, profile_p);
  out_p->append("</header>\n");
}

// Ticks of a linear axis from 0, in one unit.
void Put_time_axis(std::string* out_p, double x0, double x1, double y, double y_top, double axis_ns,
                   const char* caption) {
  // The baseline is drawn even when the axis is empty. The caption sits 32 pixels below it, so
  // callers leave 40 pixels or so under the plot for it.
  Append(out_p, "<line class=\"axis\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", x0, y, x1, y);
  if (!(axis_ns > 0)) return;
  // a tick every 90 pixels or so
  double step = Nice_step(axis_ns, std::max(2, static_cast<int>((x1 - x0) / 90)));
  // The unit is taken from the fifth tick, not the first, so that most labels have a handy size.
  // For an axis of 730 ns over 450 pixels there are 5 intervals and a step of 200 ns, and 1000 ns
  // selects microseconds: the labels are 0, 0.2, 0.4 and 0.6.
  unit_s unit = Unit_for(step * 5);
  for (int tick = 0;; ++tick) {
    // Multiplied afresh for each tick, not added up, so rounding errors do not pile up. The small
    // tolerance in the next line keeps a last tick that belongs exactly at the end of the axis.
    double at = step * tick;
    if (at > axis_ns * 1.0001) break;
    double x = x0 + (x1 - x0) * at / axis_ns;
    Append(out_p, "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", x, y_top, x, y);
    char label[32];
    double value = at / unit.ns;
    // Rounded to three decimals first, so that a value such as 0.6000000001 prints as 0.6.
    std::snprintf(label, sizeof label, "%g", std::round(value * 1000) / 1000);
    Append(out_p, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s%s%s</text>", x, y + 16, label,
           tick == 0 ? "" : " ", tick == 0 ? "" : unit.name);
  }
  Append(out_p, "<text class=\"small\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>", x1, y + 32,
         caption);
}

// Each run's thread time as one bar of waiting, holding and the rest, on one axis.
void Put_run_bars(std::string* out_p, const std::vector<view_s>& views) {
  // The longest run fills the axis and the others are drawn in proportion. When no run has region
  // time the chart is left out, which also keeps the division by axis_ns below from meeting a
  // zero.
  double axis_ns = 0;
  for (const view_s& view : views) axis_ns = std::max(axis_ns, view.thread_ns);
  if (!(axis_ns > 0)) return;
  const double width = 1200, x0 = 330, x1 = width - 20, row_h = 46, bar_h = 32, top = 6;
  double height = top + row_h * static_cast<double>(views.size()) + 40;
  Append(out_p, "<svg class=\"runs-bars\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\">",
         width, height, width, height);
  // Written before the bars, since SVG paints in document order and the grid lines should lie
  // behind them.
  Put_time_axis(out_p, x0, x1, top + row_h * static_cast<double>(views.size() - 1) + bar_h + 6, top, axis_ns,
                "thread time in parallel regions");
  double y = top;
  for (const view_s& view : views) {
    double parts[3] = {view.wait_ns, view.hold_ns, std::max(0.0, view.thread_ns - view.wait_ns - view.hold_ns)};
    const char* css[3] = {"wt", "hd", "rs"};
    const char* what[3] = {"waiting", "holding", "the rest"};
    const char* ink[3] = {"#1b1f24", "#fff", "#1b1f24"};
    Append(out_p, "<g class=\"run-bar\"><title>%s: %s of thread time in parallel regions", view.label.c_str(),
           Escaped(Command_of(view.profile_p, true)).c_str());
    for (int part = 0; part < 3; ++part)
      Append(out_p, "\n%s %s (%s)", what[part], Duration_text(parts[part]).c_str(),
             Percent_text(view.thread_ns > 0 ? parts[part] / view.thread_ns : 0).c_str());
    out_p->append("</title>");
    Append(out_p, "<text x=\"0\" y=\"%.1f\" style=\"font-size:17px\"><tspan style=\"font-weight:700\">%s</tspan> ", y + 22,
           view.label.c_str());
    Append_text(out_p, Command_of(view.profile_p, true));
    out_p->append("</text>");
    double x = x0;
    for (int part = 0; part < 3; ++part) {
      double w = (x1 - x0) * parts[part] / axis_ns;
      Append(out_p, "<rect class=\"%s\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.0f\"/>", css[part], x, y, w,
             bar_h);
      // A label is written inside its part only when it should fit, at 7.5 pixels a character and
      // 12 of margin: 14 characters need more than 117 pixels. The size is in bytes, so a micro
      // sign counts twice and the estimate errs towards leaving the label out. The figures are in
      // the bar's tooltip in any case.
      std::string label = Duration_text(parts[part]) + " " + what[part];
      if (w > 7.5 * static_cast<double>(label.size()) + 12)
        Append(out_p, "<text x=\"%.1f\" y=\"%.1f\" style=\"fill:%s;font-size:15px\">%s</text>", x + 6, y + 21,
               ink[part], label.c_str());
      x += w;
    }
    out_p->append("</g>\n");
    y += row_h;
  }
  out_p->append("</svg>\n");
}

void Put_compare_header(std::string* out_p, const std::vector<view_s>& views) {
  out_p->append("<header id=\"summary\">\n<p class=\"kicker\">postprof &middot; ");
  Append(out_p, "%zu runs side by side, on the same scales</p>\n<h1>", views.size());
  for (size_t run = 0; run < views.size(); ++run) {
    if (run > 0) out_p->append(" <span class=\"loc\">vs</span> ");
    Append_text(out_p, Command_of(views[run].profile_p, true));
  }
  out_p->append("</h1>\n<p class=\"summary\" id=\"sentence\">");
  out_p->append(Difference_sentence(views));
  out_p->append("</p>\n");
  Put_run_bars(out_p, views);
  out_p->append("<table class=\"compare\"><colgroup><col style=\"width:190px\">");
  // Divides 880 pixels among the runs, but gives each between 200 and 380: two runs get 380 each,
  // three get 293 and five get 200.
  for (size_t run = 0; run < views.size(); ++run)
    Append(out_p, "<col style=\"width:%.0fpx\">", std::max(200.0, std::min(380.0, 880.0 / static_cast<double>(views.size()))));
  if (views.size() == 2) out_p->append("<col style=\"width:130px\">");
  out_p->append("</colgroup><thead><tr><th class=\"name\"></th>");
  for (const view_s& view : views) Append(out_p, "<th><span class=\"tag\">%s</span></th>", view.label.c_str());
  bool two = views.size() == 2;
  if (two) out_p->append("<th>B &minus; A</th>");
  out_p->append("</tr></thead><tbody>\n");
  // Writes one row, calling `value_of` for each run and `difference_of` only when there are
  // exactly two. Both return markup that is appended as it is, so they must escape any text
  // themselves. Run time is the one figure that a run without measurements still has; the other
  // cells show a dash for it.
  auto row = [&](const char* what, auto value_of, auto difference_of) {
    Append(out_p, "<tr><td class=\"name\">%s</td>", what);
    for (const view_s& view : views) {
      out_p->append("<td>");
      out_p->append(Measured(view.profile_p) || std::string(what) == "run time" ? value_of(&view) : "&ndash;");
      out_p->append("</td>");
    }
    if (two) {
      out_p->append("<td>");
      if (Measured(views[0].profile_p) && Measured(views[1].profile_p))
        out_p->append(difference_of(&views[0], &views[1]));
      out_p->append("</td>");
    }
    out_p->append("</tr>\n");
  };
  // For rows where a difference would say little; the cell is still written, so the row keeps its
  // columns.
  auto none = [](const view_s*, const view_s*) { return std::string(); };
  // One function for the three rows that differ only in the field of view_s they read. The share
  // beside the figure is left out for the thread time itself, where it would be 100% each time.
  auto time_row = [&](const char* what, double view_s::*field) {
    row(
        what,
        [&](const view_s* view_p) {
          std::string text = Duration_text(view_p->*field);
          if (field != &view_s::thread_ns && view_p->thread_ns > 0)
            text += " <span class=\"loc\">" + Percent_text(view_p->*field / view_p->thread_ns) + "</span>";
          return text;
        },
        [&](const view_s* a_p, const view_s* b_p) { return Signed_duration_text(b_p->*field - a_p->*field); });
  };
  row(
      "command", [](const view_s* view_p) { return Escaped(Command_of(view_p->profile_p, false)); }, none);
  row(
      "run time", [](const view_s* view_p) { return Duration_text(view_p->profile_p->run.seconds * 1e9); },
      [](const view_s* a_p, const view_s* b_p) {
        return Signed_duration_text((b_p->profile_p->run.seconds - a_p->profile_p->run.seconds) * 1e9);
      });
  row(
      "threads", [](const view_s* view_p) { return Format_count(Threads_shown(view_p->profile_p)); }, none);
  row(
      "acquisitions",
      [](const view_s* view_p) { return Format_count(view_p->profile_p->totals.acquisitions); }, none);
  row(
      "found held",
      [](const view_s* view_p) {
        const counts_s& totals = view_p->profile_p->totals;
        return Format_count(totals.found_held) + " <span class=\"loc\">" +
               Percent_text(totals.acquisitions > 0 ? static_cast<double>(totals.found_held) /
                                                          static_cast<double>(totals.acquisitions)
                                                    : 0) +
               "</span>";
      },
      none);
  time_row("thread time", &view_s::thread_ns);
  time_row("waiting", &view_s::wait_ns);
  time_row("holding", &view_s::hold_ns);
  row(
      "the rest",
      [](const view_s* view_p) {
        // Left unclamped, as in Sums_of, so that the three parts in the difference column add up
        // to the one for thread time.
        double rest = view_p->thread_ns - view_p->wait_ns - view_p->hold_ns;
        return Duration_text(rest) +
               (view_p->thread_ns > 0 ? " <span class=\"loc\">" + Percent_text(rest / view_p->thread_ns) + "</span>"
                                      : "");
      },
      [](const view_s* a_p, const view_s* b_p) {
        return Signed_duration_text((b_p->thread_ns - b_p->wait_ns - b_p->hold_ns) -
                                    (a_p->thread_ns - a_p->wait_ns - a_p->hold_ns));
      });
  bool exchanges = false;
  for (const view_s& view : views) exchanges = exchanges || view.profile_p->exchange.shown;
  // The row appears as soon as one run has such counts; the runs without them show a dash in it.
  if (exchanges)
    row(
        "sends and removals",
        [](const view_s* view_p) {
          std::string text = Exchange_text(view_p->profile_p);
          return text.empty() ? std::string("&ndash;") : text;
        },
        none);
  out_p->append("</tbody></table>\n");
  for (const view_s& view : views) {
    if (view.profile_p->warnings.empty() && view.profile_p->lost.acquisitions == 0) continue;
    Append(out_p, "<p class=\"note\"><span class=\"tag\">%s</span></p>\n", view.label.c_str());
    Put_losses(out_p, view.profile_p);
  }
  out_p->append("</header>\n");
}

// Says where in the code a guard is taken, with the best that is known: the function, else the
// address and its object, else "unknown site" for a null where_p. The object and the full path go
// into tooltips and only the short path is printed, so the table stays narrow.
void Put_where_cells(std::string* out_p, const where_s* where_p) {
  out_p->append("<span class=\"fn\"");
  if (where_p != nullptr && !where_p->object.empty()) {
    out_p->append(" title=\"");
    Append_text(out_p, where_p->object);
    out_p->append("\"");
  }
  out_p->append(">");
  if (where_p == nullptr) {
    out_p->append("unknown site");
  } else if (!where_p->function.empty()) {
    Append_text(out_p, where_p->function);
    if (!where_p->inlined.empty()) {
      // Closes the span that is open and starts a new one, so the one closing tag after the
      // branches fits whichever branch ran.
      out_p->append("</span> <span class=\"loc\">inlined</span> <span class=\"fn\">");
      Append_text(out_p, where_p->inlined);
    }
  } else {
    Append(out_p, "0x%llx", static_cast<unsigned long long>(where_p->address));
    if (!where_p->object.empty()) {
      out_p->append(" in ");
      Append_text(out_p, Base_name(where_p->object));
    }
  }
  out_p->append("</span>");
  if (where_p != nullptr && !where_p->file.empty()) {
    out_p->append(" <span class=\"loc\" title=\"");
    Append_text(out_p, where_p->file);
    out_p->append("\">");
    Append_text(out_p, Short_path(where_p->file));
    // A line of 0 or less is not known, and the file is printed alone.
    if (where_p->line > 0) Append(out_p, ":%d", where_p->line);
    out_p->append("</span>");
  }
}

void Put_guard_table(std::string* out_p, const view_s* view_p) {
  const profile_s* profile_p = view_p->profile_p;
  const auto& guards = profile_p->guards;
  // Used for the meters and for the line on folded guards; each use tests it for zero before
  // dividing.
  double all = profile_p->totals.wait_ns;
  if (guards.empty()) {
    out_p->append("<p class=\"note\">No guard was taken.</p>\n");
    return;
  }
  out_p->append("<table class=\"guards\"><thead><tr><th class=\"name\">guard, and where it is taken</th>"
                "<th>acquisitions</th><th>found held</th><th>waiting</th>");
  out_p->append("<th>mean wait</th><th>max wait</th><th>holding</th>");
  out_p->append("<th>mean hold</th></tr></thead><tbody>\n");
  // Writes the seven figures of a row, for a guard and for a site alike, so the columns cannot
  // drift apart. Only guards get the meter, since a site's small share of all waiting would be
  // hard to read beneath its guard's.
  auto numbers = [&](const counts_s* counts_p, bool site) {
    Append(out_p, "<td>%s</td><td>%s</td>", Format_count(counts_p->acquisitions).c_str(),
           Percent_text(counts_p->acquisitions > 0 ? static_cast<double>(counts_p->found_held) /
                                                          static_cast<double>(counts_p->acquisitions)
                                                    : 0)
               .c_str());
    Append(out_p, "<td>%s", Duration_text(counts_p->wait_ns).c_str());
    if (!site && all > 0)
      Append(out_p, "<span class=\"meter\" title=\"%s of all waiting\"><i style=\"width:%.1f%%\"></i></span>",
             Percent_text(counts_p->wait_ns / all).c_str(), std::clamp(counts_p->wait_ns / all, 0.0, 1.0) * 100);
    out_p->append("</td>");
    Append(out_p, "<td>%s</td><td>%s</td><td>%s</td>",
             Duration_text(Mean(counts_p->wait_ns, counts_p->acquisitions)).c_str(),
             Duration_text(counts_p->wait_max_ns).c_str(), Duration_text(counts_p->hold_ns).c_str());
    Append(out_p, "<td>%s</td>", Duration_text(Mean(counts_p->hold_ns, counts_p->acquisitions)).c_str());
  };
  // Takes the guards as the profile orders them; nothing is sorted here, and the rows written are
  // the first ones, which are also the ones that were given colours.
  size_t shown = std::min(guards.size(), HTML_GUARD_ROWS);
  for (size_t guard = 0; guard < shown; ++guard) {
    const guard_row_s& row = guards[guard];
    Append(out_p, "<tr class=\"guard\" data-guard=\"%zu\"><td class=\"name\">", guard);
    Put_swatch(out_p, view_p->colour[guard]);
    out_p->append("<span class=\"gname\">");
    Append_text(out_p, row.name);
    out_p->append("</span>");
    out_p->append(" <span class=\"loc\">");
    out_p->append(Kind_word(row.kind));
    if (!row.impl.empty()) {
      out_p->append(", ");
      Append_text(out_p, row.impl);
    }
    out_p->append("</span>");
    out_p->append("</td>");
    numbers(&row.counts, false);
    out_p->append("</tr>\n");
    size_t sites = std::min(row.sites.size(), HTML_SITE_ROWS);
    for (size_t site = 0; site < sites; ++site) {
      out_p->append("<tr class=\"site\"><td class=\"name\">");
      Put_where_cells(out_p, Site_at(profile_p, row.sites[site].site));
      out_p->append("</td>");
      numbers(&row.sites[site].counts, true);
      out_p->append("</tr>\n");
    }
    if (row.sites.size() > sites) {
      double rest = 0;
      for (size_t site = sites; site < row.sites.size(); ++site) rest += row.sites[site].counts.wait_ns;
      // The share is of this guard's own waiting, not of the run's. The colspan of 8 is the number
      // of columns in the heading and has to follow it.
      Append(out_p, "<tr class=\"site\"><td class=\"name loc\" colspan=\"%d\">%s more sites, %s of its waiting</td></tr>\n",
             8, Format_count(row.sites.size() - sites).c_str(),
             Percent_text(row.counts.wait_ns > 0 ? rest / row.counts.wait_ns : 0).c_str());
    }
  }
  out_p->append("</tbody></table>\n");
  if (guards.size() > shown) {
    double rest = 0;
    for (size_t guard = shown; guard < guards.size(); ++guard) rest += guards[guard].counts.wait_ns;
    Append(out_p, "<p class=\"note folded\">%s more guards, %s of all waiting:</p>\n<p class=\"chips\">",
           Format_count(guards.size() - shown).c_str(), Percent_text(all > 0 ? rest / all : 0).c_str());
    // The folded guards are named up to a limit and only counted after that. With 10 rows shown, 5
    // names allowed and 20 guards, the line says 10 more, names 5 and ends with "and 5 more".
    size_t named = std::min(guards.size(), shown + HTML_FOLDED_NAMES);
    for (size_t guard = shown; guard < named; ++guard) {
      out_p->append("<span class=\"chip\">");
      Put_swatch(out_p, view_p->colour[guard]);
      out_p->append("<span class=\"gname\">");
      Append_text(out_p, guards[guard].name);
      Append(out_p, "</span> <span class=\"loc\">%s</span></span> ",
             Duration_text(guards[guard].counts.wait_ns).c_str());
    }
    if (guards.size() > named) Append(out_p, "and %s more", Format_count(guards.size() - named).c_str());
    out_p->append("</p>\n");
  }
}

void Put_thread_bars(std::string* out_p, const view_s* view_p, const scales_s* scales_p, double width) {
  const profile_s* profile_p = view_p->profile_p;
  if (view_p->bars.empty()) {
    out_p->append("<p class=\"note\">No thread was measured.</p>\n");
    return;
  }
  // room for what a stand-in of the folded threads stands for
  const bool narrow = width < 500;
  // A full page is 1200 wide, a panel of two runs 587 and one of three 382, so only the last
  // counts as narrow. Folded threads need room for their role after the name: 330 pixels on a full
  // page, 30% of the width in a panel up to that.
  const double label_w = view_p->folded_threads > 0 ? std::min(330.0, width * 0.3) : narrow ? 96 : width < 800 ? 150 : 190;
  const double right_w = narrow ? 62 : 120, row_h = 24, bar_h = 17, top = 28;
  const size_t label_characters = narrow ? 11 : width < 800 ? 18 : 24;
  double x0 = label_w, x1 = width - right_w;
  // The summary line of the folded threads takes a row of its own. The loop below moves y on for
  // it as well, so the axis, placed from this count, lies under the last bar.
  size_t rows = view_p->bars.size() + (view_p->folded_threads > 0 ? 1 : 0);
  double height = top + rows * row_h + 44;
  Append(out_p, "<svg class=\"threads\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\">",
         width, height, width, height);
  // the key
  double key_x = narrow ? 0 : x0;
  for (auto [css, what] : {std::pair{"wt", "waiting"}, {"hd", narrow ? "holding" : "holding a guard"}, {"rs", "the rest"}}) {
    Append(out_p, "<rect class=\"%s\" x=\"%.1f\" y=\"4\" width=\"14\" height=\"14\"/>", css, key_x);
    Append(out_p, "<text x=\"%.1f\" y=\"16\">%s</text>", key_x + 19, what);
    key_x += 34 + 7.6 * static_cast<double>(std::string_view(what).size());
  }
  if (!narrow) Append(out_p, "<text class=\"small\" x=\"%.1f\" y=\"16\" text-anchor=\"end\">waiting</text>", width);
  // The end of the axis is the longest region time among the bars of all runs, not of this one.
  Put_time_axis(out_p, x0, x1, top + static_cast<double>(rows) * row_h + 2, top - 4, scales_p->thread_axis_ns,
                "time in parallel regions");
  double y = top;
  bool folded_line = false;
  for (const bar_pick_s& bar : view_p->bars) {
    if (*bar.role != 0 && !folded_line) {
      // the rest, summed up in a line of its own before its three stand-ins
      Append(out_p,
             "<text class=\"small folded\" x=\"0\" y=\"%.1f\">%s more threads, waiting %s-%s of their time "
             "(median %s); three of them drawn to stand for the rest:</text>",
             y + 16, Format_count(view_p->folded_threads).c_str(), Format_share(view_p->folded_least).c_str(),
             Format_share(view_p->folded_most).c_str(), Format_share(view_p->folded_median).c_str());
      y += row_h;
      folded_line = true;
    }
    const thread_row_s& thread = profile_p->threads[bar.thread];
    bar_shares_s shares = Bar_shares(&thread);
    // Shortened first and escaped second. The role is added after that, as it holds a tag of its
    // own.
    std::string name = Escaped(Truncated(thread.name, label_characters));
    if (*bar.role != 0) name += " <tspan class=\"small\">(" + std::string(bar.role) + ")</tspan>";
    // A thread that took guards only outside parallel regions has no bar to divide, so its row
    // says in words how long it waited and held.
    if (!shares.known) {
      Append(out_p, "<g class=\"thread-none\"><text x=\"0\" y=\"%.1f\">%s</text>", y + 14, name.c_str());
      Append(out_p, "<text class=\"small\" x=\"%.1f\" y=\"%.1f\">no time in parallel regions (waited %s, held %s)</text></g>",
             x0, y + 14, Duration_text(thread.wait_ns).c_str(), Duration_text(thread.hold_ns).c_str());
      y += row_h;
      continue;
    }
    double length = scales_p->thread_axis_ns > 0 ? (x1 - x0) * thread.region_ns / scales_p->thread_axis_ns : 0;
    double widths[3] = {length * shares.part[0], length * shares.part[1], 0};
    // What the other two widths leave of the bar, so that the three parts end exactly at its
    // length however the shares were rounded.
    widths[2] = std::max(0.0, length - widths[0] - widths[1]);
    Append(out_p, "<g class=\"thread-bar\" data-thread=\"%u\" data-waiting=\"%s\" data-holding=\"%s\" data-rest=\"%s\">",
           bar.thread, Tenths_text(shares.tenths[0]).c_str(), Tenths_text(shares.tenths[1]).c_str(),
           Tenths_text(shares.tenths[2]).c_str());
    Append(out_p, "<title>%s: %s in parallel regions, %s acquisitions\nwaiting %s (%s)\nholding %s (%s)\nthe rest %s",
           Escaped(thread.name).c_str(), Duration_text(thread.region_ns).c_str(),
           Format_count(thread.acquisitions).c_str(), Tenths_text(shares.tenths[0]).c_str(),
           Duration_text(shares.part[0] * thread.region_ns).c_str(), Tenths_text(shares.tenths[1]).c_str(),
           Duration_text(shares.part[1] * thread.region_ns).c_str(), Tenths_text(shares.tenths[2]).c_str());
    // A negative count means it is not known, and the line is left out rather than shown as zero.
    if (thread.involuntary_switches >= 0)
      Append(out_p, "\n%s involuntary context switches",
             Format_count(static_cast<uint64_t>(thread.involuntary_switches)).c_str());
    if (thread.region_cut) out_p->append("\nthe program ended inside a region");
    out_p->append("</title>");
    Append(out_p, "<text x=\"0\" y=\"%.1f\">%s</text>", y + 14, name.c_str());
    double x = x0;
    const char* css[3] = {"wt", "hd", "rs"};
    for (int part = 0; part < 3; ++part) {
      Append(out_p, "<rect class=\"%s\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.0f\"/>", css[part], x, y,
             widths[part], bar_h);
      x += widths[part];
    }
    // The figure is repeated inside the bar only where the waiting part is wide enough for it; the
    // one at the right edge is always there.
    if (widths[0] > 46)
      Append(out_p, "<text x=\"%.1f\" y=\"%.1f\" style=\"fill:#1b1f24;font-size:12px\">%s</text>", x0 + 4, y + 13,
             Tenths_text(shares.tenths[0]).c_str());
    Append(out_p, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" style=\"font-weight:700;fill:#b3470c\">%s</text>",
           width, y + 14, Tenths_text(shares.tenths[0]).c_str());
    out_p->append("</g>\n");
    y += row_h;
  }
  out_p->append("</svg>\n");
}

double Log_x(double ns, const scales_s* scales_p, double x0, double x1) {
  double low = std::log10(scales_p->wait_low_ns), high = std::log10(scales_p->wait_high_ns);
  // Raised to the low end before the logarithm, which would be minus infinity for a wait of 0. On
  // an axis from 100 to 100000 a wait of 1000 ns lies at (3 - 2) / (5 - 2), a third of the way
  // along. Values past either end are put on the edge.
  double at = std::log10(std::max(ns, scales_p->wait_low_ns));
  return x0 + (x1 - x0) * std::clamp((at - low) / (high - low), 0.0, 1.0);
}

void Put_wait_histogram(std::string* out_p, const view_s* view_p, uint32_t guard, const scales_s* scales_p,
                        double width) {
  const profile_s* profile_p = view_p->profile_p;
  const guard_row_s& row = profile_p->guards[guard];
  const double height = 230, x0 = 52, x1 = width - 26, y0 = 30, y1 = 178;
  // the log axis begins past the column of waits of no time, when there is one
  const double zero_w = scales_p->zero_column ? 26 : 0, log_x0 = x0 + (scales_p->zero_column ? 58 : 0);
  Append(out_p, "<svg class=\"waits\" data-guard=\"%u\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\">",
         guard, width, height, width, height);
  out_p->append("<text x=\"0\" y=\"14\" style=\"font-weight:700\">");
  if (view_p->colour[guard] >= 0)
    Append(out_p, "<tspan class=\"c%d\">&#9632;</tspan> ", view_p->colour[guard]);
  // Allows about 8.5 pixels a character: a chart 585 wide has room for 65.
  Append_text(out_p, Truncated(row.name, static_cast<size_t>((width - 30) / 8.5)));
  out_p->append("</text>");
  Append(out_p, "<rect class=\"plot\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", x0, y0, x1 - x0,
         y1 - y0);
  // shares of the acquisitions, in tenths of the axis
  for (int tick = 0; tick <= scales_p->wait_intervals; ++tick) {
    double share = scales_p->wait_top * tick / scales_p->wait_intervals;
    double y = y1 - (y1 - y0) * tick / scales_p->wait_intervals;
    Append(out_p, "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", x0, y, x1, y);
    // Rounded to a tenth of a percent, which is enough for every tick: the finest scale, 2% in 4
    // intervals, has ticks 0.5% apart.
    Append(out_p, "<text class=\"small\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g%%</text>", x0 - 4, y + 4,
           std::round(share * 1000) / 10);
  }
  if (scales_p->zero_column)
    Append(out_p, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">0<title>no wait: the guard was found free</title></text>",
           x0 + 4 + zero_w / 2, y1 + 18);
  for (double decade = scales_p->wait_low_ns; decade <= scales_p->wait_high_ns * 1.0001; decade *= 10) {
    double x = Log_x(decade, scales_p, log_x0, x1);
    Append(out_p, "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", x, y0, x, y1 + 4);
    // The slight increase keeps a decade that rounding left just under 1000 ns from being labelled
    // "1000 ns" instead of the next unit's 1.
    unit_s unit = Unit_for(decade * 1.0001);
    Append(out_p, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g %s</text>", x, y1 + 18,
           std::round(decade / unit.ns), unit.name);
  }
  // Drawn only where it lies inside the axis. Log_x would otherwise put the line on an edge, where
  // it would claim a value it does not have.
  if (profile_p->clock_floor_ns > scales_p->wait_low_ns && profile_p->clock_floor_ns < scales_p->wait_high_ns) {
    double x = Log_x(profile_p->clock_floor_ns, scales_p, log_x0, x1);
    Append(out_p, "<line class=\"floor\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"><title>the clock's floor, %s: no wait timed reads less</title></line>",
           x, y0, x, y1, Duration_text(profile_p->clock_floor_ns).c_str());
  }
  int colour = view_p->colour[guard];
  for (const bucket_s& bucket : row.waits) {
    if (bucket.count == 0) continue;
    double share = Bucket_share(&row, &bucket);
    if (bucket.low_ns <= 0) {
      // The scale is set by the waits that took time, so this column can be taller than the plot.
      // It is cut at the top then, and its true share is written in it.
      double bar = (y1 - y0) * std::min(share / scales_p->wait_top, 1.0);
      Append(out_p, "<rect class=\"c%d\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"><title>no wait (the guard found free): %s, %s of acquisitions</title></rect>",
             std::max(view_p->colour[guard], 0), x0 + 4, y1 - bar, zero_w, bar, Format_count(bucket.count).c_str(),
             Format_share(share).c_str());
      if (share > scales_p->wait_top)
        Append(out_p, "<text x=\"%.1f\" y=\"%.1f\" style=\"font-weight:700;fill:#fff;font-size:11px\" text-anchor=\"middle\">%s</text>",
               x0 + 4 + zero_w / 2, y0 + 13, Percent_text(share).c_str());
      continue;
    }
    double left = Log_x(bucket.low_ns, scales_p, log_x0, x1);
    // A bucket too narrow to see is widened to 1.5 pixels. One that would then cross the right end
    // is held there, and its left side moves back instead, so it keeps that width inside the plot.
    double right = std::max(left + 1.5, Log_x(bucket.high_ns, scales_p, log_x0, x1));
    right = std::min(right, x1);
    left = std::min(left, right - 1.5);
    double bar = (y1 - y0) * std::min(share / scales_p->wait_top, 1.0);
    Append(out_p, "<rect class=\"c%d\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"><title>waits of %s to %s: %s, %s of acquisitions</title></rect>",
           std::max(colour, 0), left, y1 - bar, right - left, bar, Duration_text(bucket.low_ns).c_str(),
           Duration_text(bucket.high_ns).c_str(), Format_count(bucket.count).c_str(), Format_share(share).c_str());
  }
  Append(out_p, "<line class=\"axis\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", x0, y1, x1, y1);
  const counts_s& counts = row.counts;
  Append(out_p, "<text class=\"small\" x=\"%.1f\" y=\"%.1f\">%s acquisitions, %s found it held; mean wait %s, max %s</text>",
         x0, y1 + 40, Format_count(counts.acquisitions).c_str(),
         Percent_text(counts.acquisitions > 0 ? static_cast<double>(counts.found_held) /
                                                    static_cast<double>(counts.acquisitions)
                                              : 0)
             .c_str(),
         Duration_text(Mean(counts.wait_ns, counts.acquisitions)).c_str(), Duration_text(counts.wait_max_ns).c_str());
  out_p->append("</svg>\n");
}

void Put_slice(std::string* out_p, const view_s* view_p, const thread_row_s* thread_p, const slice_s* slice_p,
               double from, double end, double x0, double x1, double axis_ns, double lane_y, double lane_h) {
  const profile_s* profile_p = view_p->profile_p;
  const guard_row_s* guard_p = slice_p->guard < profile_p->guards.size() ? &profile_p->guards[slice_p->guard] : nullptr;
  // A slice whose guard has no row in the profile takes colour 0 and is called "an unknown guard"
  // in its tooltip.
  int colour = guard_p != nullptr ? std::max(view_p->colour[slice_p->guard], 0) : 0;
  // Puts a time on the axis, holding it between the ends of the drawn span. A slice that began
  // before the span or ends after it is drawn cut at the edge, while its tooltip gives the full
  // times.
  auto x_of = [&](double ns) { return x0 + (x1 - x0) * (std::clamp(ns, from, end) - from) / axis_ns; };
  double began = x_of(slice_p->began_ns), acquired = x_of(slice_p->acquired_ns), released = x_of(slice_p->released_ns);
  out_p->append("<g><title>");
  Append_text(out_p, thread_p->name);
  out_p->append(" \u00b7 ");
  Append_text(out_p, guard_p != nullptr ? guard_p->name : "an unknown guard");
  out_p->append("\n");
  const where_s* where_p = Site_at(profile_p, slice_p->site);
  std::string where = where_p != nullptr ? Where_text(where_p) : "";
  Append_text(out_p, where.empty() ? "an unknown site" : where);
  // Negative for a slice that was already waiting when the window opened; the tooltip then says
  // "before" with the plain amount.
  double into = slice_p->began_ns - from;
  Append(out_p, "\nwaited %s, held %s\nbegan %s %s the window's start</title>",
         Duration_text(slice_p->acquired_ns - slice_p->began_ns).c_str(),
         Duration_text(slice_p->released_ns - slice_p->acquired_ns).c_str(), Duration_text(std::fabs(into)).c_str(),
         into < 0 ? "before" : "after");
  // a slice too short to see still shows, as a sliver that stays inside the axis
  auto put = [&](const char* kind, double left, double right, double y, double h) {
    double w = std::max(right - left, 0.6);
    left = std::min(left, x1 - w);
    Append(out_p, "<rect class=\"%s c%d\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>", kind, colour,
           left, y, w, h);
  };
  if (slice_p->acquired_ns > slice_p->began_ns && acquired > began - 1)
    put("w", began, acquired, lane_y + lane_h * 0.36, lane_h * 0.28);
  // Holding is drawn only when some of it falls in the span. Without the test, a slice that got
  // its guard after the end of the span would leave a sliver at the right edge.
  if (slice_p->released_ns > std::max(slice_p->acquired_ns, from) && slice_p->acquired_ns < end)
    put("h", acquired, released, lane_y, lane_h);
  out_p->append("</g>");
}

void Put_timeline(std::string* out_p, const view_s* view_p, const scales_s* scales_p, double width) {
  const profile_s* profile_p = view_p->profile_p;
  const window_s& window = profile_p->window;
  if (!window.present) {
    out_p->append("<p class=\"note\">This run kept no trace window.</p>\n");
    return;
  }
  if (view_p->lanes.empty()) {
    // a CSV profile keeps the window's bounds, never its acquisitions
    out_p->append("<p class=\"note\">No acquisition of the trace window is at hand: the run took no guard in "
                  "it, or this is a saved CSV profile, which keeps none (the page of a run draws them).</p>\n");
    return;
  }
  const double label_w = width < 800 ? 110 : 150, gap = 5, top = 6;
  // More lanes get less height each, so the chart still fits a screen: 10 lanes of 18 with a gap
  // of 5 make a plot 230 high.
  const double lane_h = view_p->lanes.size() > 16 ? 12 : view_p->lanes.size() > 8 ? 18 : 26;
  double x0 = label_w, x1 = width - 14;
  // The common span of all runs, so that a pixel means the same time in each timeline. A run's own
  // window serves only when no span was set.
  double axis_ns = scales_p->span_ns > 0 ? scales_p->span_ns : window.to_ns - window.from_ns;
  double from = window.from_ns, end = window.from_ns + view_p->span_ns;
  double plot_h = view_p->lanes.size() * (lane_h + gap);
  double height = top + plot_h + 44;
  Append(out_p,
         "<svg class=\"timeline\" data-x0=\"%.2f\" data-x1=\"%.2f\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\">",
         x0, x1, width, height, width, height);
  Append(out_p, "<rect class=\"plot\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", x0, top, x1 - x0,
         plot_h);
  char caption[160];
  std::snprintf(caption, sizeof caption, "time from the window's start, %s into the run",
                Duration_text(window.from_ns).c_str());
  Put_time_axis(out_p, x0, x1, top + plot_h, top, axis_ns, caption);
  double y = top + gap / 2;
  for (uint32_t lane_index : view_p->lanes) {
    const lane_s& lane = window.lanes[lane_index];
    const thread_row_s* thread_p = lane.thread < profile_p->threads.size() ? &profile_p->threads[lane.thread] : nullptr;
    // A lane may name a thread that the profile has no row for. It gets this empty row, whose
    // missing name prints as "thread ?".
    static const thread_row_s unknown{};
    if (thread_p == nullptr) thread_p = &unknown;
    out_p->append("<g class=\"lane\">");
    Append(out_p, "<text x=\"0\" y=\"%.1f\"%s>", y + lane_h - 2, lane_h < 16 ? " class=\"small\"" : "");
    Append_text(out_p, thread_p->name.empty() ? "thread ?" : Truncated(thread_p->name, width < 800 ? 13 : 19));
    out_p->append("</text>");
    for (const slice_s& slice : lane.slices)
      if (Drawn(view_p, &slice))
        Put_slice(out_p, view_p, thread_p, &slice, from, end, x0, x1, axis_ns, y, lane_h);
    out_p->append("</g>\n");
    y += lane_h + gap;
  }
  out_p->append("</svg>\n");
  // what the drawing leaves out, said
  std::vector<std::string> notes;
  // These notes go out as markup, so the one piece of outside text, what ends the window, is
  // escaped as it is added.
  notes.push_back("The window: " + Duration_text(window.to_ns - window.from_ns) + " of " +
                  Format_count(Threads_shown(profile_p)) + " threads" +
                  (window.ended_by.empty() ? std::string() : "; what ends it: " + Escaped(window.ended_by)) + ".");
  // The counts are those of Count_drawn for the final span, so they agree with the bars above
  // them.
  if (view_p->later_slices > 0)
    notes.push_back("Drawn: its first " + Duration_text(view_p->span_ns) + ", " + Format_count(view_p->drawn_slices) +
                    " acquisitions; the " + Format_count(view_p->later_slices) + " after that are left out.");
  if (view_p->lanes.size() < window.lanes.size())
    notes.push_back(Format_count(view_p->lanes.size()) + " of " + Format_count(window.lanes.size()) +
                    " threads drawn, those that waited most in the window; the others' " +
                    Format_count(view_p->other_lane_slices) + " acquisitions are left out.");
  if (view_p->cut > 0)
    notes.push_back("Threads could not keep " + Format_count(view_p->cut) + " acquisitions of the window.");
  out_p->append("<p class=\"note timeline-note\">");
  for (size_t at = 0; at < notes.size(); ++at) {
    if (at > 0) out_p->append(" ");
    out_p->append(notes[at]);
  }
  out_p->append("</p>\n");
}

void Put_timeline_key(std::string* out_p, const std::vector<view_s>& views) {
  // Keyed by colour, which gives each guard one entry over all lanes and runs and sorts the key by
  // colour number, so the heaviest guards come first. Guards that share a name share a colour, so
  // keeping the first name is enough.
  std::map<int, std::string> drawn;  // colour -> name
  for (const view_s& view : views) {
    const window_s& window = view.profile_p->window;
    for (uint32_t lane : view.lanes)
      for (const slice_s& slice : window.lanes[lane].slices)
        if (slice.guard < view.profile_p->guards.size() && Drawn(&view, &slice) && view.colour[slice.guard] >= 0)
          drawn.emplace(view.colour[slice.guard], view.profile_p->guards[slice.guard].name);
  }
  if (drawn.empty()) return;
  out_p->append("<p class=\"chips\"><span class=\"chip\">a thick bar: holding the guard; a thin one: waiting for it"
                "</span>");
  size_t named = 0;
  for (const auto& [colour, name] : drawn) {
    if (++named > HTML_GUARD_ROWS + HTML_FOLDED_NAMES) {
      // `named` already counts the entry that is not written, hence the 1 added back: with 5
      // guards and a limit of 3 it is 4 here, and 5 - 4 + 1 = 2 are left.
      Append(out_p, "and %s more guards", Format_count(drawn.size() - named + 1).c_str());
      break;
    }
    out_p->append("<span class=\"chip\">");
    Put_swatch(out_p, colour);
    Append_text(out_p, name);
    out_p->append("</span> ");
  }
  out_p->append("</p>\n");
}

// One section, with a panel per run side by side.
template <class Put_panel>
void Put_section(std::string* out_p, const char* id, const char* title, const char* intro,
                 const std::vector<view_s>& views, bool long_section, bool stacked, Put_panel put_panel) {
  // The title, the intro and the id go in as markup. A long section may be split between printed
  // pages, the others are kept whole.
  Append(out_p, "<section id=\"%s\"%s>\n<h2>%s</h2>\n", id, long_section ? " class=\"long\"" : "", title);
  if (*intro != 0) Append(out_p, "<p class=\"note\">%s</p>\n", intro);
  if (views.size() == 1) {
    // A single run has no label and no heading and gets the full width. There is no test for
    // measurements on this path: Write_html calls for these sections only when some run has
    // guards, and here that is this run.
    put_panel(&views[0], 1200.0);
  } else {
    // Up to three runs stand side by side, more go in rows of two, and a stacked section gives
    // each run the whole width. With gaps of 26 pixels, two columns are 587 wide and three 382.
    size_t columns = stacked ? 1 : views.size() <= 3 ? views.size() : 2;
    double width = (1200.0 - 26.0 * static_cast<double>(columns - 1)) / static_cast<double>(columns);
    Append(out_p, "<div class=\"runs\" style=\"grid-template-columns:repeat(%zu,1fr)\">\n", columns);
    for (const view_s& view : views) {
      out_p->append("<div class=\"panel\">");
      out_p->append(Run_heading(&view));
      if (!Measured(view.profile_p))
        out_p->append("<p class=\"note\">Nothing measured.</p>");
      else
        put_panel(&view, std::floor(width));
      out_p->append("</div>\n");
    }
    out_p->append("</div>\n");
  }
  out_p->append("</section>\n");
}

void Put_about(std::string* out_p, const std::vector<view_s>& views) {
  Append(out_p, "<section id=\"about\">\n<h2>About %s</h2>\n", views.size() > 1 ? "these runs" : "this run");
  for (const view_s& view : views) {
    const profile_s* profile_p = view.profile_p;
    if (views.size() > 1) out_p->append(Run_heading(&view));
    out_p->append("<dl class=\"about\">");
    // Takes markup, so the command is escaped by the call that passes it.
    auto item = [&](const char* what, const std::string& text) {
      Append(out_p, "<dt>%s</dt><dd>%s</dd>", what, text.c_str());
    };
    item("command", Escaped(Command_of(profile_p, false)));
    item("ended", Ending_text(&profile_p->run) + " after " + Duration_text(profile_p->run.seconds * 1e9));
    if (Measured(profile_p)) {
      item("runtime", Front_text(profile_p->front));
      std::string clock = profile_p->clock == CLOCK_NANOSECONDS ? "CLOCK_MONOTONIC" : "the cycle counter";
      if (profile_p->clock_floor_ns > 0)
        clock += "; its floor, " + Duration_text(profile_p->clock_floor_ns) +
                 " between back-to-back readings, is in every hold and every wait timed (a lock "
                 "taken at its first try has none)";
      item("clock", clock);
      std::string machine = profile_p->cpus > 0 ? Format_count(profile_p->cpus) + " processors for the program"
                                                : std::string("processors not known");
      machine += ", a team of up to " + Format_count(profile_p->team) + " threads";
      const double* load = profile_p->run.load_average;
      // A first value below zero means that the load was not read, and the clause is left out.
      if (load[0] >= 0) {
        char text[96];
        std::snprintf(text, sizeof text, "; load average %.2f %.2f %.2f at the start", load[0], load[1], load[2]);
        machine += text;
      }
      item("machine", machine);
      item("profile", Format_count(profile_p->profile_bytes) + " bytes");
    }
    out_p->append("</dl>\n");
  }
  out_p->append("<p class=\"note\">Shares are of each thread's time in parallel regions. A wait runs from the "
                "call for a guard to having it; a hold from there to the call that gives it back.</p>\n");
  out_p->append("</section>\n");
}

}  // namespace

// Builds the whole page in memory before it writes anything, because the key of the timeline is
// inserted behind text already made. The order of the steps up to the scales matters: views,
// common span, colours, scales. False means that there were no runs or that the write failed.
bool Write_html(FILE* out_p, const std::vector<const profile_s*>& runs) {
  if (runs.empty()) return false;
  bool compare = runs.size() > 1;
  size_t windows = 0;
  for (const profile_s* profile_p : runs) windows += profile_p->window.present ? 1 : 0;
  // The slices allowed on a page are shared among the runs that have a window, so a comparison is
  // no larger than the page of one run. The maximum avoids dividing by zero when none has one.
  size_t slice_budget = HTML_SLICES / std::max<size_t>(windows, 1);
  size_t heavy = compare ? 2 : HTML_HEAVY_GUARDS;
  std::vector<view_s> views;
  for (size_t run = 0; run < runs.size(); ++run)
    views.push_back(View_of(runs[run], compare ? Run_label(run) : "", slice_budget, heavy));
  // one time axis for every timeline: the shortest span any run draws, so that each is drawn at one zoom
  double span_ns = 0;
  // Runs that draw nothing have a span of 0 and are passed over, or they would shrink every
  // timeline to nothing.
  for (const view_s& view : views)
    if (view.span_ns > 0 && (span_ns == 0 || view.span_ns < span_ns)) span_ns = view.span_ns;
  for (view_s& view : views) {
    if (!(view.span_ns > span_ns)) continue;
    view.span_ns = span_ns;
    // The counts were made for the run's own longer span. Without this the notes would report
    // slices as drawn that the shorter span leaves out.
    Count_drawn(&view);
  }
  size_t colours = 0;
  Give_colours(&views, &colours);
  scales_s scales = Scales_of(views);
  // Scales_of does not set this one, so it has to be filled in before any timeline is drawn.
  scales.span_ns = span_ns;

  std::string page;
  page.reserve(1 << 16);
  // The policy permits inline styles and nothing else. A script, a picture or a font from outside
  // that is added to the page will not load unless the policy is changed too.
  page.append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
              "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
              "<meta name=\"viewport\" content=\"width=1280\">\n<title>postprof: ");
  for (size_t run = 0; run < runs.size(); ++run) {
    if (run > 0) page.append(" vs ");
    Append_text(&page, Command_of(runs[run], true));
  }
  page.append("</title>\n<style>\n");
  // Appended as plain text, not through Append, whose format would take the percent signs of the
  // style sheet for conversions.
  page.append(STYLE);
  Put_colours(&page, colours);
  page.append("</style></head>\n<body>\n");
  if (compare)
    Put_compare_header(&page, views);
  else
    Put_run_header(&page, &views[0]);

  bool any = false;
  // Without a guard in any measured run the four chart sections would be empty, so the page goes
  // from its header straight to the closing section.
  for (const view_s& view : views) any = any || (Measured(view.profile_p) && !view.profile_p->guards.empty());
  if (any) {
    Put_section(&page, "guards", "The guards, heaviest waiting first",
                "Each guard, then the code that takes it (function, file:line).", views, true, true,
                [&](const view_s* view_p, double) { Put_guard_table(&page, view_p); });
    Put_section(&page, "threads", "Each thread's time",
                compare ? "Bars on one time axis: their lengths compare across runs." : "", views, false, false,
                [&](const view_s* view_p, double width) { Put_thread_bars(&page, view_p, &scales, width); });
    Put_section(&page, "waits", "How long a wait lasts",
                scales.zero_column
                    ? "Share of each heavy guard's acquisitions by how long they waited, on a log scale of time, "
                      "and apart (0) those that found it free and waited not at all; the dashed line is the "
                      "clock's floor."
                    : "Share of each heavy guard's acquisitions by how long they waited, on a log scale of time; "
                      "the dashed line is the clock's floor.",
                views, false, false, [&](const view_s* view_p, double width) {
                  if (view_p->heavy.empty()) {
                    page.append("<p class=\"note\">No guard was waited for.</p>\n");
                    return;
                  }
                  // On the page of one run the charts stand in pairs, each (1200 - 30) / 2 = 585
                  // wide. A comparison already has its runs side by side, so the charts of each
                  // are put one under the other.
                  bool pairs = !compare && view_p->heavy.size() > 1;
                  double each = pairs ? (width - 30) / 2 : width;
                  page.append(pairs ? "<div class=\"runs\" style=\"grid-template-columns:1fr 1fr;gap:30px\">" : "<div>");
                  for (uint32_t guard : view_p->heavy) Put_wait_histogram(&page, view_p, guard, &scales, each);
                  page.append("</div>\n");
                });
    Put_section(&page, "timeline", "The timeline",
                "One window of time, the same for every thread; each guard in its colour. Point at a bar for its "
                "numbers.",
                views, false, true, [&](const view_s* view_p, double width) { Put_timeline(&page, view_p, &scales, width); });
    // the key after the panels, once for all runs
    size_t at = page.rfind("</section>\n");
    std::string key;
    Put_timeline_key(&key, views);
    // The last closing tag so far is that of the timeline section, since it was written just now.
    // That is why the key goes in here, before Put_about adds a section of its own.
    page.insert(at, key);
  }
  Put_about(&page, views);
  page.append("</body></html>\n");
  // A full disk may show only when the buffer is flushed, so the result counts as good only if the
  // write was complete, the flush worked and the stream has no earlier error. The stream stays
  // open for the caller.
  return std::fwrite(page.data(), 1, page.size(), out_p) == page.size() && std::fflush(out_p) == 0 &&
         !std::ferror(out_p);
}

}  // namespace postprof
