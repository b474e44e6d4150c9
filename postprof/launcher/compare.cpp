/*
 * Reads CSV profiles back into the profile model and prints two or more of them side by side.
 * Compare_profiles drives it: each path goes through Read_csv_profile, which splits the text with
 * Next_csv_row, checks the mark, the format and the columns, and hands the rows one at a time to
 * Take_row; Write_comparison then prints from the filled profiles. Row order matters while
 * reading: the run row comes first, and a guard's sites and buckets follow their guard. Helpers
 * that check a row return the reason it is wrong, or an empty text, and the comparison is written
 * only after every profile has been read.
 */
#include "compare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "report_csv.hpp"
#include "report_text.hpp"

namespace postprof {

namespace {

// One CSV row by column name.
struct csv_row_s {
  // Both vectors are borrowed, so a csv_row_s must not outlive them; Read_csv_profile makes a new
  // one for each row over the same two vectors.
  const std::vector<std::string>* fields_p;
  const std::vector<std::string>* columns_p;

  // A linear search by column name, the first match winning. A column that is missing reads like
  // an empty field, which the callers turn into 0 or a default.
  const std::string& operator[](const char* column) const {
    // Static because a reference to it leaves the function.
    static const std::string none;
    for (size_t at = 0; at < columns_p->size() && at < fields_p->size(); ++at)
      if ((*columns_p)[at] == column) return (*fields_p)[at];
    return none;
  }
};

// An empty field counts as 0, and a number out of range is clamped to the nearest limit by
// strtoll.
int64_t Integer(const std::string& text) {
  return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
}

double Real(const std::string& text) { return text.empty() ? 0 : std::strtod(text.c_str(), nullptr); }

// "F at FILE:LINE", "F in OBJECT", "FILE:LINE", or anything else, back into a where_s.
where_s Where_of(const std::string& text) {
  where_s where;
  // The last " at " splits the text, so a function name that contains one itself stays whole.
  size_t at = text.rfind(" at ");
  std::string place = at == std::string::npos ? text : text.substr(at + 4);
  size_t colon = place.rfind(':');
  // A line number needs at least one digit after the last colon and nothing but digits to the end.
  // The colons of "std::sort" therefore do not make it a file and a line.
  bool has_line = colon != std::string::npos && colon + 1 < place.size() &&
                  place.find_first_not_of("0123456789", colon + 1) == std::string::npos;
  if (has_line) {
    where.file = place.substr(0, colon);
    where.line = std::atoi(place.c_str() + colon + 1);
    // A bare "FILE:LINE" has no " at ", and its function stays empty.
    if (at != std::string::npos) where.function = text.substr(0, at);
    return where;
  }
  // Searched in the whole text, not in place: an " at " without a line number after it does not
  // count as a split.
  size_t in = text.rfind(" in ");
  if (in != std::string::npos) {
    where.function = text.substr(0, in);
    where.object = text.substr(in + 4);
  } else {
    where.function = text;
  }
  return where;
}

// Gives equal texts one entry in profile_p->sites. The map holds indexes into that very list, so
// the two must start empty together and be filled only here; an empty text gets NO_INDEX and no
// entry.
uint32_t Site_index(profile_s* profile_p, std::map<std::string, uint32_t>* sites_p,
                    const std::string& text) {
  if (text.empty()) return NO_INDEX;
  auto found = sites_p->find(text);
  if (found != sites_p->end()) return found->second;
  // Taken before the push, when the size is still the position the new entry will have.
  uint32_t index = static_cast<uint32_t>(profile_p->sites.size());
  profile_p->sites.push_back(Where_of(text));
  (*sites_p)[text] = index;
  return index;
}

// Guard, site and total rows share these columns, so all three are read here. An empty field
// becomes a zero count or time.
counts_s Counts_of(const csv_row_s& row) {
  counts_s counts;
  counts.acquisitions = static_cast<uint64_t>(Integer(row["acquisitions"]));
  counts.found_held = static_cast<uint64_t>(Integer(row["found_held"]));
  counts.failed_tests = static_cast<uint64_t>(Integer(row["failed_tests"]));
  counts.reentries = static_cast<uint64_t>(Integer(row["reentries"]));
  counts.wait_ns = Real(row["wait_total_ns"]);
  counts.wait_max_ns = Real(row["wait_max_ns"]);
  counts.hold_ns = Real(row["hold_total_ns"]);
  counts.hold_max_ns = Real(row["hold_max_ns"]);
  return counts;
}

// A field for a message: a line's worth at most.
std::string Shortened(const std::string& text) {
  // A text of 40 bytes stays whole; one of 41 becomes its first 40 and three dots.
  constexpr size_t MOST = 40;
  return text.size() <= MOST ? text : text.substr(0, MOST) + "...";
}

// A decimal number as the CSV writes one (no hex, no words, no spaces).
bool Is_number(const std::string& text) {
  // The characters are checked first because strtod by itself would also take leading spaces, hex,
  // "inf" and "nan".
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end_p = nullptr;
  double value = std::strtod(text.c_str(), &end_p);
  // Texts such as "-" or "1-2" pass the character check but stop strtod before their end. One such
  // as "1e999" is read to its end but overflows to infinity, so it is refused too.
  return *end_p == '\0' && std::isfinite(value);
}

// Why a row cannot be read against its columns, or "": every column, and a
// number (or nothing) in each but the record, its name and where.
std::string Wrong_field(const std::vector<std::string>& fields,
                        const std::vector<std::string>& columns) {
  // Equal sizes let the loop below use one index for both vectors, and let Read_csv_profile look
  // at fields[0] once this has passed.
  if (fields.size() != columns.size())
    return std::to_string(fields.size()) + " fields where the columns are " +
           std::to_string(columns.size());
  for (size_t at = 0; at < fields.size(); ++at) {
    const std::string& column = columns[at];
    // Empty fields are allowed everywhere, since Integer and Real read them as 0.
    if (fields[at].empty() || column == "record" || column == "name" || column == "where")
      continue;
    if (!Is_number(fields[at]))
      return "'" + Shortened(fields[at]) + "' in column " + column + " is not a number";
  }
  return "";
}

// The first column the reader needs that a columns row lacks, or "".
std::string Missing_column(const std::vector<std::string>& columns) {
  // Only absence is an error. Extra columns are let through, though Wrong_field still wants a
  // number or nothing in them.
  for (const char* needed : {"record", "name"})
    if (std::find(columns.begin(), columns.end(), needed) == columns.end()) return needed;
  for (const char* needed : CSV_COLUMNS)
    if (std::find(columns.begin(), columns.end(), needed) == columns.end()) return needed;
  return "";
}

// Counts in the half-open range from `from` up to but not including `to`. Only '\n' counts, so a
// "\r\n" pair is one line.
size_t Newlines(const std::string& text, size_t from, size_t to) {
  return static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(from),
                                        text.begin() + static_cast<ptrdiff_t>(to), '\n'));
}

