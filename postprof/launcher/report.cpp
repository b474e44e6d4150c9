/*
 * Turns a finished run's profile into a text report for reading and a CSV report for programs, or
 * into a single line when no profile could be read. After a line about the run itself, both
 * reports ask Nothing_seen whether there is anything to show and stop there if not. Otherwise Sum
 * adds the guard and thread rows into one totals_s, which must happen before the total rows,
 * Derive and the warnings read it. Rows hold plain nanoseconds and fractions, with NaN for "no
 * value", and become text only in Format or Csv_number. Column tables, row builders and CSV name
 * lists match by position, so a column has to change in all of them together.
 */
#include "report.hpp"

#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "post_args.hpp"

namespace postprof {

namespace {

// Everything seen, over all guards and all threads.
struct totals_s {
  // Tests that found the lock held; they are reported apart and are not part of the acquisitions.
  uint64_t failed_tests = 0;
  uint64_t unfinished = 0;  // arrivals that never departed: the program ended first
  guard_row_s guards{};     // every guard's counts together
  // Summed over threads, so it can exceed the run's length; it is what the total row's shares are
  // divided by.
  uint64_t region_ticks = 0;
  // These four come from the thread records, not from the guards, so the two total rows rest on
  // separate counts.
  uint64_t thread_wait = 0;
  uint64_t thread_hold = 0;
  uint64_t thread_acquisitions = 0;
  uint64_t thread_releases = 0;
  uint64_t events_kept = 0;
  uint64_t events_cut = 0;
  uint64_t threads_cut = 0;  // threads whose trace window was full
  bool region_cut = false;
};

// The exchange programs' sends and removals, where they can be told apart.
struct derived_s {
  // Set by Derive only after its last check has passed; the numbers below are not to be read
  // before that.
  bool shown = false;
  // Empty while shown is false means the program is not an exchange program, and the text report
  // then says nothing about sends at all.
  std::string reason;  // why they are left out
  int32_t threads = 0;
  int32_t messages = 0;
  int64_t sends = 0;
  int64_t guarded = 0;
  int64_t unguarded = 0;
};

// How a value is turned into text. A share is kept as a fraction: 0.125 becomes 12.5% in the text
// report and 0.1250 in the CSV.
enum format_e { FORMAT_COUNT, FORMAT_TIME, FORMAT_SHARE };

struct column_s {
  const char* heading;
  format_e format;
};

// One table line before formatting. The values stand in the order of the column table the row is
// printed with, and NaN marks a value that does not exist, which is not the same as 0.
struct row_s {
  std::string name;
  std::vector<double> values;  // times in nanoseconds, shares as fractions
};

// The order must match the values Guard_row builds and the names in Print_guard_csv. The headings
// "mean" and "max" occur twice, first for the wait and then for the hold, which is why the CSV
// needs names of its own.
const column_s GUARD_COLUMNS[] = {
    {"acquisitions", FORMAT_COUNT}, {"found held", FORMAT_COUNT}, {"wait total", FORMAT_TIME},
    {"mean", FORMAT_TIME},          {"median", FORMAT_TIME},      {"p99", FORMAT_TIME},
    {"max", FORMAT_TIME},           {"hold total", FORMAT_TIME},  {"mean", FORMAT_TIME},
    {"max", FORMAT_TIME},
};

// The order must match the values Thread_row builds and the names in Print_thread_csv.
const column_s THREAD_COLUMNS[] = {
    {"region", FORMAT_TIME},   {"acquisitions", FORMAT_COUNT}, {"waiting", FORMAT_SHARE},
    {"holding", FORMAT_SHARE}, {"rest", FORMAT_SHARE},
};

// Clock ticks to nanoseconds by the run's own rate: at 0.5 ns a tick, 3,000 ticks are 1,500 ns.
double Ns(const run_s* run_p, uint64_t ticks) {
  return static_cast<double>(ticks) * run_p->ns_per_tick;
}

// Gives 0 rather than dividing by zero when the whole is empty.
double Ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

// Rounds to a whole number and groups it by thousands: 1234567 becomes "1,234,567", with commas
// going in where six and three digits remain.
std::string Format_count(double value) {
  std::string digits = std::to_string(std::llround(value));
  std::string grouped;
  for (size_t at = 0; at < digits.size(); ++at) {
    // The last test keeps a comma from following the minus sign: -123456 would otherwise begin
    // "-,123".
    if (at > 0 && (digits.size() - at) % 3 == 0 && digits[at - 1] != '-') grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

// Nanoseconds as a person reads them: three figures or so, in ns, us, ms or s.
std::string Format_time(double ns) {
  char text[32];
  // Each unit covers a factor of a thousand, with two decimals below ten and one above: 1,234 ns
  // gives "1.23 us" and 12,345 ns gives "12.3 us". Seconds keep two decimals up to a thousand;
  // beyond that they are grouped whole numbers, so 1.5e12 ns gives "1,500 s".
  if (ns < 1e3)
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  else if (ns < 1e6)
    std::snprintf(text, sizeof text, ns < 1e4 ? "%.2f us" : "%.1f us", ns / 1e3);
  else if (ns < 1e9)
    std::snprintf(text, sizeof text, ns < 1e7 ? "%.2f ms" : "%.1f ms", ns / 1e6);
  else if (ns < 1e12)
    std::snprintf(text, sizeof text, "%.2f s", ns / 1e9);
  else
    return Format_count(ns / 1e9) + " s";
  return text;
}

// The plural follows the rounded count that is printed, and is made by adding an s only, so the
// noun must be a regular one: "1 tick", "0 ticks".
std::string Counted(double count, const char* noun) {
  return Format_count(count) + " " + noun + (std::llround(count) == 1 ? "" : "s");
}

std::string Format(double value, format_e format) {
  // Has to come before the switch: rounding a NaN to an integer gives no meaningful count.
  if (std::isnan(value)) return "-";
  switch (format) {
    case FORMAT_COUNT:
      return Format_count(value);
    case FORMAT_TIME:
      return Format_time(value);
    case FORMAT_SHARE: {
      char text[16];
      std::snprintf(text, sizeof text, "%.1f%%", 100 * value);
      return text;
    }
  }
  return "";
}

std::string Ending_text(const run_s* run_p) {
  // The signal is tested first because the status is only -1 when a signal ended the run.
  if (run_p->signal != 0) {
    // strsignal may return null on some systems, and a null pointer must not reach the string
    // concatenation.
    const char* name = strsignal(run_p->signal);
    return "ended by signal " + std::to_string(run_p->signal) + " (" + (name ? name : "?") + ")";
  }
  return "exit status " + std::to_string(run_p->status);
}

// Adds to what totals_p already holds, so it must be given a fresh totals_s and be called once per
// report.
void Sum(const profile_s* profile_p, totals_s* totals_p) {
  for (const guard_row_s& row : profile_p->guards) {
    const guard_s* guard_p = row.record_p;
    Add_counts(&totals_p->guards, &row);
    totals_p->failed_tests += Count(guard_p->failed_tests);
    // An acquisition arrives when it starts and departs when it is done, so the difference is what
    // was still under way at the end: 100 arrivals and 98 departures leave 2 unfinished.
    totals_p->unfinished += Count(guard_p->arrivals) - Count(guard_p->departures);
  }
  for (const thread_row_s& row : profile_p->threads) {
    const thread_s* thread_p = row.record_p;
    totals_p->region_ticks += row.region_ticks;
    // Once one thread's region was cut the flag stays set, whatever the later threads say.
    totals_p->region_cut = totals_p->region_cut || row.region_cut;
    totals_p->thread_wait += thread_p->wait_total;
    totals_p->thread_hold += thread_p->hold_total;
    totals_p->thread_acquisitions += thread_p->acquisitions;
    totals_p->thread_releases += thread_p->releases;
    totals_p->events_kept += thread_p->events_kept;
    totals_p->events_cut += thread_p->events_cut;
    if (thread_p->events_cut > 0) ++totals_p->threads_cut;
  }
}

// Adds the three separate reasons an acquisition goes unmeasured: no room to grow, a guard beyond
// the cap, and too many guards held at once.
uint64_t Lost_acquisitions(const header_s* header_p) {
  return Count(header_p->lost_acquisitions) + Count(header_p->capped_acquisitions) +
         Count(header_p->deep_acquisitions);
}

// Anything that leaves the counts short; a lock past the cap that was never
// taken leaves none
uint64_t Lost(const header_s* header_p) {
  // Threads, guards, releases and acquisitions are added together here, so the sum is good only
  // for asking whether it is zero.
  return Count(header_p->lost_threads) + Count(header_p->lost_guards) +
         Count(header_p->unmatched_releases) + Lost_acquisitions(header_p);
}

// Works out the removals by subtraction: a send takes the guard once and a guarded removal takes
// it once more, so the acquisitions less the sends are the guarded removals. With 4 threads x
// 1,000 messages and 6,500 acquisitions, there are 4,000 sends, 2,500 guarded removals and 1,500
// unguarded ones. Each check that fails returns with shown false and, for an exchange program, a
// reason.
derived_s Derive(const run_s* run_p, const profile_s* profile_p, const totals_s* totals_p) {
  derived_s derived;
  const std::vector<std::string>& command = run_p->command;
  // Reads the first word of the command, so the command must not be empty. The reason stays empty
  // here, which keeps the report silent for other programs.
  if (!Is_exchange_program(Base_name(command[0]))) return derived;  // nothing to say
  if (command.size() != 3) {
    derived.reason = "not a run of two arguments";
    return derived;
  }
  // the programs' own conversion, so that the counts are the ones they ran
  derived.threads = post::Parse_int32(command[1].c_str());
  derived.messages = post::Parse_int32(command[2].c_str());
  if (derived.threads < 1 || derived.messages < 0) {
    derived.reason = "the arguments are not a run the program accepts";
    return derived;
  }
  if (run_p->signal != 0 || run_p->status != 0) {
    derived.reason = "the run did not complete, so it sent fewer messages than " +
                     Format_count(derived.threads) + " x " + Format_count(derived.messages);
    return derived;
  }
  // The subtraction needs every acquisition: each one missing would turn a guarded removal into an
  // unguarded one.
  if (Lost(profile_p->header_p) > 0) {
    derived.reason = "some acquisitions were not measured";
    return derived;
  }
  // The first factor is widened before the multiplication, since 100,000 x 100,000 does not fit in
  // 32 bits.
  derived.sends = int64_t{derived.threads} * derived.messages;
  derived.guarded = static_cast<int64_t>(totals_p->guards.acquisitions) - derived.sends;
  derived.unguarded = derived.sends - derived.guarded;
  // With 4,000 sends the acquisitions must lie from 4,000 to 8,000; fewer make guarded negative
  // and more make unguarded negative, and then the guard was not used the way this count assumes.
  if (derived.guarded < 0 || derived.unguarded < 0) {
    derived.reason = "the acquisitions are not between the sends and twice the sends";
    return derived;
  }
  derived.shown = true;
  return derived;
}

// Builds the values in the order of GUARD_COLUMNS, for one guard or for the sum of all. With 4
// acquisitions that waited 2,000 ns together, the mean wait is 500 ns.
row_s Guard_row(const run_s* run_p, const std::string& name, const guard_row_s* counts_p) {
  double count = static_cast<double>(counts_p->acquisitions);
  double none = std::nan("");
  double wait = Ns(run_p, counts_p->wait_ticks);
  double hold = Ns(run_p, counts_p->hold_ticks);
  // With no acquisitions there is no mean, quantile or maximum, so those become NaN and print as
  // "-"; the counts and totals remain as real zeros.
  bool any = counts_p->acquisitions > 0;
  // The buckets and the maximum are in ticks, so the quantile is found in ticks and converted only
  // afterwards.
  auto quantile = [&](double fraction) {
    uint64_t ticks = Bucket_quantile(counts_p->buckets.data(), counts_p->buckets.size(),
                                     counts_p->wait_max, fraction);
    return any ? Ns(run_p, ticks) : none;
  };
  return {name,
          {count, static_cast<double>(counts_p->found_held), wait, any ? wait / count : none,
           quantile(0.5), quantile(0.99), any ? Ns(run_p, counts_p->wait_max) : none, hold,
           any ? hold / count : none, any ? Ns(run_p, counts_p->hold_max) : none}};
}

// Builds the values in the order of THREAD_COLUMNS. A thread with 10 ms in regions, 3 ms of
// waiting and 2 ms of holding gets the shares 0.3, 0.2 and a rest of 0.5.
row_s Thread_row(const run_s* run_p, const std::string& name, uint64_t region_ticks,
                 uint64_t acquisitions, uint64_t wait_ticks, uint64_t hold_ticks) {
  double none = std::nan("");
  // Without region time the shares have nothing to be a share of, so they are NaN, but
  // acquisitions made outside any region are still shown.
  if (region_ticks == 0) return {name, {none, static_cast<double>(acquisitions), none, none, none}};
  double region = static_cast<double>(region_ticks);
  double waiting = Ratio(static_cast<double>(wait_ticks), region);
  double holding = Ratio(static_cast<double>(hold_ticks), region);
  // The floor of 0 keeps the rest from going negative when the other two shares add up to more
  // than the whole: 0.7 and 0.5 give 0, not -0.2.
  return {name,
          {Ns(run_p, region_ticks), static_cast<double>(acquisitions), waiting, holding,
           std::max(0.0, 1 - waiting - holding)}};
}

// Either sign of activity is enough, so a thread that took guards outside a parallel region keeps
// its row, and one that did neither is dropped from both reports.
bool Shown_thread(const thread_row_s* row_p) {
  return row_p->region_ticks > 0 || row_p->record_p->acquisitions > 0;
}

// The smallest, middle and largest value of each column.
std::vector<row_s> Fold(const std::vector<row_s>& rows, size_t columns) {
  // Each column is folded on its own, so a folded row mixes values of different guards or threads
  // and describes no single one of them.
  std::vector<row_s> folded = {{"min", {}}, {"median", {}}, {"max", {}}};
  for (size_t column = 0; column < columns; ++column) {
    // NaN values are left out before sorting, since they compare false with everything and would
    // break the order std::sort relies on. A column left with no values folds to NaN in all three
    // rows.
    std::vector<double> values;
    for (const row_s& row : rows)
      if (!std::isnan(row.values[column])) values.push_back(row.values[column]);
    std::sort(values.begin(), values.end());
    double none = std::nan("");
    folded[0].values.push_back(values.empty() ? none : values.front());
    // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
    folded[1].values.push_back(values.empty() ? none : values[values.size() / 2]);
    folded[2].values.push_back(values.empty() ? none : values.back());
  }
  return folded;
}

// Formats every cell before printing, because the widths depend on the longest text of each
// column. The rows are taken by value, since they may be folded here and the total is added to
// them.
void Print_table(FILE* out_p, const char* heading, const column_s* columns, size_t column_count,
                 std::vector<row_s> rows, const row_s* total_p, const char* noun) {
  // Taken before folding, because the note under the table has to give the real number of rows and
  // not the three that are left.
  size_t listed = rows.size();
  if (listed > SCREENFUL) rows = Fold(rows, column_count);
  // Added after folding, so the total never counts as the maximum of a column and is shown in long
  // and short tables alike.
  if (total_p != nullptr) rows.push_back(*total_p);

  std::vector<std::vector<std::string>> cells;
  // Index 0 is the name column, so column n of the table has its width at n + 1, as its cell has
  // in each line.
  std::vector<size_t> widths(column_count + 1, 0);
  widths[0] = std::strlen(heading);
  for (size_t column = 0; column < column_count; ++column)
    widths[column + 1] = std::strlen(columns[column].heading);
  for (const row_s& row : rows) {
    std::vector<std::string> line = {row.name};
    for (size_t column = 0; column < column_count; ++column)
      line.push_back(Format(row.values[column], columns[column].format));
    for (size_t at = 0; at < line.size(); ++at) widths[at] = std::max(widths[at], line[at].size());
    cells.push_back(line);
  }
  // Names are aligned left and numbers right, with two spaces between columns; the lines below use
  // the same widths.
  std::fprintf(out_p, "%-*s", static_cast<int>(widths[0]), heading);
  for (size_t column = 0; column < column_count; ++column)
    std::fprintf(out_p, "  %*s", static_cast<int>(widths[column + 1]), columns[column].heading);
  std::fputc('\n', out_p);
  for (const std::vector<std::string>& line : cells) {
    std::fprintf(out_p, "%-*s", static_cast<int>(widths[0]), line[0].c_str());
    for (size_t at = 1; at < line.size(); ++at)
      std::fprintf(out_p, "  %*s", static_cast<int>(widths[at]), line[at].c_str());
    std::fputc('\n', out_p);
  }
  if (listed > SCREENFUL)
    std::fprintf(out_p,
                 "(%zu %s: each column's minimum, median and maximum; --csv lists them all)\n",
                 listed, noun);
}

// Means and quantiles are worked out anew from the summed counts, not averaged over the guards'
// rows, so a busy guard weighs more than an idle one.
row_s Guard_total_row(const run_s* run_p, const totals_s* totals_p) {
  return Guard_row(run_p, "all guards", &totals_p->guards);
}

// The shares are the summed times over the summed region time. A thread that waits through all of
// its 1 ms and another that never waits in its 9 ms give 10% waiting, not 50%.
row_s Thread_total_row(const run_s* run_p, const totals_s* totals_p) {
  return Thread_row(run_p, "all threads", totals_p->region_ticks, totals_p->thread_acquisitions,
                    totals_p->thread_wait, totals_p->thread_hold);
}

std::vector<row_s> Guard_rows(const run_s* run_p, const profile_s* profile_p) {
  std::vector<row_s> rows;
  for (const guard_row_s& row : profile_p->guards) rows.push_back(Guard_row(run_p, row.name, &row));
  return rows;
}

// The text table and the CSV both take their thread rows from here, so they leave out the same
// idle threads; the total row is made from Sum and not from these.
std::vector<row_s> Thread_rows(const run_s* run_p, const profile_s* profile_p) {
  std::vector<row_s> rows;
  for (const thread_row_s& row : profile_p->threads) {
    if (!Shown_thread(&row)) continue;
    const thread_s* thread_p = row.record_p;
    rows.push_back(Thread_row(run_p, row.name, row.region_ticks, thread_p->acquisitions,
                              thread_p->wait_total, thread_p->hold_total));
  }
  return rows;
}

const char* Front_text(uint32_t front) {
  switch (front) {
    case FRONT_LIBGOMP:
      return "on libgomp, through its wrapped entry points";
    case FRONT_OMPT:
      return "on LLVM's libomp, through the OpenMP tools interface";
    // Covers FRONT_NONE and any value not listed above.
    default:
      return "with no OpenMP runtime";
  }
}

// Why there is nothing to show, or nullptr when there is.
const char* Nothing_seen(const profile_s* profile_p) {
  // The tests go from the earliest failure to the latest, and the first that holds gives the
  // reason. A library that was never loaded would fail the later tests too, and would then be
  // reported with a misleading cause.
  const header_s* header_p = profile_p->header_p;
  if (!header_p->attached)
    return "the profiler was not loaded into the program (a static or set-user-ID program "
           "ignores LD_PRELOAD): nothing was measured";
  if (header_p->front == FRONT_NONE)
    return "the process postprof started used no OpenMP runtime it could measure (libgomp, "
           "libomp); programs it starts are not measured: exec them";
  if (header_p->front == FRONT_OMPT && !header_p->tool_started)
    return "LLVM's runtime did not start the profiler's tool (is OMP_TOOL disabled?): "
           "nothing was measured";
  if (profile_p->guards.empty()) return "the program used no OpenMP lock or critical section";
  return nullptr;
}

// Prints a line only for what did happen, so a complete profile ends without any; the CSV report
// lists its counts even when they are zero.
void Print_warnings(FILE* out_p, const header_s* header_p, const totals_s* totals_p) {
  // One line covers all three counts, so some of them may read 0 when another does not.
  if (Count(header_p->lost_threads) + Count(header_p->lost_guards) +
          Count(header_p->lost_acquisitions) >
      0)
    std::fprintf(out_p,
                 "postprof: the profile could not grow: %" PRIu64 " threads, %" PRIu64
                 " guards and %" PRIu64 " acquisitions not measured\n",
                 Count(header_p->lost_threads), Count(header_p->lost_guards),
                 Count(header_p->lost_acquisitions));
  if (Count(header_p->capped_locks) + Count(header_p->capped_acquisitions) > 0)
    std::fprintf(
        out_p,
        "postprof: the profile keeps at most %s guards: %s initialised beyond that and "
        "%s of guards left without a record were not measured\n",
        Format_count(header_p->guard_cap).c_str(),
        Counted(static_cast<double>(Count(header_p->capped_locks)), "lock").c_str(),
        Counted(static_cast<double>(Count(header_p->capped_acquisitions)), "acquisition").c_str());
  if (Count(header_p->deep_acquisitions) > 0)
    std::fprintf(
        out_p,
        "postprof: %s made while their thread already held %u guards were not "
        "measured\n",
        Counted(static_cast<double>(Count(header_p->deep_acquisitions)), "acquisition").c_str(),
        header_p->held_cap);
  if (Count(header_p->unmatched_releases) > 0)
    std::fprintf(out_p, "postprof: %" PRIu64 " releases of guards not acquired through OpenMP\n",
                 Count(header_p->unmatched_releases));
  if (totals_p->unfinished > 0)
    std::fprintf(out_p,
                 "postprof: %" PRIu64
                 " acquisitions were still waiting or holding when the "
                 "program ended, and are not counted\n",
                 totals_p->unfinished);
  if (totals_p->failed_tests > 0)
    std::fprintf(out_p, "omp_test_lock found a lock held %s, not counted as acquisitions\n",
                 Counted(static_cast<double>(totals_p->failed_tests), "time").c_str());
  if (totals_p->region_cut)
    std::fprintf(
        out_p, "postprof: the program ended inside a parallel region; its time runs to the end\n");
}

// Where the trace's total bound first left a thread without room: the
// thread's name, and the nanoseconds from the start; false when it never did.
bool Trace_full_at(const run_s* run_p, const profile_s* profile_p, std::string* thread_p,
                   double* ns_p) {
  const header_s* header_p = profile_p->header_p;
  // A tick of 0 stands for "the bound was never reached", and the two outputs are then left
  // untouched.
  if (header_p->trace_full_ticks == 0) return false;
  *thread_p = "a thread";
  // Searches by the record's own index, as a row's place in the list need not be the same. When no
  // row matches, the name stays "a thread".
  for (const thread_row_s& row : profile_p->threads)
    if (row.record_p->index == header_p->trace_full_thread) *thread_p = row.name;
  // The ticks are unsigned, so a reading at or before the start is given as 0 instead of wrapping
  // round to a huge time.
  uint64_t ticks = header_p->trace_full_ticks;
  *ns_p = ticks > run_p->start_ticks ? Ns(run_p, ticks - run_p->start_ticks) : 0;
  return true;
}

// Writes one line in pieces: each clause brings its own leading punctuation and the newline comes
// last, so a clause can be left out without harm. A null path means no trace was written and
// nothing is printed.
void Print_trace_summary(FILE* out_p, const run_s* run_p, const profile_s* profile_p,
                         const totals_s* totals_p, const char* trace_path) {
  if (trace_path == nullptr) return;
  const header_s* header_p = profile_p->header_p;
  std::fprintf(out_p, "trace: %s events of the first %s of each thread in %s",
               Format_count(static_cast<double>(totals_p->events_kept)).c_str(),
               Format_count(header_p->trace_events).c_str(), trace_path);
  if (totals_p->events_cut > 0)
    std::fprintf(out_p, "; %s later events of %s threads cut (--trace-events sets the window)",
                 Format_count(static_cast<double>(totals_p->events_cut)).c_str(),
                 Format_count(static_cast<double>(totals_p->threads_cut)).c_str());
  std::string thread;
  double ns = 0;
  if (Trace_full_at(run_p, profile_p, &thread, &ns))
    std::fprintf(out_p,
                 ", and the bound of %s events of all threads was reached %s into the run, in "
                 "%s, each thread keeping from there on only what room it had (--trace-total "
                 "sets it)",
                 Format_count(static_cast<double>(header_p->trace_total)).c_str(),
                 Format_time(ns).c_str(), thread.c_str());
  if (Count(header_p->lost_events) > 0)
    std::fprintf(out_p, "; %s events found no room",
                 Format_count(static_cast<double>(Count(header_p->lost_events))).c_str());
  std::fputc('\n', out_p);
}

// Quotes the text only when a comma, a quote or a newline would upset the line, and doubles the
// quotes inside: a "b" becomes "a ""b""".
std::string Csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Writes digits without grouping or units, since a comma would split the field; NaN becomes an
// empty field, which a reader can tell from 0. Times are rounded to whole nanoseconds.
std::string Csv_number(double value, format_e format) {
  if (std::isnan(value)) return "";
  char text[32];
  if (format == FORMAT_SHARE)
    std::snprintf(text, sizeof text, "%.4f", value);
  else
    std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// One CSV line: the record kind, the name, then fields by column name.
struct csv_line_s {
  // Written without quoting, so it must be a plain word free of commas. The pointer is not owned,
  // and neither are the column names in fields.
  const char* record;
  std::string name;
  // May be in any order and leave columns out; Print_csv_line puts each value under its column.
  std::vector<std::pair<const char*, std::string>> fields;
};

// Sets the order of the header and of every line. A field whose name is not in this list is
// dropped without notice, so a new field needs its name here as well.
const char* const CSV_COLUMNS[] = {
    "acquisitions",   "found_held",  "failed_tests",  "wait_total_ns", "wait_mean_ns",
    "wait_median_ns", "wait_p99_ns", "wait_max_ns",   "hold_total_ns", "hold_mean_ns",
    "hold_max_ns",    "region_ns",   "waiting_share", "holding_share", "rest_share",
    "low_ns",         "high_ns",     "count",
};

void Print_csv_line(FILE* out_p, const csv_line_s* line_p) {
  std::fprintf(out_p, "%s,%s", line_p->record, Csv_field(line_p->name).c_str());
  // Goes by the columns and not by the fields, so every line has the same number of commas, with
  // nothing between them where the line has no such field.
  for (const char* column : CSV_COLUMNS) {
    std::string value;
    // Does not stop at the first match: if a name occurs twice, the later field is the one
    // written.
    for (const auto& field : line_p->fields)
      if (std::strcmp(field.first, column) == 0) value = field.second;
    std::fprintf(out_p, ",%s", value.c_str());
  }
  std::fputc('\n', out_p);
}

// Takes the failed tests separately because the guard row, made for the text table, has no column
// for them.
void Print_guard_csv(FILE* out_p, const char* record, const row_s* row_p, uint64_t failed_tests) {
  const char* const names[] = {"acquisitions",   "found_held",  "wait_total_ns", "wait_mean_ns",
                               "wait_median_ns", "wait_p99_ns", "wait_max_ns",   "hold_total_ns",
                               "hold_mean_ns",   "hold_max_ns"};
  // Catches a column added to one list only; it compares lengths, so the order still has to be
  // kept by hand.
  static_assert(std::size(names) == std::size(GUARD_COLUMNS));
  csv_line_s line{record, row_p->name, {{"failed_tests", std::to_string(failed_tests)}}};
  for (size_t column = 0; column < std::size(GUARD_COLUMNS); ++column)
    line.fields.push_back(
        {names[column], Csv_number(row_p->values[column], GUARD_COLUMNS[column].format)});
  Print_csv_line(out_p, &line);
}

void Print_thread_csv(FILE* out_p, const char* record, const row_s* row_p) {
  const char* const names[] = {"region_ns", "acquisitions", "waiting_share", "holding_share",
                               "rest_share"};
  static_assert(std::size(names) == std::size(THREAD_COLUMNS));
  csv_line_s line{record, row_p->name, {}};
  for (size_t column = 0; column < std::size(THREAD_COLUMNS); ++column)
    line.fields.push_back(
        {names[column], Csv_number(row_p->values[column], THREAD_COLUMNS[column].format)});
  Print_csv_line(out_p, &line);
}

// Writes one line for each bucket that has waits in it, from the lowest up; the bounds are
// converted from ticks, while the count is written as it is.
void Print_buckets_csv(FILE* out_p, const run_s* run_p, const std::string& name,
                       const std::vector<uint64_t>& buckets) {
  for (int bucket = 0; bucket < static_cast<int>(buckets.size()); ++bucket) {
    if (buckets[bucket] == 0) continue;
    // A bucket ends where the next one begins. The last has no next, so its upper bound is NaN and
    // the field stays empty.
    double high = bucket + 1 < BUCKETS ? Ns(run_p, Bucket_low(bucket + 1)) : std::nan("");
    csv_line_s line{"bucket", name, {}};
    line.fields.push_back({"low_ns", Csv_number(Ns(run_p, Bucket_low(bucket)), FORMAT_TIME)});
    line.fields.push_back({"high_ns", Csv_number(high, FORMAT_TIME)});
    line.fields.push_back({"count", std::to_string(buckets[bucket])});
    Print_csv_line(out_p, &line);
  }
}

void Print_count_csv(FILE* out_p, const char* record, const std::string& name, int64_t count) {
  csv_line_s line{record, name, {{"count", std::to_string(count)}}};
  Print_csv_line(out_p, &line);
}

}  // namespace

// Uses only what the launcher itself saw of the run, as there is no profile to draw on.
void Write_no_profile(FILE* out_p, const run_s* run_p) {
  std::fprintf(out_p, "postprof: %s: %s after %.3f s; the profile could not be read\n",
               Command_text(run_p).c_str(), Ending_text(run_p).c_str(), run_p->seconds);
}

void Write_text_report(FILE* out_p, const run_s* run_p, const profile_s* profile_p,
                       const char* trace_path) {
  const header_s* header_p = profile_p->header_p;
  std::fprintf(out_p, "postprof: %s: %s after %.3f s\n", Command_text(run_p).c_str(),
               Ending_text(run_p).c_str(), run_p->seconds);
  const char* nothing = Nothing_seen(profile_p);
  if (nothing != nullptr) {
    std::fprintf(out_p, "postprof: %s\n", nothing);
    return;
  }
  // Ticks per nanosecond are the same as GHz, so 0.4 ns a tick is shown as 2.50 GHz. The other
  // clock has no such rate worth showing.
  if (header_p->clock == CLOCK_CYCLES)
    std::fprintf(out_p, "measured %s; times from the cycle counter (%.2f GHz)\n",
                 Front_text(header_p->front), 1 / run_p->ns_per_tick);
  else
    std::fprintf(out_p, "measured %s; times from CLOCK_MONOTONIC\n", Front_text(header_p->front));
  std::fprintf(out_p,
               "the clock's floor: %s (%s) between back-to-back readings; every wait and hold "
               "includes it\n\n",
               Format_time(Ns(run_p, header_p->clock_floor)).c_str(),
               Counted(static_cast<double>(header_p->clock_floor), "tick").c_str());

  totals_s totals;
  // Must come before the total rows, Derive, the trace summary and the warnings, which all read
  // these totals.
  Sum(profile_p, &totals);
  row_s guard_total = Guard_total_row(run_p, &totals);
  Print_table(out_p, "guard", GUARD_COLUMNS, std::size(GUARD_COLUMNS), Guard_rows(run_p, profile_p),
              &guard_total, "guards");
  std::fputc('\n', out_p);
  row_s thread_total = Thread_total_row(run_p, &totals);
  Print_table(out_p, "thread", THREAD_COLUMNS, std::size(THREAD_COLUMNS),
              Thread_rows(run_p, profile_p), &thread_total, "threads");
  std::fprintf(
      out_p,
      "(waiting, holding and the rest: shares of each thread's time in its parallel region)\n\n");

  derived_s derived = Derive(run_p, profile_p, &totals);
  std::string program = Base_name(run_p->command[0]);
  // There are three outcomes: the counts, the reason they are left out, or nothing for a program
  // that is not an exchange program.
  if (derived.shown)
    std::fprintf(out_p, "%s: %s sends (%s x %s), %s guarded removals, %s unguarded removals\n",
                 program.c_str(), Format_count(static_cast<double>(derived.sends)).c_str(),
                 Counted(derived.threads, "thread").c_str(),
                 Counted(derived.messages, "message").c_str(),
                 Format_count(static_cast<double>(derived.guarded)).c_str(),
                 Format_count(static_cast<double>(derived.unguarded)).c_str());
  else if (!derived.reason.empty())
    std::fprintf(out_p, "%s: sends and removals left out: %s\n", program.c_str(),
                 derived.reason.c_str());
  Print_trace_summary(out_p, run_p, profile_p, &totals, trace_path);
  Print_warnings(out_p, header_p, &totals);
}

// Every record has the same columns, and the first field tells what kind it is. Unlike the text
// tables, guards and threads are never folded here, however many there are.
void Write_csv_report(FILE* out_p, const run_s* run_p, const profile_s* profile_p) {
  std::fprintf(out_p, "record,name");
  for (const char* column : CSV_COLUMNS) std::fprintf(out_p, ",%s", column);
  std::fputc('\n', out_p);
  // The status goes in the count column, as a shell would give it: a run ended by signal 11 has
  // 139.
  Print_count_csv(out_p, "run", Command_text(run_p), Exit_status(run_p));
  const char* nothing = Nothing_seen(profile_p);
  if (nothing != nullptr) {
    // The reason takes the place of the name, and the report ends after it, so a reader has to
    // expect a file without guard or total lines.
    Print_count_csv(out_p, "nothing", nothing, 0);
    return;
  }

  // The same floor in two units: nanoseconds under low_ns and ticks under count.
  csv_line_s floor{
      "clock",
      "floor of back-to-back readings",
      {{"low_ns", Csv_number(Ns(run_p, profile_p->header_p->clock_floor), FORMAT_TIME)},
       {"count", std::to_string(profile_p->header_p->clock_floor)}}};
  Print_csv_line(out_p, &floor);

  totals_s totals;
  Sum(profile_p, &totals);
  // Each guard's line is followed by its own buckets, which repeat the guard's name so that they
  // can be matched without relying on the order.
  for (const guard_row_s& guard : profile_p->guards) {
    row_s row = Guard_row(run_p, guard.name, &guard);
    Print_guard_csv(out_p, "guard", &row, Count(guard.record_p->failed_tests));
    Print_buckets_csv(out_p, run_p, guard.name, guard.buckets);
  }
  row_s guard_total = Guard_total_row(run_p, &totals);
  Print_guard_csv(out_p, "total", &guard_total, totals.failed_tests);
  Print_buckets_csv(out_p, run_p, guard_total.name, totals.guards.buckets);
  for (const row_s& row : Thread_rows(run_p, profile_p)) Print_thread_csv(out_p, "thread", &row);
  row_s thread_total = Thread_total_row(run_p, &totals);
  Print_thread_csv(out_p, "total", &thread_total);
  Print_count_csv(out_p, "releases", "all threads", static_cast<int64_t>(totals.thread_releases));

  derived_s derived = Derive(run_p, profile_p, &totals);
  // Only the counts are written; the reason for leaving them out appears in the text report alone.
  if (derived.shown) {
    Print_count_csv(out_p, "derived", "sends", derived.sends);
    Print_count_csv(out_p, "derived", "guarded removals", derived.guarded);
    Print_count_csv(out_p, "derived", "unguarded removals", derived.unguarded);
  }
  if (profile_p->header_p->trace_events > 0) {
    Print_count_csv(out_p, "trace", "events kept", static_cast<int64_t>(totals.events_kept));
    Print_count_csv(out_p, "trace", "events cut", static_cast<int64_t>(totals.events_cut));
    Print_count_csv(out_p, "trace", "total bound",
                    static_cast<int64_t>(profile_p->header_p->trace_total));
    std::string thread;
    double ns = 0;
    if (Trace_full_at(run_p, profile_p, &thread, &ns)) {
      // The count column holds a time here: the nanoseconds from the start until the bound was
      // reached.
      csv_line_s line{"trace", "total bound reached", {{"count", Csv_number(ns, FORMAT_TIME)}}};
      Print_csv_line(out_p, &line);
    }
  }
  const header_s* header_p = profile_p->header_p;
  // Written in full even when all are zero, so a reader finds the same rows in every measured run.
  // The first row already includes the acquisitions beyond the cap and those beyond the guards
  // held at once, so adding up the rows would count them twice.
  struct {
    const char* name;
    uint64_t count;
  } const lost[] = {
      {"acquisitions not measured", Lost_acquisitions(header_p)},
      {"threads not measured", Count(header_p->lost_threads)},
      {"guards not measured", Count(header_p->lost_guards)},
      {"releases of guards not acquired", Count(header_p->unmatched_releases)},
      {"acquisitions unfinished", totals.unfinished},
      {"locks beyond the guard cap", Count(header_p->capped_locks)},
      {"acquisitions of guards beyond the cap", Count(header_p->capped_acquisitions)},
      {"acquisitions beyond the guards held at once", Count(header_p->deep_acquisitions)},
  };
  for (const auto& row : lost)
    Print_count_csv(out_p, "lost", row.name, static_cast<int64_t>(row.count));
  Print_count_csv(out_p, "memory", "profile bytes", static_cast<int64_t>(profile_p->size));
}

}  // namespace postprof
