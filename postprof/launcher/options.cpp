/*
 * Turns the launcher's command line into an options_s, and later turns that struct's seconds into
 * clock ticks. Parse_options drives getopt_long over the words, hands numbers to two strict
 * parsers and wording of long-option errors to a helper, then checks that the options given fit
 * together. It fails with false and a finished message, and leaves printing and exiting to its
 * caller. Trace_window relies on values that passed those checks, where a negative number of
 * seconds means the option was not given. The parser uses getopt's global state, which it resets
 * at its start.
 */
#include "options.hpp"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace postprof {

// Ends with its own newline, since the usage error and the help both print it through a bare %s.
const char USAGE[] =
    "usage: postprof [--output FILE] [--csv] [--trace FILE] [--html FILE]\n"
    "                [--trace-events N] [--trace-total N]\n"
    "                [--trace-from SECONDS] [--trace-for SECONDS]\n"
    "                [--] PROGRAM [ARGUMENTS...]\n"
    "       postprof [--output FILE] [--html FILE] --compare A.csv B.csv [C.csv...]\n";

// The two defaults are formatted in from their constants, so the text follows when those change.
bool Print_help(FILE* out_p) {
  std::fprintf(
      out_p,
      "%s"
      "Runs PROGRAM with the guard profiler loaded and, when it ends, reports how\n"
      "its OpenMP locks and critical sections were taken: per guard and per thread.\n"
      "\n"
      "  -o, --output FILE       the report to FILE instead of standard error\n"
      "                          (a comparison: instead of standard output)\n"
      "      --csv               the report as CSV\n"
      "  -t, --trace FILE        the guard events, as a Chrome trace (JSON), to FILE\n"
      "      --html FILE         a page of the run, or of the comparison, to FILE\n"
      "      --trace-events N    events each thread keeps in the window (default %u)\n"
      "      --trace-total N     events all threads keep in it (default %llu)\n"
      "      --trace-from SECONDS\n"
      "                          the window starts SECONDS after the program's start\n"
      "                          (default: the window that holds the run's middle)\n"
      "      --trace-for SECONDS\n"
      "                          the window lasts SECONDS at most\n"
      "      --compare A.csv B.csv [C.csv...]\n"
      "                          saved CSV reports side by side; runs no program\n"
      "  -h, --help              this text\n"
      "\n"
      "The exit status is PROGRAM's, 128 + the signal that ended it, 125 when\n"
      "postprof itself fails, 126 when PROGRAM cannot be run and 127 when it is\n"
      "not found.\n",
      USAGE, DEFAULT_TRACE_EVENTS, static_cast<unsigned long long>(DEFAULT_TRACE_TOTAL));
  // The flush pushes buffered text out now, so that a full disk or closed pipe shows here and not
  // at exit; ferror also catches a write that failed earlier, inside fprintf. The caller reads
  // errno right after a false.
  return std::fflush(out_p) == 0 && !std::ferror(out_p);
}