// Where the row that Next_csv_row reads from `from` begins: past the empty lines before it.
size_t Row_start(const std::string& text, size_t from) {
  // Used for error messages, so that the line named is the row's own and not that of an empty line
  // before it.
  size_t start = text.find_first_not_of("\r\n", from);
  return start == std::string::npos ? text.size() : start;
}

// A file's bytes; false with errno set when it cannot be read (a folder among them).
bool Read_whole_file(const std::string& path, std::string* text_p) {
  // O_CLOEXEC keeps the descriptor out of any program this process executes.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroed so that a failed fstat leaves a mode that is neither a folder nor a regular file; the
  // reading then goes on without reserving room.
  struct stat status {};
  // Opening a folder for reading succeeds, so it has to be told apart here.
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EISDIR;
    return false;
  }
  constexpr size_t PIECE = 1 << 20;
  // room for the last piece's read too, so that the text is never copied as it grows
  if (S_ISREG(status.st_mode)) text_p->reserve(static_cast<size_t>(status.st_size) + PIECE);
  // Each turn grows the text by one piece, reads into the new part and cuts the text back to what
  // arrived. This also works for pipes and other files whose size is not known beforehand.
  for (;;) {
    size_t had = text_p->size();
    text_p->resize(had + PIECE);
    ssize_t got = read(fd, text_p->data() + had, PIECE);
    // Saved at once, because the resize and the close below may change errno.
    int error = errno;
    // A failed read returns -1, which must count as no bytes rather than shrink the text or wrap
    // around.
    text_p->resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && error == EINTR) continue;
    if (got <= 0) {
      close(fd);
      errno = error;
      // Zero bytes mean the end of the file and success. After a failure the text keeps whatever
      // was read before it.
      return got == 0;
    }
  }
}

// The kind is told by the start of the guard's name, so "nest lock 3" is a GUARD_NEST_LOCK. The
// lengths 8 and 9 must match the literals beside them, and any other name counts as a plain lock.
uint32_t Kind_of(const std::string& name) {
  if (name.compare(0, 8, "critical") == 0) return GUARD_CRITICAL;
  if (name.compare(0, 9, "nest lock") == 0) return GUARD_NEST_LOCK;
  return GUARD_LOCK;
}

