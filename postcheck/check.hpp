// Checks a run's output against the lines the generator alone predicts:
// thread s sends, in order, the values and destinations of std::mt19937
// seeded with s (value = draw % 10000, destination = next draw % threads),
// and messages from one sender to one receiver arrive in the order sent.
// Works as a stream, in memory that follows the lines read, never the size
// of the run: it draws a sender's messages only as far as the lines read
// need, and no more in all than DRAW_BASE plus DRAWS_PER_LINE for each line
// read; a line that needs more waits, with the lines after it, until enough
// lines have come. It keeps the generators of the senders used last, at
// most GENERATORS_BASE plus one for each LINES_PER_GENERATOR lines read, and
// recomputes another's from its seed. Of the input it holds one read's
// buffer, at most SHOWN_BYTES of a line that a read cut, and the lines
// waiting, parsed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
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
// how far past a pair's next message a line may be found to have come
// early: its pair's messages drawn, or its sender's not yet drawn
inline constexpr int32_t LOOKAHEAD = 1024;
// what the lines read let be drawn: a right output of L lines never needs
// more than L, so it is always checked in full
inline constexpr int64_t DRAW_BASE = int64_t{1} << 16;
inline constexpr int64_t DRAWS_PER_LINE = 4;
// a generator is 2.5 KB, the size of some sixty lines
inline constexpr int64_t GENERATORS_BASE = 64;
inline constexpr int64_t LINES_PER_GENERATOR = 8;
// work spent in all on telling a repeat or a misrouted line from a stray
// one: replayed draws and pairs looked through
inline constexpr int64_t JUDGE_BUDGET = int64_t{1} << 26;

// std::mt19937 in 32-bit words, half its size: a sender's generator is
// the checker's largest record. Draws the same numbers from the same seed.
inline constexpr int TWISTER_WORDS = 624;

struct twister_s {
  uint32_t words[TWISTER_WORDS];
  int next;  // the word the next draw tempers; all used at TWISTER_WORDS
};

void Twister_seed(twister_s* twister_p, uint32_t seed);
uint32_t Twister_draw(twister_s* twister_p);
// As `draws` draws would, in a 624th of the time.
void Twister_skip(twister_s* twister_p, uint64_t draws);

enum fault_e {
  MISSING,
  DOUBLED,
  MISROUTED,
  UNEXPECTED,
  OUT_OF_REACH,  // only when fewer lines came than the run sends
  MALFORMED,
  FAULT_KINDS
};

struct report_s {
  int64_t lines = 0;
  int64_t expected = 0;
  int64_t counts[FAULT_KINDS] = {};
  // as shown: quoted, escaped and cut
  std::vector<std::string> examples[FAULT_KINDS];
};

// What one sender has drawn for one receiver and is not seen yet; dropped
// once everything in it is seen.
struct pending_s {
  std::vector<uint16_t> entries;  // values, in the order sent; from head on, still to come
  size_t head = 0;
  int32_t last_seen = -1;
  // values passed over by a later message of the pair that came first: if
  // they come at all, they come out of order; by value, how many
  std::unique_ptr<std::unordered_map<uint16_t, int32_t>> overtaken_p;
};

// A sender, made when a line first needs it.
struct source_s {
  // at `drawn`, or null: gone once all is drawn, or to a sender used more lately
  std::unique_ptr<twister_s> generator_p;
  std::list<source_s*>::iterator recent_at;  // its place in check_s::recent, with a generator
  int32_t drawn = 0;
  std::unordered_map<int32_t, pending_s> pairs;  // by receiver
};

// A parsed line, as it waits to be judged.
struct line_s {
  int32_t receiver;
  int32_t mesg;
  int32_t src;
};

struct check_s {
  int32_t thread_count = 0;
  int32_t send_max = 0;
  std::unordered_map<int32_t, source_s> sources;  // by rank
  std::list<source_s*> recent;  // the senders with a generator, least lately used first
  std::deque<line_s> waiting;   // lines that needed more drawing than allowed, in order
  int64_t drawn = 0;            // messages drawn, all senders together
  int64_t taken = 0;            // expected messages matched to a line
  int64_t judge_budget = JUDGE_BUDGET;
  bool ended = false;  // no more lines: none waits, what is out of reach is said so
  int read_errno = 0;  // why the input stopped early, or 0
  report_s report;
};

void Check_init(check_s* check_p, int32_t thread_count, int32_t send_max);
// One line of output, without its newline; `whole` is false for a last line
// that had no newline.
void Check_line(check_s* check_p, const char* line, size_t length, bool whole);
// Judges what waits and counts what never came; call once, after the last line.
void Check_finish(check_s* check_p);

// Reads a whole output from in_fd, waiting when it is non-blocking; returns
// 1 when it is exactly right.
int Check_stream(check_s* check_p, int in_fd);
int Report_ok(const report_s* report_p);
void Print_report(const report_s* report_p, std::FILE* out_p);

// The expected line of one message, with its newline.
std::string Expected_line(int32_t receiver, int32_t mesg, int32_t src);

// A line as a report shows it: quoted, control and other bytes as \xHH, and
// cut after SHOWN_BYTES.
std::string Shown(const char* text, size_t length);

}  // namespace postcheck
