/*
 * Prints a profile as text for a terminal: a heading, a table of guards, a table of threads, then
 * lines on the time split, the exchange, the trace and the losses. Both tables go through
 * Print_table, which takes rows of doubles and formats them by column, with NaN for a missing
 * figure. Write_text_report first settles in a shown_s which optional columns appear, and the
 * functions that build headings and rows all read it, so the two stay in step. Tables longer than
 * SCREENFUL are folded into summary rows. The formatting helpers at the end are shared with other
 * reports.
 */
#include "report_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace postprof {

namespace {

// How a column prints its doubles. Counts are held as doubles too, so that NaN can mark a missing
// cell in any column.
enum format_e { FORMAT_COUNT, FORMAT_TIME, FORMAT_SHARE };

struct column_s {
  const char* heading;
  format_e format;
};

struct row_s {
  std::string name;
  std::vector<double> values;  // NaN: "-"; none at all: a row of its name alone
};

std::string Format(double value, format_e format) {
  // Tested before the switch because Format_count rounds with llround, whose result for NaN is
  // unspecified.
  if (std::isnan(value)) return "-";
  switch (format) {
    case FORMAT_COUNT:
      return Format_count(value);
    case FORMAT_TIME:
      return Format_time(value);
    case FORMAT_SHARE:
      return Format_share(value);
  }
  return "";
}

// Formats all cells before printing any, since a column's width depends on its longest cell.
// Values match columns by position; a row with fewer values ends early, and values beyond the last
// column are dropped.
void Print_table(FILE* out_p, const char* heading, const std::vector<column_s>& columns,
                 const std::vector<row_s>& rows) {
  std::vector<std::vector<std::string>> cells;
  // One entry more than there are columns: index 0 is the name, so the column at index c has its
  // width at c + 1.
  std::vector<size_t> widths(columns.size() + 1, 0);
  widths[0] = std::strlen(heading);
  for (size_t column = 0; column < columns.size(); ++column)
    widths[column + 1] = std::strlen(columns[column].heading);
  for (const row_s& row : rows) {
    std::vector<std::string> line = {row.name};
    for (size_t column = 0; column < row.values.size() && column < columns.size(); ++column)
      line.push_back(Format(row.values[column], columns[column].format));
    // a row of its name alone does not widen the first column
    if (!row.values.empty()) widths[0] = std::max(widths[0], line[0].size());
    for (size_t at = 1; at < line.size(); ++at) widths[at] = std::max(widths[at], line[at].size());
    cells.push_back(line);
  }
  std::fprintf(out_p, "%-*s", static_cast<int>(widths[0]), heading);
  for (size_t column = 0; column < columns.size(); ++column)
    std::fprintf(out_p, "  %*s", static_cast<int>(widths[column + 1]), columns[column].heading);
  std::fputc('\n', out_p);
  for (const std::vector<std::string>& line : cells) {
    // Only the name was pushed, so it is printed without padding and may run on under the number
    // columns.
    if (line.size() == 1) {
      std::fprintf(out_p, "%s\n", line[0].c_str());
      continue;
    }
    // Names are set to the left and figures to the right, with two blanks between, the same as in
    // the heading line above.
    std::fprintf(out_p, "%-*s", static_cast<int>(widths[0]), line[0].c_str());
    for (size_t at = 1; at < line.size(); ++at)
      std::fprintf(out_p, "  %*s", static_cast<int>(widths[at]), line[at].c_str());
    std::fputc('\n', out_p);
  }
}

// Which of the optional counts any guard has.
struct shown_s {
  // Each flag holds for the whole table. A column set for one row but not for another would shift
  // the later values under the wrong headings.
  bool failed_tests = false;
  bool reentries = false;
  bool after = false;
  bool switches = false;
  bool made_once = false;  // every lock made at one site, said once
};

std::vector<column_s> Guard_columns(const shown_s* shown_p) {
  // The order here must be that of the values in Counts_row, as nothing but position ties a value
  // to its heading.
  std::vector<column_s> columns = {
      {"acquisitions", FORMAT_COUNT}, {"found held", FORMAT_COUNT}, {"waiting", FORMAT_TIME},
      {"mean", FORMAT_TIME},          {"median", FORMAT_TIME},      {"p99", FORMAT_TIME},
      {"max", FORMAT_TIME},           {"holding", FORMAT_TIME},     {"mean", FORMAT_TIME},
      {"max", FORMAT_TIME},
  };
  // Optional columns go last, failed tests before reentries, and Counts_row adds its values under
  // the same flags in the same order.
  if (shown_p->failed_tests) columns.push_back({"failed tests", FORMAT_COUNT});
  if (shown_p->reentries) columns.push_back({"reentries", FORMAT_COUNT});
  return columns;
}

// Counts and, where there are buckets, the quantiles of their waits.
row_s Counts_row(const std::string& name, const counts_s* counts_p,
                 const std::vector<bucket_s>* waits_p, const shown_s* shown_p) {
  double none = std::nan("");
  double count = static_cast<double>(counts_p->acquisitions);
  // Without acquisitions the means, quantiles and maxima become NaN and print as "-", while counts
  // and total times still print as zero. This also keeps the means from dividing by zero.
  bool any = counts_p->acquisitions > 0;
  bool bucketed = waits_p != nullptr && !waits_p->empty();
  // Gives NaN unless there are both acquisitions and buckets, so rows for sites, which pass null,
  // show "-" for the median and p99.
  auto quantile = [&](double fraction) {
    return any && bucketed ? Quantile_ns(*waits_p, counts_p->wait_max_ns, fraction) : none;
  };
  row_s row{name,
            {count, static_cast<double>(counts_p->found_held), counts_p->wait_ns,
             any ? counts_p->wait_ns / count : none, quantile(0.5), quantile(0.99),
             any ? counts_p->wait_max_ns : none, counts_p->hold_ns,
             any ? counts_p->hold_ns / count : none, any ? counts_p->hold_max_ns : none}};
  if (shown_p->failed_tests) row.values.push_back(static_cast<double>(counts_p->failed_tests));
  if (shown_p->reentries) row.values.push_back(static_cast<double>(counts_p->reentries));
  return row;
}

std::string Site_text(const profile_s* profile_p, uint32_t site) {
  // An unset index, one past the end and a site with no text all get the same words, so a sentence
  // built around the result still reads well.
  if (site == NO_INDEX || site >= profile_p->sites.size()) return "an unknown place";
  std::string text = Where_text(&profile_p->sites[site]);
  return text.empty() ? "an unknown place" : text;
}

// The one site where every lock was made, NO_INDEX when they were made at
// several (or none was seen made): one line says it, not a row a lock.
uint32_t Common_init_site(const profile_s* profile_p) {
  // Critical sections are skipped, as only locks count here. A lock with no known site, or with a
  // site unlike the one before, ends the search: sites 3, 3 give 3, but 3, 5 give NO_INDEX. So
  // does a profile with no locks.
  uint32_t common = NO_INDEX;
  for (const guard_row_s& guard : profile_p->guards) {
    if (guard.kind == GUARD_CRITICAL) continue;
    if (guard.init_site == NO_INDEX || (common != NO_INDEX && guard.init_site != common))
      return NO_INDEX;
    common = guard.init_site;
  }
  return common;
}

// One guard's rows: itself, where it was made, its sites (the heaviest
// first), at most `room` of them; the sites beyond folded into one.
std::vector<row_s> Guard_rows(const profile_s* profile_p, const guard_row_s* guard_p,
                              size_t room, const shown_s* shown_p) {
  // The guard's own row is made whatever the room, so the result is never empty.
  std::vector<row_s> rows = {Counts_row(guard_p->name, &guard_p->counts, &guard_p->waits,
                                        shown_p)};
  // No values, so Print_table writes this row as its name alone. It is dropped when one line under
  // the table says the same for every lock.
  if (guard_p->init_site != NO_INDEX && !shown_p->made_once)
    rows.push_back({"  made in " + Site_text(profile_p, guard_p->init_site), {}});
  size_t sites = guard_p->sites.size();
  // With room for 10, 2 rows so far and 20 sites, 10 - 2 - 1 = 7 sites are listed and the tenth
  // row stands for the other 13. If there is no room beyond that summary row, none is listed;
  // testing this first keeps the unsigned subtraction from wrapping.
  size_t listed = sites;
  // past the room, one row says what the rest of its sites hold
  if (rows.size() + sites > room) listed = room > rows.size() + 1 ? room - rows.size() - 1 : 0;
  for (size_t at = 0; at < listed; ++at) {
    const site_use_s* use_p = &guard_p->sites[at];
    rows.push_back(
        Counts_row("  taken in " + Site_text(profile_p, use_p->site), &use_p->counts, nullptr,
                   shown_p));
  }
  if (listed < sites) {
    // Sums the sites left out into one set of counts, so that the listed sites and this row
    // together still cover all of the guard's sites.
    counts_s rest;
    for (size_t at = listed; at < sites; ++at) Add_counts(&rest, &guard_p->sites[at].counts);
    // The part of this guard's waiting that the folded sites hold: 200 ns of 1000 is 20.0%. A
    // guard nobody waited for gives 0 rather than a division by zero.
    double share = guard_p->counts.wait_ns > 0 ? rest.wait_ns / guard_p->counts.wait_ns : 0;
    rows.push_back(Counts_row("  " + Counted(static_cast<double>(sites - listed), "more site") +
                                  ", " + Format_share(share) + " of its waiting",
                              &rest, nullptr, shown_p));
  }
  return rows;
}

size_t Rows_of(const guard_row_s* guard_p, const shown_s* shown_p) {
  // Must count the rows that Guard_rows makes when nothing is folded, so both use the same test
  // for the "made in" row. A lock with a known place and 4 sites takes 6 rows, or 5 when that
  // place is said once for all.
  return 1 + (guard_p->init_site != NO_INDEX && !shown_p->made_once ? 1 : 0) +
         guard_p->sites.size();
}

void Print_guards(FILE* out_p, const profile_s* profile_p, const shown_s* shown_p) {
  // All rows are counted before any is built, because folding costs a row and the room depends on
  // it. The closing "all guards" row is not part of this count.
  size_t all_rows = 0;
  for (const guard_row_s& guard : profile_p->guards) all_rows += Rows_of(&guard, shown_p);
  bool folded = all_rows > SCREENFUL;
  size_t room = folded ? SCREENFUL - 1 : SCREENFUL;  // one row for the folded rest
  std::vector<row_s> rows;
  size_t shown = 0;
  for (const guard_row_s& guard : profile_p->guards) {
    // Stops at the first guard that does not fit and tries no smaller one after it, so the guards
    // shown are always the first ones in the profile's order. The first guard is listed even when
    // it is too long by itself.
    if (folded && rows.size() + Rows_of(&guard, shown_p) > room && shown > 0) break;
    // Only the first guard can have its sites folded by this limit; a later one gets here only if
    // all its rows fit.
    std::vector<row_s> its = Guard_rows(profile_p, &guard, room - rows.size(), shown_p);
    rows.insert(rows.end(), its.begin(), its.end());
    ++shown;
  }
  // False when every guard was listed, even if the first had its sites folded, and then no summary
  // row is added.
  if (shown < profile_p->guards.size()) {
    counts_s rest;
    std::vector<bucket_s> waits;
    for (size_t at = shown; at < profile_p->guards.size(); ++at) {
      Add_counts(&rest, &profile_p->guards[at].counts);
      // the buckets of the rest: all guards' less the shown ones' would
      // need a subtraction; their own are few enough to add
      for (const bucket_s& bucket : profile_p->guards[at].waits) waits.push_back(bucket);
    }
    // The buckets were gathered guard by guard, so they are put in rising order before Counts_row
    // takes quantiles from them. Buckets of different guards with the same lower bound stay
    // separate entries.
    std::sort(waits.begin(), waits.end(),
              [](const bucket_s& a, const bucket_s& b) { return a.low_ns < b.low_ns; });
    // Measured against the waiting of the whole profile, unlike the share in Guard_rows, which is
    // of one guard's waiting.
    double share = profile_p->totals.wait_ns > 0 ? rest.wait_ns / profile_p->totals.wait_ns : 0;
    rows.push_back(Counts_row(Counted(static_cast<double>(profile_p->guards.size() - shown),
                                      "more guard") +
                                  ", " + Format_share(share) + " of all waiting",
                              &rest, &waits, shown_p));
  }
  rows.push_back(Counts_row("all guards", &profile_p->totals, &profile_p->waits, shown_p));
  Print_table(out_p, "guard", Guard_columns(shown_p), rows);
  // Gives the place that the rows left out. It is the same test that set made_once, so the place
  // is never told both ways.
  uint32_t made = Common_init_site(profile_p);
  if (made != NO_INDEX)
    std::fprintf(out_p, "(every lock made in %s)\n", Site_text(profile_p, made).c_str());
}

std::vector<column_s> Thread_columns(const shown_s* shown_p) {
  // Matched by position with the values of Thread_row; a column added here needs its value there,
  // under the same flag and in the same order.
  std::vector<column_s> columns = {{"region", FORMAT_TIME},   {"acquisitions", FORMAT_COUNT},
                                   {"waiting", FORMAT_SHARE}, {"holding", FORMAT_SHARE},
                                   {"rest", FORMAT_SHARE}};
  if (shown_p->after) columns.push_back({"after its part", FORMAT_SHARE});
  if (shown_p->switches) columns.push_back({"switched out", FORMAT_COUNT});
  return columns;
}

row_s Thread_row(const std::string& name, const thread_row_s* thread_p, const shown_s* shown_p) {
  double none = std::nan("");
  // Without region time there is nothing to divide by, so the region and all its shares print as
  // "-" and only the acquisitions remain. Shares_of copes with a zero region by itself, and its
  // result is then not used.
  bool timed = thread_p->region_ns > 0;
  shares_s shares = Shares_of(thread_p->region_ns, thread_p->wait_ns, thread_p->hold_ns);
  row_s row{name,
            {timed ? thread_p->region_ns : none, static_cast<double>(thread_p->acquisitions),
             timed ? shares.waiting : none, timed ? shares.holding : none,
             timed ? shares.rest : none}};
  // Capped at 1, so that the time after a thread's part never prints as more than 100% of its
  // region.
  if (shown_p->after)
    row.values.push_back(timed ? std::min(1.0, thread_p->after_ns / thread_p->region_ns) : none);
  // A negative count means that none was read and prints as "-", unlike a true 0.
  if (shown_p->switches)
    row.values.push_back(thread_p->involuntary_switches >= 0
                             ? static_cast<double>(thread_p->involuntary_switches)
                             : none);
  return row;
}

// The smallest, middle and largest value of each column.
std::vector<row_s> Fold(const std::vector<row_s>& rows, size_t columns) {
  // Each column is sorted by itself, so a folded row does not describe one thread: the longest
  // region and the largest waiting share may come from different threads.
  std::vector<row_s> folded = {{"min", {}}, {"median", {}}, {"max", {}}};
  for (size_t column = 0; column < columns; ++column) {
    std::vector<double> values;
    // NaN is left out because it has no place in an order and std::sort needs one. Each row must
    // have at least as many values as there are columns.
    for (const row_s& row : rows)
      if (!std::isnan(row.values[column])) values.push_back(row.values[column]);
    std::sort(values.begin(), values.end());
    double none = std::nan("");
    folded[0].values.push_back(values.empty() ? none : values.front());
    // For an even number this takes the upper of the two middle values, not their mean: 1, 2, 3, 4
    // gives 3.
    folded[1].values.push_back(values.empty() ? none : values[values.size() / 2]);
    folded[2].values.push_back(values.empty() ? none : values.back());
  }
  return folded;
}

void Print_threads(FILE* out_p, const profile_s* profile_p, const shown_s* shown_p) {
  std::vector<column_s> columns = Thread_columns(shown_p);
  std::vector<row_s> rows;
  for (const thread_row_s& thread : profile_p->threads)
    if (thread.region_ns > 0 || thread.acquisitions > 0)
      rows.push_back(Thread_row(thread.name, &thread, shown_p));
  // Kept before Fold replaces the rows, because the note under the table must tell how many
  // threads there were.
  size_t listed = rows.size();
  if (listed > SCREENFUL) rows = Fold(rows, columns.size());
  // Added after the folding, so the total is not taken for one more thread in the minimum, median
  // and maximum.
  thread_row_s all = Thread_totals(profile_p);
  rows.push_back(Thread_row(all.name, &all, shown_p));
  Print_table(out_p, "thread", columns, rows);
  if (listed > SCREENFUL)
    std::fprintf(out_p,
                 "(%s threads: each column's minimum, median and maximum; --csv lists them all)\n",
                 Format_count(static_cast<double>(listed)).c_str());
  std::fprintf(out_p,
               "(waiting, holding and the rest: shares of each thread's time in its parallel "
               "region%s%s)\n",
               // the region runs on to the last guard given back, with whatever came between
               shown_p->after ? "; after its part: the time from the end of its part of the "
                                "region to the last guard it gave back there, as tasks run in "
                                "the end barrier"
                              : "",
               shown_p->switches ? "; switched out: the kernel's count of the thread's "
                                   "involuntary context switches"
                                 : "");
}

const char* Front_text(uint32_t front) {
  // Each phrase must read on after "measured " in Print_header.
  switch (front) {
    case FRONT_LIBGOMP:
      return "on libgomp, through its wrapped entry points";
    case FRONT_OMPT:
      return "on LLVM's libomp, through the OpenMP tools interface";
    default:
      return "with no OpenMP runtime";
  }
}

void Print_machine(FILE* out_p, const profile_s* profile_p) {
  const run_s* run_p = &profile_p->run;
  std::string text = "the machine: ";
  text += profile_p->cpus > 0 ? Counted(profile_p->cpus, "processor") + " the program may run on"
                              : "the processors the program may run on not known";
  // The first average decides for all three, while the CSV report tests each one.
  if (run_p->load_average[0] >= 0) {
    char load[96];
    std::snprintf(load, sizeof load, "; load average %.2f, %.2f, %.2f at the start",
                  run_p->load_average[0], run_p->load_average[1], run_p->load_average[2]);
    text += load;
  }
  // A team of zero is left out of the sentence rather than printed.
  if (profile_p->team > 0) text += "; the largest team " + Counted(profile_p->team, "thread");
  std::fprintf(out_p, "%s\n", text.c_str());
}

void Print_header(FILE* out_p, const profile_s* profile_p) {
  // Ticks per nanosecond are the same number as GHz, so 0.5 ns a tick prints as 2.00 GHz. This
  // needs a tick length other than zero.
  if (profile_p->clock == CLOCK_CYCLES)
    std::fprintf(out_p, "measured %s; times from the cycle counter (%.2f GHz)\n",
                 Front_text(profile_p->front), 1 / profile_p->run.ns_per_tick);
  else
    std::fprintf(out_p, "measured %s; times from CLOCK_MONOTONIC\n", Front_text(profile_p->front));
  std::fprintf(out_p,
               "the clock's floor: %s (%s) between back-to-back readings; every hold includes "
               "it, and every wait timed (a lock taken at its first try has none)\n",
               Format_time(profile_p->clock_floor_ns).c_str(),
               Counted(static_cast<double>(profile_p->clock_floor_ticks), "tick").c_str());
  Print_machine(out_p, profile_p);
  for (const std::string& warning : profile_p->warnings) std::fprintf(out_p, "%s\n", warning.c_str());
  std::fputc('\n', out_p);
}

void Print_time_split(FILE* out_p, const profile_s* profile_p) {
  thread_row_s all = Thread_totals(profile_p);
  // Every figure below is a share of the region time, so without any the whole line is left out.
  if (all.region_ns <= 0) return;
  shares_s shares = Shares_of(all.region_ns, all.wait_ns, all.hold_ns);
  std::fprintf(out_p,
               "where the time went: of %s of thread time in parallel regions, %s waiting for "
               "guards, %s holding them, %s the rest",
               Format_time(all.region_ns).c_str(), Format_share(shares.waiting).c_str(),
               Format_share(shares.holding).c_str(), Format_share(shares.rest).c_str());
  // Not a fourth part of the split: the three shares above already make up the whole, and this
  // time overlaps them.
  if (all.after_ns > 0)
    std::fprintf(out_p,
                 "; %s after a thread's part had ended, to the last guard it gave back (tasks in "
                 "the end barrier)",
                 Format_share(std::min(1.0, all.after_ns / all.region_ns)).c_str());
  std::fputs("\n", out_p);
}

void Print_exchange(FILE* out_p, const profile_s* profile_p) {
  const exchange_s* exchange_p = &profile_p->exchange;
  std::string program = profile_p->run.command.empty() ? "" : profile_p->run.command[0];
  // Keeps what follows the last slash, so "/usr/bin/prog" becomes "prog"; a name without a slash
  // is used whole.
  size_t slash = program.rfind('/');
  if (slash != std::string::npos) program = program.substr(slash + 1);
  // When the counts are not shown, the reason is printed if there is one; with no reason the
  // program gets no line at all.
  if (!exchange_p->shown) {
    if (!exchange_p->reason.empty())
      std::fprintf(out_p, "%s: sends and removals left out: %s\n", program.c_str(),
                   exchange_p->reason.c_str());
    return;
  }
  std::fprintf(out_p, "%s: %s (%s), %s (%s), %s", program.c_str(),
               Counted(static_cast<double>(exchange_p->sends), "send").c_str(),
               exchange_p->send_where.c_str(),
               Counted(static_cast<double>(exchange_p->guarded), "guarded removal").c_str(),
               exchange_p->removal_where.empty() ? "no acquisition there"
                                                 : exchange_p->removal_where.c_str(),
               Counted(static_cast<double>(exchange_p->unguarded), "unguarded removal").c_str());
  const run_s* run_p = &profile_p->run;
  // The order matters: a disagreement is told first, then an incomplete run. Only a run that
  // exited with 0, had an expected number of sends and shows no mismatch is said to match its
  // arguments.
  if (!exchange_p->mismatch.empty())
    std::fprintf(out_p, "\n%s: its sites and its arguments disagree: %s", program.c_str(),
                 exchange_p->mismatch.c_str());
  else if (run_p->status != 0 || run_p->signal != 0)
    std::fprintf(out_p, "; the run did not complete");
  else if (exchange_p->expected_sends >= 0)
    std::fprintf(out_p, "; as its arguments say");
  std::fputc('\n', out_p);
}

void Print_trace(FILE* out_p, const profile_s* profile_p, const char* trace_path) {
  // A null path means no line about the trace, even when the profile holds a window.
  if (trace_path == nullptr) return;
  const window_s* window_p = &profile_p->window;
  // Here ended_by serves as the reason why the window is missing.
  if (!window_p->present) {
    std::fprintf(out_p, "trace: nothing in %s: %s\n", trace_path, window_p->ended_by.c_str());
    return;
  }
  uint64_t slices = 0;
  uint64_t cut = 0;
  size_t lanes = 0;
  for (const lane_s& lane : window_p->lanes) {
    slices += lane.slices.size();
    cut += lane.cut;
    // Lanes without a kept acquisition do not count as threads, as in the CSV rows.
    if (!lane.slices.empty()) ++lanes;
  }
  std::fprintf(out_p, "trace: %s of %s from %s to %s into the run (%s), ended by %s, in %s",
               Counted(static_cast<double>(slices), "acquisition").c_str(),
               Counted(static_cast<double>(lanes), "thread").c_str(),
               Format_time(window_p->from_ns).c_str(), Format_time(window_p->to_ns).c_str(),
               window_p->candidate >= 0 ? "the window holding its middle" : "the window asked for",
               window_p->ended_by.c_str(), trace_path);
  if (cut > 0)
    std::fprintf(out_p, "; %s of the window not kept",
                 Counted(static_cast<double>(cut), "acquisition").c_str());
  std::fputc('\n', out_p);
}

void Print_lost(FILE* out_p, const profile_s* profile_p) {
  const lost_s* lost_p = &profile_p->lost;
  // The total of lost acquisitions includes those over the guard cap and those nested too deep,
  // which have messages of their own below. Of 10 lost, with 4 capped and 1 too deep, 5 are left
  // for this one. The numbers are unsigned, so both must stay parts of the total or the result
  // would wrap.
  uint64_t grown_short = lost_p->threads + lost_p->guards +
                         (lost_p->acquisitions - lost_p->capped_acquisitions -
                          lost_p->deep_acquisitions);
  // A recorded reason is enough to print this line, even if the three counts are zero.
  if (grown_short > 0 || !lost_p->growth.empty())
    std::fprintf(out_p,
                 "postprof: the profile could not grow (%s): %s, %s and %s not measured\n",
                 lost_p->growth.empty() ? "no reason given" : lost_p->growth.c_str(),
                 Counted(static_cast<double>(lost_p->threads), "thread").c_str(),
                 Counted(static_cast<double>(lost_p->guards), "guard").c_str(),
                 Counted(static_cast<double>(lost_p->acquisitions - lost_p->capped_acquisitions -
                                             lost_p->deep_acquisitions),
                         "acquisition")
                     .c_str());
  if (lost_p->capped_locks + lost_p->capped_acquisitions > 0)
    std::fprintf(out_p,
                 "postprof: the profile keeps at most %s guards: %s initialised beyond that and "
                 "%s of guards left without a record were not measured\n",
                 Format_count(profile_p->guard_cap).c_str(),
                 Counted(static_cast<double>(lost_p->capped_locks), "lock").c_str(),
                 Counted(static_cast<double>(lost_p->capped_acquisitions), "acquisition").c_str());
  if (lost_p->deep_acquisitions > 0)
    std::fprintf(out_p,
                 "postprof: %s made while their task already held %u guards were not measured\n",
                 Counted(static_cast<double>(lost_p->deep_acquisitions), "acquisition").c_str(),
                 profile_p->held_cap);
  if (lost_p->unmatched_releases > 0)
    std::fprintf(out_p, "postprof: %s of guards not acquired through OpenMP\n",
                 Counted(static_cast<double>(lost_p->unmatched_releases), "release").c_str());
  if (lost_p->unfinished > 0)
    std::fprintf(out_p,
                 "postprof: %s still held when the program ended, and not counted\n",
                 Counted(static_cast<double>(lost_p->unfinished), "acquisition").c_str());
  if (lost_p->events > 0)
    std::fprintf(out_p, "postprof: %s of the trace found no room in the profile\n",
                 Counted(static_cast<double>(lost_p->events), "event").c_str());
  // This and the next message explain how the table counts rather than report a loss, so they lack
  // the "postprof:" prefix.
  if (profile_p->totals.failed_tests > 0)
    std::fprintf(out_p,
                 "omp_test_lock and omp_test_nest_lock found a lock held %s, not counted as "
                 "acquisitions\n",
                 Counted(static_cast<double>(profile_p->totals.failed_tests), "time").c_str());
  if (profile_p->totals.reentries > 0)
    std::fprintf(out_p,
                 "nest locks were taken again by the task holding them %s: no wait and no hold "
                 "of their own, not counted as acquisitions\n",
                 Counted(static_cast<double>(profile_p->totals.reentries), "time").c_str());
  if (Thread_totals(profile_p).region_cut)
    std::fprintf(out_p,
                 "postprof: the program ended inside a parallel region; its time runs to the end\n");
}

}  // namespace

