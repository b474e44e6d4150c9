// Checks a run's output against the lines the generator alone predicts:
// thread s sends, in order, the values and destinations of std::mt19937
// seeded with s (value = draw % 10000, destination = next draw % threads),
// and messages from one sender to one receiver arrive in the order sent.
// Works as a stream: it holds only the messages drawn but not yet seen and
// the generators of senders that have more to send, never the messages that
// are merely missing, and never more than the longest valid line of input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace postcheck {

inline constexpr int32_t MAX_MSG = 10000;
inline constexpr size_t MAX_EXAMPLES = 3;
// "Thread 2147483646 > received 9999 from 2147483646", without its newline
inline constexpr size_t LONGEST_LINE = 49;
// the bytes of a faulty line shown before it is marked as cut
inline constexpr size_t SHOWN_BYTES = 80;
// how far into a sender's stream a line may be found to have come early
inline constexpr int32_t LOOKAHEAD = 1024;
// draws spent in all on replaying senders to tell a repeat from a stray line
inline constexpr int64_t REPLAY_BUDGET = int64_t{1} << 26;

enum fault_e { MISSING, DOUBLED, MISROUTED, UNEXPECTED, MALFORMED, FAULT_KINDS };

struct report_s {
  int64_t lines = 0;
  int64_t expected = 0;
  int64_t counts[FAULT_KINDS] = {};
  // as shown: quoted, escaped and cut
  std::vector<std::string> examples[FAULT_KINDS];
};

enum entry_e : uint8_t { WAITING, OVERTAKEN, TAKEN };

// One message drawn but not yet matched to a line. A later message of the
// same pair that arrives first overtakes it: if it comes at all, it comes
// out of order.
struct entry_s {
  int32_t value;
  entry_e state;
};

// What one sender has drawn for one receiver and is not seen yet; dropped
// once everything in it is seen.
struct pending_s {
  std::vector<entry_s> entries;
  size_t head = 0;
  int32_t last_seen = -1;
};

// A sender, made when a line first needs it. Its generator goes once it has
// drawn all it sends.
struct source_s {
  std::unique_ptr<std::mt19937> generator_p;
  int32_t drawn = 0;
  std::unordered_map<int32_t, pending_s> pairs;  // by receiver
};

struct check_s {
  int32_t thread_count = 0;
  int32_t send_max = 0;
  std::unordered_map<int32_t, source_s> sources;  // by rank
  int64_t taken = 0;  // expected messages matched to a line
  int64_t replay_budget = REPLAY_BUDGET;
  int read_errno = 0;  // why the input stopped early, or 0
  report_s report;
};

void Check_init(check_s* check_p, int32_t thread_count, int32_t send_max);
// One line of output, without its newline; `whole` is false for a last line
// that had no newline.
void Check_line(check_s* check_p, const char* line, size_t length, bool whole);
// Counts what never came; call once, after the last line.
void Check_finish(check_s* check_p);

// Reads a whole output from in_p; returns 1 when it is exactly right.
int Check_stream(check_s* check_p, std::FILE* in_p);
int Report_ok(const report_s* report_p);
void Print_report(const report_s* report_p, std::FILE* out_p);

// The expected line of one message, with its newline.
std::string Expected_line(int32_t receiver, int32_t mesg, int32_t src);

// A line as a report shows it: quoted, control and other bytes as \xHH, and
// cut after SHOWN_BYTES.
std::string Shown(const char* text, size_t length);

}  // namespace postcheck