// One CSV row into the model; why it cannot be, or "".
std::string Take_row(profile_s* profile_p, std::map<std::string, uint32_t>* sites_p,
                     const csv_row_s& row) {
  // The record chooses the branch, and in many branches the name then chooses the member. A name
  // not listed in such a branch is passed over, while an unknown record is an error.
  const std::string& record = row["record"];
  const std::string& name = row["name"];
  run_s* run_p = &profile_p->run;
  if (record == "run") {
    // the words as Command_text joined them, so that it gives the same text back
    for (size_t from = 0, space; from <= name.size(); from = space + 1) {
      space = name.find(' ', from);
      if (space == std::string::npos) space = name.size();
      // Two spaces in a row give an empty word between them, and a trailing space gives an empty
      // last word: "a  b" becomes "a", "" and "b". The loop's <= is what lets that last empty word
      // in.
      run_p->command.push_back(name.substr(from, space - from));
    }
    // The run row keeps its exit status in the count column and its seconds in the value column.
    run_p->status = static_cast<int>(Integer(row["count"]));
    run_p->seconds = Real(row["value"]);
  } else if (record == "signal") {
    run_p->signal = static_cast<int>(Integer(row["count"]));
    // Overrides the status taken from the run row, which relies on the run row coming first;
    // Read_csv_profile sees to that.
    run_p->status = -1;
  } else if (record == "machine") {
    if (name == "processors") profile_p->cpus = static_cast<uint32_t>(Integer(row["count"]));
    if (name == "team") profile_p->team = static_cast<uint32_t>(Integer(row["count"]));
    const char* const loads[] = {"load average 1 min", "load average 5 min",
                                 "load average 15 min"};
    // The position in loads is the position in load_average, so "load average 5 min" fills entry
    // 1.
    for (int at = 0; at < 3; ++at)
      if (name == loads[at]) run_p->load_average[at] = Real(row["value"]);
    // The runtime's name stands in the where column; anything but the two names known here becomes
    // FRONT_NONE.
    if (name == "runtime")
      profile_p->front = row["where"] == "libgomp"  ? FRONT_LIBGOMP
                         : row["where"] == "libomp" ? FRONT_OMPT
                                                    : FRONT_NONE;
  } else if (record == "clock") {
    if (name == "floor of back-to-back readings") {
      profile_p->clock_floor_ticks = static_cast<uint64_t>(Integer(row["count"]));
      profile_p->clock_floor_ns = Real(row["low_ns"]);
    } else if (name == "nanoseconds per tick") {
      run_p->ns_per_tick = Real(row["value"]);
      profile_p->clock = row["where"] == "cycle counter" ? CLOCK_CYCLES : CLOCK_NANOSECONDS;
    }
  } else if (record == "nothing") {
    // A text here that is not empty is what makes Write_comparison treat the run as unmeasured.
    profile_p->nothing = name;
  } else if (record == "guard") {
    guard_row_s guard;
    guard.name = name;
    guard.kind = Kind_of(name);
    guard.init_site = Site_index(profile_p, sites_p, row["where"]);
    guard.counts = Counts_of(row);
    // The guard is now the last in the list, which is where the site and bucket rows that follow
    // look for it.
    profile_p->guards.push_back(guard);
  } else if (record == "site" || record == "bucket") {
    // a guard's sites and buckets follow it; the buckets of all guards follow their total
    bool all = record == "bucket" && name == "all guards";
    // After a guard row "lock 1", a site or bucket row of "lock 2" is refused instead of being
    // added to the wrong guard. Buckets of "all guards" need no guard before them, but a site row
    // of that name gets no such exception.
    if (!all && (profile_p->guards.empty() || profile_p->guards.back().name != name))
      return "a " + record + " row of " + name + ", which is not the guard before it";
    if (record == "site") {
      profile_p->guards.back().sites.push_back(
          {Site_index(profile_p, sites_p, row["where"]), Counts_of(row)});
      return "";
    }
    bucket_s bucket{Real(row["low_ns"]), Real(row["high_ns"]),
                    static_cast<uint64_t>(Integer(row["count"]))};
    (all ? profile_p->waits : profile_p->guards.back().waits).push_back(bucket);
  } else if (record == "total") {
    // all threads' total: their own rows add up to it
    if (name == "all guards") profile_p->totals = Counts_of(row);
  } else if (record == "thread") {
    thread_row_s thread;
    thread.name = name;
    // "thread 3" gives 3; under any other name the member keeps its default.
    if (name.compare(0, 7, "thread ") == 0) thread.omp_thread = std::atoi(name.c_str() + 7);
    thread.region_ns = Real(row["region_ns"]);
    thread.after_ns = Real(row["after_ns"]);
    thread.wait_ns = Real(row["wait_total_ns"]);
    thread.hold_ns = Real(row["hold_total_ns"]);
    thread.acquisitions = static_cast<uint64_t>(Integer(row["acquisitions"]));
    // A thread row keeps its releases in the count column.
    thread.releases = static_cast<uint64_t>(Integer(row["count"]));
    thread.reentries = static_cast<uint64_t>(Integer(row["reentries"]));
    // An empty field leaves the member's default in place, where Integer alone would write a 0.
    // The voluntary switches below are handled in the same way.
    if (!row["involuntary_switches"].empty())
      thread.involuntary_switches = Integer(row["involuntary_switches"]);
    if (!row["voluntary_switches"].empty())
      thread.voluntary_switches = Integer(row["voluntary_switches"]);
    profile_p->threads.push_back(thread);
  } else if (record == "exchange") {
    exchange_s* exchange_p = &profile_p->exchange;
    if (name == "sends") {
      // Only a sends row sets this; without one, Write_comparison shows "-" for this run's
      // exchange figures.
      exchange_p->shown = true;
      exchange_p->sends = Integer(row["count"]);
      exchange_p->send_where = row["where"];
    } else if (name == "guarded removals") {
      exchange_p->guarded = Integer(row["count"]);
      exchange_p->removal_where = row["where"];
    } else if (name == "unguarded removals") {
      exchange_p->unguarded = Integer(row["count"]);
    } else if (name == "expected sends") {
      exchange_p->expected_sends = Integer(row["count"]);
    } else if (name == "left out") {
      exchange_p->reason = row["where"];
    } else if (name == "mismatch") {
      exchange_p->mismatch = row["where"];
    }
  } else if (record == "trace") {
    window_s* window_p = &profile_p->window;
    if (name == "window") {
      window_p->ended_by = row["where"];
      // Told by the field being filled and not by its value, since a window may begin at 0 and
      // Real turns an empty field into 0 as well.
      window_p->present = !row["low_ns"].empty();
      window_p->from_ns = Real(row["low_ns"]);
      window_p->to_ns = Real(row["high_ns"]);
      window_p->candidate = static_cast<int32_t>(Integer(row["value"]));
    } else if (name == "events per thread") {
      window_p->events_per_thread = static_cast<uint32_t>(Integer(row["count"]));
    } else if (name == "total bound") {
      window_p->events_total = static_cast<uint64_t>(Integer(row["count"]));
    }
  } else if (record == "lost") {
    lost_s* lost_p = &profile_p->lost;
    // Pairs each row name with the counter it fills, so a new counter needs one line here and no
    // new branch.
    struct {
      const char* name;
      uint64_t* count_p;
    } const counts[] = {
        {"acquisitions not measured", &lost_p->acquisitions},
        {"threads not measured", &lost_p->threads},
        {"guards not measured", &lost_p->guards},
        {"releases of guards not acquired", &lost_p->unmatched_releases},
        {"acquisitions unfinished", &lost_p->unfinished},
        {"locks beyond the guard cap", &lost_p->capped_locks},
        {"acquisitions of guards beyond the cap", &lost_p->capped_acquisitions},
        {"acquisitions beyond the guards held at once", &lost_p->deep_acquisitions},
        {"trace events not kept", &lost_p->events},
    };
    for (const auto& count : counts)
      if (name == count.name) *count.count_p = static_cast<uint64_t>(Integer(row["count"]));
    // Stands apart from the table because it keeps a text, not a count.
    if (name == "profile stopped growing") lost_p->growth = row["where"];
  } else if (record == "warning") {
    profile_p->warnings.push_back(name);
  } else if (record == "memory") {
    profile_p->profile_bytes = static_cast<uint64_t>(Integer(row["count"]));
  } else if (record != "releases") {  // all threads' releases: the threads' rows hold them
    return "an unknown record, '" + Shortened(record) + "'";
  }
  return "";
}