std::string Format_count(double value) {
  // Rounds to the nearest whole number, with halves going away from zero.
  std::string digits = std::to_string(std::llround(value));
  std::string grouped;
  for (size_t at = 0; at < digits.size(); ++at) {
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 becomes
    // 1,234,567. The check for the sign keeps -123456 from turning into -,123,456.
    if (at > 0 && (digits.size() - at) % 3 == 0 && digits[at - 1] != '-') grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

std::string Format_time(double ns) {
  char text[32];
  // The unit is chosen by size without the sign, and the value is printed with it. So 1500 gives
  // "1.50 us" and 12345 gives "12.3 us"; from about 1000 s on, whole seconds are printed with
  // commas.
  double size = std::fabs(ns);
  // each bound where the figure as printed would round up to the next unit
  // or digit: 999,998 ns is 1.00 ms, never 1000.0 us
  if (size < 999.5)
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  else if (size < 999.95e3)
    std::snprintf(text, sizeof text, size < 9.995e3 ? "%.2f us" : "%.1f us", ns / 1e3);
  else if (size < 999.95e6)
    std::snprintf(text, sizeof text, size < 9.995e6 ? "%.2f ms" : "%.1f ms", ns / 1e6);
  else if (size < 999.995e9)
    std::snprintf(text, sizeof text, "%.2f s", ns / 1e9);
  else
    return Format_count(ns / 1e9) + " s";
  return text;
}

std::string Format_share(double fraction) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", 100 * fraction);
  return text;
}

std::string Counted(double count, const char* noun) {
  // The plural follows the rounded count, so 1.4 reads as one, and 0 takes the plural. A noun must
  // form its plural with a bare "s" at its end.
  return Format_count(count) + " " + noun + (std::llround(count) == 1 ? "" : "s");
}

std::string Ending_text(const run_s* run_p) {
  // A signal takes precedence over the status, which is then not mentioned.
  if (run_p->signal != 0) {
    const char* name = strsignal(run_p->signal);
    return "ended by signal " + std::to_string(run_p->signal) + " (" + (name ? name : "?") + ")";
  }
  return "exit status " + std::to_string(run_p->status);
}

shares_s Shares_of(double region_ns, double wait_ns, double hold_ns) {
  shares_s shares;
  // Returns the shares at their defaults, so nothing is divided by a region time of zero or less.
  if (region_ns <= 0) return shares;
  shares.waiting = std::clamp(wait_ns / region_ns, 0.0, 1.0);
  // Waiting is settled first and holding gets at most what is left, so the rest cannot fall below
  // zero. For a region of 100 with 70 waiting and 50 holding, the shares are 0.7, 0.3 and 0.
  shares.holding = std::clamp(hold_ns / region_ns, 0.0, 1.0 - shares.waiting);
  shares.rest = 1 - shares.waiting - shares.holding;
  return shares;
}

void Write_text_report(FILE* out_p, const profile_s* profile_p, const char* trace_path) {
  const run_s* run_p = &profile_p->run;
  std::fprintf(out_p, "postprof: %s: %s after %.3f s\n", Command_text(run_p).c_str(),
               Ending_text(run_p).c_str(), run_p->seconds);
  // With nothing measured there are no tables to print, but the losses still are, since they may
  // explain why.
  if (!profile_p->nothing.empty()) {
    std::fprintf(out_p, "postprof: %s\n", profile_p->nothing.c_str());
    Print_lost(out_p, profile_p);
    return;
  }
  Print_header(out_p, profile_p);
  // Must be filled before either table is printed, as it fixes the columns of both.
  shown_s shown;
  shown.failed_tests = profile_p->totals.failed_tests > 0;
  shown.reentries = profile_p->totals.reentries > 0;
  // One thread with a figure is enough to bring the column in; threads without one then show "-"
  // or zero there.
  for (const thread_row_s& thread : profile_p->threads) {
    shown.after = shown.after || thread.after_ns > 0;
    shown.switches = shown.switches || thread.involuntary_switches >= 0;
  }
  shown.made_once = Common_init_site(profile_p) != NO_INDEX;
  Print_guards(out_p, profile_p, &shown);
  std::fputc('\n', out_p);
  Print_threads(out_p, profile_p, &shown);
  std::fputc('\n', out_p);
  Print_time_split(out_p, profile_p);
  Print_exchange(out_p, profile_p);
  Print_trace(out_p, profile_p, trace_path);
  Print_lost(out_p, profile_p);
}

}  // namespace postprof