namespace {

// Numbering starts at 256, above every character code, so these can share one switch with 'o',
// 't', 'h', ':' and '?'.
enum {
  OPTION_CSV = 256,
  OPTION_HTML,
  OPTION_TRACE_EVENTS,
  OPTION_TRACE_TOTAL,
  OPTION_TRACE_FROM,
  OPTION_TRACE_FOR,
  OPTION_COMPARE
};

// A null flag pointer makes getopt_long return the last column. The zero entry ends the table both
// for it and for the loop in Long_option_error.
const option LONGS[] = {
    {"output", required_argument, nullptr, 'o'},
    {"csv", no_argument, nullptr, OPTION_CSV},
    {"trace", required_argument, nullptr, 't'},
    {"html", required_argument, nullptr, OPTION_HTML},
    {"trace-events", required_argument, nullptr, OPTION_TRACE_EVENTS},
    {"trace-total", required_argument, nullptr, OPTION_TRACE_TOTAL},
    {"trace-from", required_argument, nullptr, OPTION_TRACE_FROM},
    {"trace-for", required_argument, nullptr, OPTION_TRACE_FOR},
    {"compare", no_argument, nullptr, OPTION_COMPARE},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// getopt_long's own messages are off: they go to stderr in its form, and
// with opterr 0 it only returns '?' or ':', with optopt the option's value
// (for a long option, a NUL when cast to a character). The argument it was
// reading says which long option went wrong, and how.
std::string Long_option_error(const char* argument, bool missing_argument) {
  const char* name = argument + 2;
  const char* equals = std::strchr(name, '=');
  // Only the name counts, not a value joined to it: "--trace-events=5" gives a length of 12.
  size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
  std::vector<const option*> matches;
  for (const option* long_p = LONGS; long_p->name != nullptr; ++long_p) {
    // Prefixes match as getopt_long lets them: "--trace-f" fits trace-from and trace-for and is
    // ambiguous, while "--trace-fo" fits trace-for alone.
    if (std::strncmp(long_p->name, name, length) != 0) continue;
    if (long_p->name[length] == '\0') {  // exact: no abbreviation competes
      matches.assign(1, long_p);
      break;
    }
    matches.push_back(long_p);
  }
  if (matches.empty()) return "unknown option '" + std::string(argument) + "'";
  if (matches.size() > 1) {
    std::string names;
    for (const option* match_p : matches) names += std::string(names.empty() ? "" : ", ") + "--" + match_p->name;
    return "option '--" + std::string(name, length) + "' is ambiguous: " + names;
  }
  std::string full = std::string("--") + matches[0]->name;
  if (missing_argument) return "option '" + full + "' needs an argument";
  // One known option and no missing argument leaves one cause, a value joined to an option that
  // takes none, as in "--csv=yes".
  return "option '" + full + "' doesn't allow an argument";
}

// Accepts plain decimal digits from 3 to `most`; *value_p is written only on success.
bool Parse_events(const char* option, const char* text, uint64_t most, uint64_t* value_p,
                  std::string* message_p) {
  char* end_p = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end_p, 10);
  // The first character must be a digit because strtoull would skip blanks and take a sign,
  // wrapping "-1" to a huge number. That test also refuses an empty text; errno catches overflow,
  // and *end_p trailing characters such as "10k".
  if (*text < '0' || *text > '9' || *end_p != '\0' || errno != 0 || value < 3 || value > most) {
    *message_p = std::string(option) + " wants a number of events from 3 to " +
                 std::to_string(most) + ", not '" + text + "'";
    return false;
  }
  *value_p = value;
  return true;
}

// Decimal seconds: digits, a point and digits, or both; nothing else (no
// sign, exponent, hex or words, which strtod would take).
bool Parse_seconds(const char* option, const char* text, bool zero_allowed, double* seconds_p,
                   std::string* message_p) {
  size_t whole = std::strspn(text, "0123456789");
  size_t fraction = text[whole] == '.' ? std::strspn(text + whole + 1, "0123456789") : 0;
  // The length the text must have if it is all number: "1.5" gives 1 + 1 + 1 = 3, "12." gives 3
  // and ".5" gives 2. For "1e3" it is 1, where an 'e' stands instead of the end, so the text is
  // refused.
  size_t length = whole + (text[whole] == '.' ? 1 + fraction : 0);
  char* end_p = nullptr;
  errno = 0;
  // -1 marks a refused form; a lone "." has no digit on either side and ends up here too.
  double seconds = whole + fraction > 0 && text[length] == '\0' ? std::strtod(text, &end_p) : -1;
  // Zero is refused for --trace-for because a window length of 0 means no time limit at all, the
  // opposite of a very short window.
  if (seconds < 0 || errno != 0 || (!zero_allowed && seconds == 0)) {
    *message_p = std::string(option) + " wants a number of seconds" +
                 (zero_allowed ? "" : " above 0") + ", such as 1.5, not '" + text + "'";
    return false;
  }
  *seconds_p = seconds;
  return true;
}

}  // namespace