// --- the comparison ---

struct run_sums_s {
  // The times are in nanoseconds, added up over the threads that Sums_of counts.
  double region_ns = 0;
  double wait_ns = 0;
  double hold_ns = 0;
  double rest_ns = 0;
  // Threads that took part, which can be fewer than the profile lists.
  size_t threads = 0;
};

// Boils a profile down to the figures that the tables and sentences compare. Waiting, holding and
// the rest are each thread's shares multiplied by its region time, not the raw times of its row.
run_sums_s Sums_of(const profile_s* profile_p) {
  run_sums_s sums;
  for (const thread_row_s& thread : profile_p->threads) {
    // A thread with neither region time nor an acquisition did nothing to compare, and would only
    // raise the thread count.
    if (thread.region_ns <= 0 && thread.acquisitions == 0) continue;
    ++sums.threads;
    shares_s shares = Shares_of(thread.region_ns, thread.wait_ns, thread.hold_ns);
    sums.region_ns += thread.region_ns;
    // With a waiting share of 0.25 and a region of 4 s, this adds 1 s.
    sums.wait_ns += shares.waiting * thread.region_ns;
    sums.hold_ns += shares.holding * thread.region_ns;
    sums.rest_ns += shares.rest * thread.region_ns;
  }
  return sums;
}

