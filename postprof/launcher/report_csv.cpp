/*
 * Flattens a profile into CSV rows that share one set of columns. Write_csv_report prints the mark
 * and heading rows, then hands each part of the profile to a printer of its own. Those printers
 * fill a csv_line_s with fields keyed by column name, and Print_line puts each field in its place
 * and leaves the other cells empty. A missing figure is thus an empty cell, not a zero. A profile
 * with nothing measured stops early, with its losses and memory still told.
 */
#include "report_csv.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report_text.hpp"

namespace postprof {

namespace {

// One row: its record kind, its name, then fields by column name.
struct csv_line_s {
  // Written as it stands, without Csv_field, so it must hold no comma, quote or line break.
  const char* record;
  std::string name;
  // Pairs of a column's name and its text, not yet quoted; their order does not matter, as
  // Print_line sorts them into place.
  std::vector<std::pair<const char*, std::string>> fields;
};

// A column's place among CSV_COLUMNS, found once for each name.
size_t Column_at(const char* name) {
  // Built on the first call and kept. The keys are string views, so names match by their text; a
  // map keyed by the bare pointers would compare addresses.
  static const std::unordered_map<std::string_view, size_t> places = [] {
    std::unordered_map<std::string_view, size_t> made;
    for (size_t at = 0; at < std::size(CSV_COLUMNS); ++at) made[CSV_COLUMNS[at]] = at;
    return made;
  }();
  // A name that is not in CSV_COLUMNS makes at() throw std::out_of_range, so a new field needs its
  // column added there first.
  return places.at(name);
}

// Starts from one empty cell a column, so each row gets the same number of commas whatever fields
// it has. If a name comes twice, the later field wins.
void Print_line(FILE* out_p, const csv_line_s* line_p) {
  std::string cells[std::size(CSV_COLUMNS)];
  for (const auto& field : line_p->fields) cells[Column_at(field.first)] = Csv_field(field.second);
  std::string text = std::string(line_p->record) + "," + Csv_field(line_p->name);
  for (const std::string& cell : cells) {
    text += ',';
    text += cell;
  }
  text += '\n';
  std::fputs(text.c_str(), out_p);
}

// Whole nanoseconds, so 1234.6 becomes "1235". NaN is the callers' way of saying that there is no
// figure, and it leaves the cell empty.
std::string Ns(double ns) {
  if (std::isnan(ns)) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%.0f", ns);
  return text;
}

// A plain fraction with four decimals, not a percentage: a quarter is "0.2500" here and "25.0%" in
// the text report.
std::string Share(double fraction) {
  char text[16];
  std::snprintf(text, sizeof text, "%.4f", fraction);
  return text;
}

// Up to nine significant digits without trailing zeros, so 2.5 stays "2.5", while a large value
// may come out with an exponent.
std::string Value(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

void Print_count(FILE* out_p, const char* record, const std::string& name, int64_t count,
                 const std::string& where = "") {
  csv_line_s line{record, name, {{"count", std::to_string(count)}}};
  if (!where.empty()) line.fields.push_back({"where", where});
  Print_line(out_p, &line);
}

void Print_value(FILE* out_p, const char* record, const std::string& name, double value) {
  csv_line_s line{record, name, {{"value", Value(value)}}};
  Print_line(out_p, &line);
}

// Serves guards, their sites and the total alike. Totals are printed even at zero, but means and
// maxima are NaN without acquisitions, which avoids dividing by zero and leaves those cells empty.
// With 4 acquisitions and 1000 ns of waiting, the mean is 250.
csv_line_s Counts_line(const char* record, const std::string& name, const std::string& where,
                       const counts_s* counts_p, const std::vector<bucket_s>* waits_p) {
  bool any = counts_p->acquisitions > 0;
  double count = static_cast<double>(counts_p->acquisitions);
  double none = std::nan("");
  csv_line_s line{record,
                  name,
                  {{"where", where},
                   {"acquisitions", std::to_string(counts_p->acquisitions)},
                   {"found_held", std::to_string(counts_p->found_held)},
                   {"failed_tests", std::to_string(counts_p->failed_tests)},
                   {"reentries", std::to_string(counts_p->reentries)},
                   {"wait_total_ns", Ns(counts_p->wait_ns)},
                   {"wait_mean_ns", Ns(any ? counts_p->wait_ns / count : none)},
                   {"wait_max_ns", Ns(any ? counts_p->wait_max_ns : none)},
                   {"hold_total_ns", Ns(counts_p->hold_ns)},
                   {"hold_mean_ns", Ns(any ? counts_p->hold_ns / count : none)},
                   {"hold_max_ns", Ns(any ? counts_p->hold_max_ns : none)}}};
  // Quantiles need the buckets. A caller without any passes null, as for sites, and the two cells
  // stay empty.
  if (waits_p != nullptr && !waits_p->empty() && any) {
    line.fields.push_back({"wait_median_ns", Ns(Quantile_ns(*waits_p, counts_p->wait_max_ns, 0.5))});
    line.fields.push_back({"wait_p99_ns", Ns(Quantile_ns(*waits_p, counts_p->wait_max_ns, 0.99))});
  }
  return line;
}

// One row a bucket, tied to its guard by the name alone; a guard without buckets adds no row.
void Print_buckets(FILE* out_p, const std::string& name, const std::vector<bucket_s>& waits) {
  for (const bucket_s& bucket : waits) {
    csv_line_s line{"bucket",
                    name,
                    {{"low_ns", Ns(bucket.low_ns)},
                     {"high_ns", Ns(bucket.high_ns)},
                     {"count", std::to_string(bucket.count)}}};
    Print_line(out_p, &line);
  }
}

// An index past the known sites gives an empty cell, where the text report puts words instead.
std::string Site_text(const profile_s* profile_p, uint32_t site) {
  return site < profile_p->sites.size() ? Where_text(&profile_p->sites[site]) : "";
}

// Used for single threads and for their total. The count column holds the releases here, not the
// acquisitions, which have a column of their own.
void Print_thread(FILE* out_p, const char* record, const thread_row_s* thread_p) {
  csv_line_s line{record,
                  thread_p->name,
                  {{"count", std::to_string(thread_p->releases)},
                   {"acquisitions", std::to_string(thread_p->acquisitions)},
                   {"reentries", std::to_string(thread_p->reentries)},
                   {"wait_total_ns", Ns(thread_p->wait_ns)},
                   {"hold_total_ns", Ns(thread_p->hold_ns)}}};
  // Shares need a region time to divide by; without one these cells stay empty instead of claiming
  // a share of zero.
  if (thread_p->region_ns > 0) {
    shares_s shares = Shares_of(thread_p->region_ns, thread_p->wait_ns, thread_p->hold_ns);
    line.fields.push_back({"region_ns", Ns(thread_p->region_ns)});
    line.fields.push_back({"after_ns", Ns(thread_p->after_ns)});
    line.fields.push_back({"waiting_share", Share(shares.waiting)});
    line.fields.push_back({"holding_share", Share(shares.holding)});
    line.fields.push_back({"rest_share", Share(shares.rest)});
  }
  // A negative count stands for no figure and leaves the cell empty, while 0 is a real count and
  // is printed.
  if (thread_p->involuntary_switches >= 0)
    line.fields.push_back({"involuntary_switches", std::to_string(thread_p->involuntary_switches)});
  if (thread_p->voluntary_switches >= 0)
    line.fields.push_back({"voluntary_switches", std::to_string(thread_p->voluntary_switches)});
  Print_line(out_p, &line);
}

void Print_machine(FILE* out_p, const profile_s* profile_p) {
  Print_count(out_p, "machine", "processors", profile_p->cpus);
  const char* const loads[] = {"load average 1 min", "load average 5 min",
                               "load average 15 min"};
  // Each average is tested by itself, so one that is negative is left out without dropping the
  // others.
  for (int at = 0; at < 3; ++at)
    if (profile_p->run.load_average[at] >= 0)
      Print_value(out_p, "machine", loads[at], profile_p->run.load_average[at]);
  Print_count(out_p, "machine", "team", profile_p->team);
  const char* runtime = profile_p->front == FRONT_LIBGOMP ? "libgomp"
                        : profile_p->front == FRONT_OMPT  ? "libomp"
                                                          : "none";
  csv_line_s line{"machine", "runtime", {{"where", runtime}}};
  Print_line(out_p, &line);
}

// The columns are reused: low_ns holds the floor's time and count its ticks, and in the second row
// value holds the nanoseconds in a tick.
void Print_clock(FILE* out_p, const profile_s* profile_p) {
  csv_line_s floor{"clock",
                   "floor of back-to-back readings",
                   {{"low_ns", Ns(profile_p->clock_floor_ns)},
                    {"count", std::to_string(profile_p->clock_floor_ticks)}}};
  Print_line(out_p, &floor);
  csv_line_s source{
      "clock",
      "nanoseconds per tick",
      {{"where", profile_p->clock == CLOCK_CYCLES ? "cycle counter" : "CLOCK_MONOTONIC"},
       {"value", Value(profile_p->run.ns_per_tick)}}};
  Print_line(out_p, &source);
}

void Print_guards(FILE* out_p, const profile_s* profile_p) {
  // Each guard's row is followed by its sites and then its buckets, all under the guard's name,
  // which is what links them for a reader.
  for (const guard_row_s& guard : profile_p->guards) {
    // In a guard's row the where column tells where it was made; in a site's row it tells where
    // the guard was taken.
    std::string made = guard.init_site != NO_INDEX ? Site_text(profile_p, guard.init_site) : "";
    csv_line_s line = Counts_line("guard", guard.name, made, &guard.counts, &guard.waits);
    Print_line(out_p, &line);
    for (const site_use_s& use : guard.sites) {
      csv_line_s site = Counts_line("site", guard.name, Site_text(profile_p, use.site),
                                    &use.counts, nullptr);
      Print_line(out_p, &site);
    }
    Print_buckets(out_p, guard.name, guard.waits);
  }
  // Taken from the profile's own totals and merged buckets, not added up from the rows above.
  csv_line_s total = Counts_line("total", "all guards", "", &profile_p->totals, &profile_p->waits);
  Print_line(out_p, &total);
  Print_buckets(out_p, "all guards", profile_p->waits);
}

void Print_threads(FILE* out_p, const profile_s* profile_p) {
  // A thread with neither region time nor acquisitions gets no row, though the total is worked out
  // from the whole profile.
  for (const thread_row_s& thread : profile_p->threads)
    if (thread.region_ns > 0 || thread.acquisitions > 0) Print_thread(out_p, "thread", &thread);
  thread_row_s all = Thread_totals(profile_p);
  Print_thread(out_p, "total", &all);
  Print_count(out_p, "releases", "all threads", static_cast<int64_t>(all.releases));
}

void Print_exchange(FILE* out_p, const exchange_s* exchange_p) {
  // The reason is written only when the counts are not shown. Expected sends and a mismatch are
  // tested apart from that, so they can follow either case.
  if (exchange_p->shown) {
    Print_count(out_p, "exchange", "sends", exchange_p->sends, exchange_p->send_where);
    Print_count(out_p, "exchange", "guarded removals", exchange_p->guarded,
                exchange_p->removal_where);
    Print_count(out_p, "exchange", "unguarded removals", exchange_p->unguarded);
  } else if (!exchange_p->reason.empty()) {
    csv_line_s line{"exchange", "left out", {{"where", exchange_p->reason}}};
    Print_line(out_p, &line);
  }
  // Negative means that no number is expected; an expected 0 is still written.
  if (exchange_p->expected_sends >= 0)
    Print_count(out_p, "exchange", "expected sends", exchange_p->expected_sends);
  if (!exchange_p->mismatch.empty()) {
    csv_line_s line{"exchange", "mismatch", {{"where", exchange_p->mismatch}}};
    Print_line(out_p, &line);
  }
}

void Print_window(FILE* out_p, const window_s* window_p) {
  // With no events per thread there are no trace rows at all. Past this point the window's row is
  // written even when the window is absent, then with only what ended it.
  if (window_p->events_per_thread == 0) return;
  uint64_t slices = 0;
  uint64_t cut = 0;
  int64_t threads = 0;  // as the text counts them: those with an acquisition in the window
  for (const lane_s& lane : window_p->lanes) {
    slices += lane.slices.size();
    cut += lane.cut;
    threads += lane.slices.empty() ? 0 : 1;
  }
  csv_line_s line{"trace", "window", {{"where", window_p->ended_by}}};
  if (window_p->present) {
    line.fields.push_back({"count", std::to_string(slices)});
    // The candidate is written with its sign, which the text report reads to tell a window chosen
    // around its middle from one asked for.
    line.fields.push_back({"value", std::to_string(window_p->candidate)});
    line.fields.push_back({"low_ns", Ns(window_p->from_ns)});
    line.fields.push_back({"high_ns", Ns(window_p->to_ns)});
  }
  Print_line(out_p, &line);
  Print_count(out_p, "trace", "threads", threads);
  Print_count(out_p, "trace", "acquisitions cut", static_cast<int64_t>(cut));
  Print_count(out_p, "trace", "events per thread", window_p->events_per_thread);
  Print_count(out_p, "trace", "total bound", static_cast<int64_t>(window_p->events_total));
}

void Print_lost(FILE* out_p, const lost_s* lost_p) {
  // Pairs each count with its row name. Every row is written even at zero, so a reader finds the
  // same set in each report. The first count is the raw one, from which the text report takes the
  // capped and deep acquisitions.
  struct {
    const char* name;
    uint64_t count;
  } const lost[] = {
      {"acquisitions not measured", lost_p->acquisitions},
      {"threads not measured", lost_p->threads},
      {"guards not measured", lost_p->guards},
      {"releases of guards not acquired", lost_p->unmatched_releases},
      {"acquisitions unfinished", lost_p->unfinished},
      {"locks beyond the guard cap", lost_p->capped_locks},
      {"acquisitions of guards beyond the cap", lost_p->capped_acquisitions},
      {"acquisitions beyond the guards held at once", lost_p->deep_acquisitions},
      {"trace events not kept", lost_p->events},
  };
  for (const auto& row : lost)
    Print_count(out_p, "lost", row.name, static_cast<int64_t>(row.count));
  if (!lost_p->growth.empty()) {
    csv_line_s line{"lost", "profile stopped growing", {{"where", lost_p->growth}}};
    Print_line(out_p, &line);
  }
}

}  // namespace

std::string Csv_field(const std::string& text) {
  // Most text passes through unchanged. Otherwise the whole field is wrapped in quotes and each
  // quote inside is doubled: say "hi" becomes "say ""hi""".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void Write_csv_report(FILE* out_p, const profile_s* profile_p) {
  // The mark and version come first, before the headings, so a reader can tell the format before
  // it parses any record.
  std::fprintf(out_p, "%s,%d\nrecord,name", CSV_MARK, CSV_VERSION);
  for (const char* column : CSV_COLUMNS) std::fprintf(out_p, ",%s", column);
  std::fputc('\n', out_p);
  const run_s* run_p = &profile_p->run;
  // The run's row borrows two general columns: count for the exit status and value for the seconds
  // it took.
  csv_line_s run{"run",
                 Command_text(run_p),
                 {{"count", std::to_string(Exit_status(run_p))}, {"value", Value(run_p->seconds)}}};
  Print_line(out_p, &run);
  if (run_p->signal != 0) Print_count(out_p, "signal", strsignal(run_p->signal), run_p->signal);
  Print_machine(out_p, profile_p);
  // Without measurements the clock, guard, thread, exchange and trace rows are skipped, but what
  // was lost and the memory used are still written.
  if (!profile_p->nothing.empty()) {
    csv_line_s line{"nothing", profile_p->nothing, {}};
    Print_line(out_p, &line);
    Print_lost(out_p, &profile_p->lost);
    Print_count(out_p, "memory", "profile bytes", static_cast<int64_t>(profile_p->profile_bytes));
    return;
  }
  Print_clock(out_p, profile_p);
  Print_guards(out_p, profile_p);
  Print_threads(out_p, profile_p);
  Print_exchange(out_p, &profile_p->exchange);
  Print_window(out_p, &profile_p->window);
  Print_lost(out_p, &profile_p->lost);
  for (const std::string& warning : profile_p->warnings) {
    csv_line_s line{"warning", warning, {}};
    Print_line(out_p, &line);
  }
  Print_count(out_p, "memory", "profile bytes", static_cast<int64_t>(profile_p->profile_bytes));
}

}  // namespace postprof