// Reads options first, then checks the combination, which differs between a comparison and a run.
// On false, *options_p may be partly filled.
bool Parse_options(int argc, char* argv[], options_s* options_p, std::string* message_p) {
  const char* run_only = nullptr;  // an option that means nothing without a run, for --compare
  opterr = 0;
  optind = 1;
  for (;;) {
    // Saved before the call, which moves optind past the argument that an error message has to
    // quote.
    int at = optind;  // the argument being read, unless inside a cluster of short options
    // "+": the options end at PROGRAM, whose own options are its business
    int option = getopt_long(argc, argv, "+:o:t:h", LONGS, nullptr);
    // Reached at PROGRAM, after a "--", or at the end of the line; optind then stands at the first
    // word left.
    if (option == -1) break;
    const char* argument = at < argc ? argv[at] : "";
    bool is_long = std::strncmp(argument, "--", 2) == 0 && argument[2] != '\0';
    uint64_t events = 0;
    switch (option) {
      case 'o':
        options_p->output_path = optarg;
        break;
      case 't':
        options_p->trace_path = optarg;
        run_only = "--trace";
        break;
      case OPTION_HTML:
        options_p->html_path = optarg;
        break;
      case OPTION_CSV:
        options_p->csv = true;
        run_only = "--csv";
        break;
      case OPTION_TRACE_EVENTS:
        if (!Parse_events("--trace-events", optarg, UINT32_MAX, &events, message_p)) return false;
        // Lossless, since the parser was given UINT32_MAX as its limit.
        options_p->trace_events = static_cast<uint32_t>(events);
        run_only = "--trace-events";
        break;
      case OPTION_TRACE_TOTAL:
        if (!Parse_events("--trace-total", optarg, UINT64_MAX / 2, &events, message_p))
          return false;
        options_p->trace_total = events;
        run_only = "--trace-total";
        break;
      case OPTION_TRACE_FROM:
        if (!Parse_seconds("--trace-from", optarg, true, &options_p->trace_from_seconds,
                           message_p))
          return false;
        run_only = "--trace-from";
        break;
      case OPTION_TRACE_FOR:
        if (!Parse_seconds("--trace-for", optarg, false, &options_p->trace_for_seconds,
                           message_p))
          return false;
        run_only = "--trace-for";
        break;
      case OPTION_COMPARE:
        options_p->command = COMMAND_COMPARE;
        break;
      case 'h':
        // Help wins at once: later words go unread and the checks below are skipped, so words and
        // word_count keep their defaults.
        options_p->command = COMMAND_HELP;
        return true;
      // The colon after "+" in the option string makes a missing argument come back as ':' and not
      // as '?'.
      case ':':
        *message_p = is_long ? Long_option_error(argument, true)
                             : "option '-" + std::string(1, static_cast<char>(optopt)) +
                                   "' needs an argument";
        return false;
      default:
        *message_p = is_long ? Long_option_error(argument, false)
                             : "unknown option '-" + std::string(1, static_cast<char>(optopt)) +
                                   "'";
        return false;
    }
    // Options for a comparison must therefore precede --compare; an --html after it would be taken
    // for a profile's name.
    if (options_p->command == COMMAND_COMPARE) break;  // the rest of the line: the profiles
  }
  // Points into argv without copying, so the list still ends with argv's own null pointer.
  options_p->words = argv + optind;
  options_p->word_count = argc - optind;

  if (options_p->command == COMMAND_COMPARE) {
    // `--compare -- a.csv b.csv`, as a habit of other commands has it
    if (options_p->word_count > 0 && std::strcmp(options_p->words[0], "--") == 0) {
      // The loop stopped before getopt_long could swallow this "--" itself.
      ++options_p->words;
      --options_p->word_count;
    }
    // Names the last run-only option seen: "--csv --trace-from 1 --compare a.csv b.csv" complains
    // of --trace-from.
    if (run_only != nullptr) {
      *message_p = std::string(run_only) + " is for a run, and --compare runs no program";
      return false;
    }
    if (options_p->word_count < 2) {
      *message_p = "--compare wants two saved profiles or more";
      return false;
    }
    return true;
  }
  // the window is the trace's, which only --trace and --html show
  bool traced = options_p->trace_path != nullptr || options_p->html_path != nullptr;
  for (const auto& [seconds, name] : {std::pair{options_p->trace_from_seconds, "--trace-from"},
                                      std::pair{options_p->trace_for_seconds, "--trace-for"}}) {
    // Unset is -1, so an explicit "--trace-from 0" counts as given and also needs an output that
    // shows the trace.
    if (seconds >= 0 && !traced) {
      *message_p = std::string(name) + " sets the trace's window: it wants --trace or --html";
      return false;
    }
  }
  if (options_p->word_count == 0) {
    *message_p = "no program to run";
    return false;
  }
  return true;
}

trace_window_s Trace_window(const options_s* options_p, uint64_t ticks_per_ms) {
  auto ticks = [ticks_per_ms](double seconds) {
    // The half rounds to the nearest tick, as the cast truncates: 1.5 s at 1000 ticks per ms is
    // 1500000.5, hence 1500000. The limit tested next lies below 2^64, which keeps the cast within
    // range.
    double value = seconds * 1000.0 * static_cast<double>(ticks_per_ms) + 0.5;
    // beyond any run: saturated short of TRACE_FROM_MIDDLE, which means something else
    return value >= 1.8e19 ? UINT64_MAX - 1 : static_cast<uint64_t>(value);
  };
  trace_window_s window{TRACE_FROM_MIDDLE, 0};
  if (options_p->trace_from_seconds >= 0) window.from = ticks(options_p->trace_from_seconds);
  if (options_p->trace_for_seconds > 0) {
    window.length = ticks(options_p->trace_for_seconds);
    // At 1000 ticks per ms, 0.0000001 s comes to 0.6 and truncates to 0, which would read as no
    // time limit.
    if (window.length == 0) window.length = 1;  // shorter than a tick, yet a bound
  }
  return window;
}

}  // namespace postprof