// Takes two passes, since the widest cell of a column must be known before the first line is
// printed. Rows may differ in length.
void Print_columns(FILE* out_p, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const std::vector<std::string>& row : rows)
    for (size_t at = 0; at < row.size(); ++at) {
      // The index rises by one, so a single push is enough to make room for it.
      if (widths.size() <= at) widths.push_back(0);
      widths[at] = std::max(widths[at], row[at].size());
    }
  for (const std::vector<std::string>& row : rows) {
    std::string line;
    for (size_t at = 0; at < row.size(); ++at) {
      if (at == 0) {
        // The first column holds names and is padded on the right; the others are padded on the
        // left so that figures line up at their ends. In a column 5 wide, "12" gets the two
        // separating spaces and three more.
        line += row[at] + std::string(widths[at] - row[at].size(), ' ');
      } else {
        line += "  " + std::string(widths[at] - row[at].size(), ' ') + row[at];
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(out_p, "%s\n", line.c_str());
  }
}

// The command as a reader names it: the program without its folder.
std::string Short_command(const profile_s* profile_p) {
  // The slash is looked for only up to the first space, so that slashes in the arguments are left
  // alone: "/opt/bin/post 4 in/x" becomes "post 4 in/x".
  std::string text = Command_text(&profile_p->run);
  size_t space = text.find(' ');
  size_t slash = text.rfind('/', space == std::string::npos ? text.size() : space);
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// A whole of zero gives a share of 0 instead of a division by zero.
std::string Time_and_share(double ns, double whole_ns) {
  return Format_time(ns) + " (" + Format_share(whole_ns > 0 ? ns / whole_ns : 0) + ")";
}

std::string Signed_time(double ns) {
  std::string text = Format_time(ns);
  // Only a gain gets its sign here. Zero has none, and a negative time is left as Format_time
  // writes it.
  if (ns > 0) text.insert(0, 1, '+');
  return text;
}


// "3.33 s more waiting", "0.10 s less holding"
std::string More_or_less(double ns, const char* what) {
  // The word carries the direction, so the time is given without a sign; a difference of exactly
  // zero reads as "more".
  return Format_time(std::fabs(ns)) + (ns >= 0 ? " more " : " less ") + what;
}

// The sentence a lecturer reads out: which run spent more thread time,
// how much more, and what the difference is made of.
std::string Difference_sentence(const profile_s* a_p, const profile_s* b_p) {
  run_sums_s a = Sums_of(a_p);
  run_sums_s b = Sums_of(b_p);
  // On a tie the first run counts as the one with more, so the difference is never negative.
  const profile_s* more_p = a.region_ns >= b.region_ns ? a_p : b_p;
  const profile_s* less_p = more_p == a_p ? b_p : a_p;
  const run_sums_s& more = more_p == a_p ? a : b;
  const run_sums_s& less = more_p == a_p ? b : a;
  double difference = more.region_ns - less.region_ns;
  double waiting = more.wait_ns - less.wait_ns;
  // Stays empty when both runs took the same thread time, as there is then nothing to take a
  // percentage of.
  char share[64] = "";
  if (difference > 0)
    std::snprintf(share, sizeof share, " (%.0f%% of the difference)", 100 * waiting / difference);
  // The parts can point against the whole: if thread time grew by 2 s and waiting by 3 s, the
  // sentence gives 150% of the difference, and holding or the rest can then read "less".
  return Short_command(more_p) + " spent " + Format_time(more.region_ns) +
         " of thread time against " + Format_time(less.region_ns) + " for " +
         Short_command(less_p) + ", " + Format_time(difference) + " more: " +
         More_or_less(waiting, "waiting") + share + ", " +
         More_or_less(more.hold_ns - less.hold_ns, "holding") + " and " +
         More_or_less(more.rest_ns - less.rest_ns, "of the rest") + ".";
}

// Each site's counts over all its guards, by its text.
std::map<std::string, counts_s> Sites_of(const profile_s* profile_p) {
  // Keyed by text because site indexes belong to one profile, and the same place may have another
  // index in the next.
  std::map<std::string, counts_s> sites;
  for (const guard_row_s& guard : profile_p->guards)
    for (const site_use_s& use : guard.sites) {
      std::string text =
          use.site < profile_p->sites.size() ? Where_text(&profile_p->sites[use.site]) : "";
      // The first use of a text creates its entry, and later guards add to it. Sites outside the
      // list or without a text are gathered under one name.
      Add_counts(&sites[text.empty() ? "an unknown place" : text], &use.counts);
    }
  return sites;
}

void Print_sites(FILE* out_p, const std::vector<profile_s>& profiles) {
  std::vector<std::map<std::string, counts_s>> sites;
  // The most waiting a site caused in any one run. It decides the order, so a place that was heavy
  // in one run ranks high even if the others never reached it.
  std::map<std::string, double> heaviest;
  for (const profile_s& profile : profiles) {
    sites.push_back(Sites_of(&profile));
    for (const auto& [text, counts] : sites.back())
      heaviest[text] = std::max(heaviest[text], counts.wait_ns);
  }
  if (heaviest.empty()) return;
  std::vector<std::pair<std::string, double>> order(heaviest.begin(), heaviest.end());
  // The pairs come from a map in order of their text, and the stable sort keeps that order among
  // sites with equal waiting, so the output is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::vector<std::string>> rows = {{"site (acquisitions, waiting)"}};
  for (size_t at = 0; at < profiles.size(); ++at) rows[0].push_back(Run_label(at));
  // Keeps the table to half a screenful; the closing line tells how many sites were left out.
  size_t listed = std::min<size_t>(order.size(), SCREENFUL / 2);
  for (size_t at = 0; at < listed; ++at) {
    std::vector<std::string> row = {order[at].first};
    for (const auto& of_run : sites) {
      auto found = of_run.find(order[at].first);
      // A dash means the run has no such site, which differs from a site with no waiting.
      row.push_back(found == of_run.end()
                        ? "-"
                        : Format_count(static_cast<double>(found->second.acquisitions)) + ", " +
                              Format_time(found->second.wait_ns));
    }
    rows.push_back(row);
  }
  std::fputc('\n', out_p);
  Print_columns(out_p, rows);
  if (listed < order.size())
    std::fprintf(out_p, "(%s more)\n",
                 Counted(static_cast<double>(order.size() - listed), "site").c_str());
}

}  // namespace

// Reads one row starting at *at_p and moves *at_p past its line end, so that repeated calls walk
// through the text. Empty lines are skipped, and false means that no row was left. A quote that is
// never closed takes in the rest of the text as one field, and the row is still returned.
bool Next_csv_row(const std::string& text, size_t* at_p, std::vector<std::string>* row_p) {
  row_p->clear();
  std::string field;
  bool quoted = false;
  bool any = false;  // something of this row has been read
  size_t at = *at_p;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (quoted) {
      // A doubled quote inside quotes stands for one quote character, and the second is stepped
      // over here. The field "a ""b""" in its outer quotes reads as a "b".
      if (c == '"' && at + 1 < text.size() && text[at + 1] == '"') {
        field += '"';
        ++at;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      // Inside quotes, commas and line ends are part of the field and must not reach the tests
      // below.
      continue;
    }
    if (c == '"') {
      quoted = true;
      // Without this, a row that is just a pair of quotes would pass for an empty line instead of
      // a row with one empty field.
      any = true;
    } else if (c == ',') {
      // Empty fields are kept: "a,,b" gives three fields, and "a," gives two, the second pushed at
      // the line end.
      row_p->push_back(field);
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // Steps over the '\n' of a "\r\n" pair, so that the next row begins after both.
      if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
      if (any || !field.empty()) {
        row_p->push_back(field);
        *at_p = at + 1;
        return true;
      }
    } else {
      field += c;
      any = true;
    }
  }
  *at_p = at;
  // The last row may lack a line end; it is lost neither here nor in the push below.
  if (!any && field.empty()) return false;
  row_p->push_back(field);
  return true;
}

std::string Run_label(size_t at) {
  // Labels run from A for 0 to Z for 25, and then continue with the run's number counted from one,
  // so 26 gives "27".
  return at < 26 ? std::string(1, static_cast<char>('A' + at)) : std::to_string(at + 1);
}

std::vector<std::vector<std::string>> Csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  // The loop has no step of its own, because Next_csv_row moves the position.
  for (size_t at = 0; Next_csv_row(text, &at, &row);) rows.push_back(row);
  return rows;
}

// On failure it returns false with the reason in *error_p. If a row was at fault, *profile_p is
// left partly filled and must not be used.
bool Read_csv_profile(const std::string& path, profile_s* profile_p, std::string* error_p) {
  // a profile of a hundred thousand guards is tens of megabytes: memory
  // running out ends the launcher with the reason, never an abort
  Exit_when_memory_runs_out();
  std::string text;
  if (!Read_whole_file(path, &text)) {
    // Copied before the message is put together, since building strings may change errno.
    int error = errno;
    *error_p = "cannot read " + path + ": " + std::strerror(error);
    return false;
  }
  // a byte-order mark, as some spreadsheets save one
  size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::vector<std::string> mark;
  // The first row must be exactly the mark and the format number, which tells a foreign file from
  // a profile of another format.
  if (!Next_csv_row(text, &at, &mark) || mark.size() != 2 || mark[0] != CSV_MARK) {
    *error_p = path + " is not a postprof profile: a CSV profile begins with the row '" +
               CSV_MARK + "," + std::to_string(CSV_VERSION) + "' (postprof --csv writes one)";
    return false;
  }
  if (mark[1] != std::to_string(CSV_VERSION)) {
    *error_p = path + " is a postprof profile of format " + mark[1] +
               ", and this postprof reads format " + std::to_string(CSV_VERSION) + " only";
    return false;
  }
  std::vector<std::string> columns;
  // The result needs no check: with no row left, columns is empty and Missing_column names the
  // first column it looks for.
  Next_csv_row(text, &at, &columns);
  std::string missing = Missing_column(columns);
  if (!missing.empty()) {
    *error_p = path + " is not a whole postprof profile: its columns lack " + missing;
    return false;
  }
  *profile_p = profile_s{};
  // Belongs to this file's profile alone, as its indexes point into that profile's sites.
  std::map<std::string, uint32_t> sites;
  std::vector<std::string> fields;
  // Counts run rows; it must be 1 before any other kind of row is taken.
  size_t runs = 0;
  // one row at a time: the whole file's fields at once would take ten times its size
  size_t line = 1 + Newlines(text, 0, at);  // where the text at `from` is
  // `from` stays at the start of the current stretch while the condition moves `at` past the row.
  // The step then adds only that stretch's newlines, so the text is not counted again from the top
  // for each row, and line ends inside quotes are included.
  for (size_t from = at; Next_csv_row(text, &at, &fields);
       line += Newlines(text, from, at), from = at) {
    // a hand's edit that would read as zeros or drop rows is refused, never taken
    std::string wrong = Wrong_field(fields, columns);
    // The order of the tests matters: the count goes up only for a well-formed run row, and
    // Take_row sees a row only when nothing was wrong before.
    if (wrong.empty() && fields[0] == "run" && runs++ > 0) wrong = "a second run row";
    if (wrong.empty() && runs == 0) wrong = "a " + Shortened(fields[0]) + " row before the run row";
    if (wrong.empty()) wrong = Take_row(profile_p, &sites, csv_row_s{&fields, &columns});
    if (!wrong.empty()) {
      size_t row_line = line + Newlines(text, from, Row_start(text, from));
      *error_p = path + ", line " + std::to_string(row_line) + ": " + wrong;
      return false;
    }
  }
  // Reached only when no rows follow the columns, since any other row before the run row has
  // already been refused.
  if (runs == 0) {
    *error_p = path + " is not a whole postprof profile: its run row is missing";
    return false;
  }
  return true;
}

// Returns 125 for too few paths or a profile that cannot be read, and 0 once the comparison is
// written, however much the runs differ.
int Compare_profiles(FILE* out_p, FILE* err_p, const std::vector<std::string>& paths) {
  if (paths.size() < 2) {
    std::fprintf(err_p, "postprof: --compare needs two CSV profiles or more, %s\n",
                 paths.empty() ? "not none" : ("not one (" + paths[0] + ")").c_str());
    return 125;
  }
  // Sized once, so that each profile is filled in place. The first one that fails ends the work
  // before any output.
  std::vector<profile_s> profiles(paths.size());
  for (size_t at = 0; at < paths.size(); ++at) {
    std::string error;
    if (!Read_csv_profile(paths[at], &profiles[at], &error)) {
      std::fprintf(err_p, "postprof: %s\n", error.c_str());
      return 125;
    }
  }
  Write_comparison(out_p, profiles);
  return 0;
}

void Write_comparison(FILE* out_p, const std::vector<profile_s>& profiles) {
  std::vector<run_sums_s> sums;
  // Kept in the order of the profiles, so one index serves both lists throughout.
  for (const profile_s& profile : profiles) sums.push_back(Sums_of(&profile));

  // a run that measured nothing has no figures to show, rather than zeros
  auto measured = [&](size_t at) { return profiles[at].nothing.empty(); };
  std::vector<std::vector<std::string>> rows;
  // Builds one table row by asking cell for the text of each run. With of_measured set, an
  // unmeasured run gets a dash and cell is not called for it. The order of these calls is the
  // order of the printed rows.
  auto add_any = [&](const std::string& name, auto cell, bool of_measured) {
    std::vector<std::string> row = {name};
    for (size_t at = 0; at < profiles.size(); ++at)
      row.push_back(!of_measured || measured(at) ? cell(at) : std::string("-"));
    rows.push_back(row);
  };
  auto add = [&](const std::string& name, auto cell) { add_any(name, cell, true); };
  // These rows are known even when nothing was measured, so they are shown for every run.
  add_any("", [&](size_t at) { return Run_label(at) + ": " + Short_command(&profiles[at]); }, false);
  add_any("ended", [&](size_t at) { return Ending_text(&profiles[at].run); }, false);
  // Format_time takes nanoseconds, while the run's time is kept in seconds.
  add_any("run time", [&](size_t at) { return Format_time(profiles[at].run.seconds * 1e9); },
          false);
  add("threads", [&](size_t at) { return Format_count(static_cast<double>(sums[at].threads)); });
  add_any(
      "processors",
      [&](size_t at) {
        // Zero means that the profile gave no number of processors.
        return profiles[at].cpus > 0 ? Format_count(profiles[at].cpus) : std::string("-");
      },
      false);
  add("acquisitions", [&](size_t at) {
    return Format_count(static_cast<double>(profiles[at].totals.acquisitions));
  });
  add("found held", [&](size_t at) {
    const counts_s& totals = profiles[at].totals;
    // With 200 acquisitions of which 25 found the guard held, the share is 0.125; without
    // acquisitions it is 0, not a division by zero.
    double share = totals.acquisitions > 0 ? static_cast<double>(totals.found_held) /
                                                 static_cast<double>(totals.acquisitions)
                                           : 0;
    return Format_count(static_cast<double>(totals.found_held)) + " (" + Format_share(share) +
           ")";
  });
  add("thread time", [&](size_t at) { return Format_time(sums[at].region_ns); });
  // The leading spaces mark this and the next two rows as parts of the thread time above them.
  add("  waiting", [&](size_t at) { return Time_and_share(sums[at].wait_ns, sums[at].region_ns); });
  add("  holding", [&](size_t at) { return Time_and_share(sums[at].hold_ns, sums[at].region_ns); });
  add("  the rest", [&](size_t at) { return Time_and_share(sums[at].rest_ns, sums[at].region_ns); });
  bool exchange = false;
  for (const profile_s& profile : profiles) exchange = exchange || profile.exchange.shown;
  // The exchange rows appear as soon as one run has them; the runs without them show dashes.
  if (exchange) {
    auto count = [&](size_t at, int64_t value) {
      return profiles[at].exchange.shown ? Format_count(static_cast<double>(value))
                                         : std::string("-");
    };
    add("sends", [&](size_t at) { return count(at, profiles[at].exchange.sends); });
    add("guarded removals", [&](size_t at) { return count(at, profiles[at].exchange.guarded); });
    add("unguarded removals",
        [&](size_t at) { return count(at, profiles[at].exchange.unguarded); });
  }
  Print_columns(out_p, rows);

  // each later run against the first
  std::fputc('\n', out_p);
  std::vector<std::vector<std::string>> differences = {
      {"against A", "run time", "thread time", "waiting", "holding", "the rest"}};
  for (size_t at = 1; at < profiles.size(); ++at) {
    // The ratio is this run's time over the first run's: 2 s for A and 3 s for B give "(1.50x)".
    // It is 0 when the first run has no time to divide by.
    double ratio = profiles[0].run.seconds > 0 ? profiles[at].run.seconds / profiles[0].run.seconds
                                               : 0;
    char times[32];
    std::snprintf(times, sizeof times, " (%.2fx)", ratio);
    std::vector<std::string> row = {
        Run_label(at), Signed_time((profiles[at].run.seconds - profiles[0].run.seconds) * 1e9) + times};
    // Walks the four sums by pointer to member; their order must match the last four headings
    // above.
    for (double run_sums_s::*part :
         {&run_sums_s::region_ns, &run_sums_s::wait_ns, &run_sums_s::hold_ns, &run_sums_s::rest_ns})
      row.push_back(measured(0) && measured(at) ? Signed_time(sums[at].*part - sums[0].*part)
                                                : std::string("-"));
    differences.push_back(row);
  }
  Print_columns(out_p, differences);
  // Counts the sentences written, so that the blank line comes before the first of them only, even
  // if earlier runs were skipped as unmeasured.
  for (size_t at = 1, said = 0; at < profiles.size(); ++at)
    if (measured(0) && measured(at))
      std::fprintf(out_p, "%s%s\n", said++ == 0 ? "\n" : "",
                   Difference_sentence(&profiles[0], &profiles[at]).c_str());
  Print_sites(out_p, profiles);
  for (size_t at = 0; at < profiles.size(); ++at) {
    // Gives the reason for the dashes in the tables above.
    if (!measured(at))
      std::fprintf(out_p, "%s: nothing measured: %s\n", Run_label(at).c_str(),
                   profiles[at].nothing.c_str());
    // Warnings are printed for every run, measured or not.
    for (const std::string& warning : profiles[at].warnings)
      std::fprintf(out_p, "%s: %s\n", Run_label(at).c_str(), warning.c_str());
  }
}

}  // namespace postprof
