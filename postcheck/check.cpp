#include "check.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace postcheck {

namespace {

const char* const FAULT_NAMES[FAULT_KINDS] = {
    "missing",
    "doubled",
    "misrouted",
    "unexpected (wrong value or out of order)",
    "out of reach (further into its sender's messages than so short an output lets it draw)",
    "malformed"};

// How far a pair's next message could be had.
enum reach_e { REACHED, EXHAUSTED, BEYOND };

// What looking for a line's message further on in its pair found.
enum ahead_e { FOUND, NOT_FOUND, WAIT };

// std::mt19937's constants, as the standard gives them
constexpr int TWISTER_SHIFT = 397;

uint32_t Twisted(uint32_t word, uint32_t following, uint32_t shifted) {
  uint32_t joined = (word & 0x80000000u) | (following & 0x7fffffffu);
  return shifted ^ (joined >> 1) ^ ((joined & 1u) != 0 ? 0x9908b0dfu : 0u);
}

// The next 624 words from the last; in three runs so that none wraps.
void Twist(twister_s* twister_p) {
  uint32_t* words_p = twister_p->words;
  constexpr int LAST = TWISTER_WORDS - 1;
  constexpr int UNSHIFTED = TWISTER_WORDS - TWISTER_SHIFT;
  for (int at = 0; at < UNSHIFTED; ++at)
    words_p[at] = Twisted(words_p[at], words_p[at + 1], words_p[at + TWISTER_SHIFT]);
  for (int at = UNSHIFTED; at < LAST; ++at)
    words_p[at] = Twisted(words_p[at], words_p[at + 1], words_p[at - UNSHIFTED]);
  words_p[LAST] = Twisted(words_p[LAST], words_p[0], words_p[LAST - UNSHIFTED]);
  twister_p->next = 0;
}

void Note(report_s* report_p, fault_e kind, const char* text, size_t length, bool whole) {
  ++report_p->counts[kind];
  if (report_p->examples[kind].size() >= MAX_EXAMPLES) return;
  std::string shown = Shown(text, length);
  if (!whole) shown += " (no newline at the end)";
  report_p->examples[kind].push_back(shown);
}

// A parsed line has one spelling: it is shown as it came, built only to be shown.
void Note_line(report_s* report_p, fault_e kind, const line_s* line_p) {
  if (report_p->examples[kind].size() >= MAX_EXAMPLES) {
    ++report_p->counts[kind];
    return;
  }
  std::string text = Expected_line(line_p->receiver, line_p->mesg, line_p->src);
  Note(report_p, kind, text.data(), text.size() - 1, true);
}

// The two draws of one send, as the programs make them.
void Draw_send(twister_s* generator_p, int32_t thread_count, int32_t* value_p,
               int32_t* receiver_p) {
  *value_p = static_cast<int32_t>(Twister_draw(generator_p) % MAX_MSG);
  *receiver_p =
      static_cast<int32_t>(Twister_draw(generator_p) % static_cast<uint32_t>(thread_count));
}

twister_s Seeded(int32_t src) {
  twister_s generator;
  Twister_seed(&generator, static_cast<uint32_t>(src));
  return generator;
}

int64_t Draws_left(const check_s* check_p) {
  return DRAW_BASE + DRAWS_PER_LINE * check_p->report.lines - check_p->drawn;
}

source_s* Source(check_s* check_p, int32_t src) {
  return &check_p->sources.try_emplace(src).first->second;
}

void Drop_generator(check_s* check_p, source_s* source_p) {
  check_p->recent.erase(source_p->recent_at);
  source_p->generator_p.reset();
}

// src's generator at the next message it draws, made again from the seed
// when it has gone; the one used least lately goes when there are too many.
twister_s* Generator(check_s* check_p, int32_t src, source_s* source_p) {
  if (source_p->generator_p != nullptr) {
    check_p->recent.splice(check_p->recent.end(), check_p->recent, source_p->recent_at);
    return source_p->generator_p.get();
  }
  int64_t kept = GENERATORS_BASE + check_p->report.lines / LINES_PER_GENERATOR;
  if (static_cast<int64_t>(check_p->recent.size()) >= kept) {
    source_s* oldest_p = check_p->recent.front();
    source_p->generator_p = std::move(oldest_p->generator_p);  // its memory serves again
    check_p->recent.pop_front();
  } else {
    source_p->generator_p = std::make_unique<twister_s>();
  }
  Twister_seed(source_p->generator_p.get(), static_cast<uint32_t>(src));
  Twister_skip(source_p->generator_p.get(), 2 * static_cast<uint64_t>(source_p->drawn));
  source_p->recent_at = check_p->recent.insert(check_p->recent.end(), source_p);
  return source_p->generator_p.get();
}

// A generator at src's next message for looking ahead, leaving src's own as it is.
twister_s Generator_copy(check_s* check_p, int32_t src, source_s* source_p) {
  return *Generator(check_p, src, source_p);
}

// Draws src's next message into its receiver's pending entries; returns that
// receiver. The caller has seen that src has more to send.
int32_t Draw_next(check_s* check_p, source_s* source_p, twister_s* generator_p) {
  int32_t value = 0;
  int32_t receiver = 0;
  Draw_send(generator_p, check_p->thread_count, &value, &receiver);
  ++check_p->drawn;
  if (++source_p->drawn == check_p->send_max) Drop_generator(check_p, source_p);
  source_p->pairs[receiver].entries.push_back(static_cast<uint16_t>(value));
  return receiver;
}

pending_s* Find_pair(source_s* source_p, int32_t receiver) {
  auto at = source_p->pairs.find(receiver);
  return at == source_p->pairs.end() ? nullptr : &at->second;
}

// Brings the pair's next message within reach, drawing src's messages as
// needed and as far as allowed; *pair_pp is the pair as found, and then as
// it is, or null when there is none.
reach_e Reach_next(check_s* check_p, int32_t src, source_s* source_p, int32_t receiver,
                   pending_s** pair_pp) {
  if (*pair_pp != nullptr && (*pair_pp)->head < (*pair_pp)->entries.size()) return REACHED;
  if (source_p->drawn == check_p->send_max) return EXHAUSTED;
  int64_t left = Draws_left(check_p);
  if (left <= 0) return BEYOND;
  twister_s* generator_p = Generator(check_p, src, source_p);
  for (;;) {
    if (Draw_next(check_p, source_p, generator_p) == receiver) {
      *pair_pp = Find_pair(source_p, receiver);
      return REACHED;
    }
    if (source_p->drawn == check_p->send_max) return EXHAUSTED;
    if (--left == 0) return BEYOND;
  }
}

// Steps past what is seen; drops the pair, or the seen prefix of it, so that
// memory follows what is still to come.
void Settle(source_s* source_p, int32_t receiver, pending_s* pair_p) {
  if (pair_p->head == pair_p->entries.size() && pair_p->overtaken_p == nullptr) {
    source_p->pairs.erase(receiver);
    if (source_p->pairs.empty()) source_p->pairs = decltype(source_p->pairs)();  // the buckets too
  } else if (pair_p->head > 64 && pair_p->head * 2 > pair_p->entries.size()) {
    pair_p->entries.erase(pair_p->entries.begin(),
                          pair_p->entries.begin() + static_cast<std::ptrdiff_t>(pair_p->head));
    pair_p->head = 0;
  }
}

// Takes the pair's message at index, the next one or further on: those it
// passes over are overtaken.
void Take(check_s* check_p, source_s* source_p, int32_t receiver, pending_s* pair_p,
          size_t index) {
  if (index > pair_p->head && pair_p->overtaken_p == nullptr)
    pair_p->overtaken_p = std::make_unique<std::unordered_map<uint16_t, int32_t>>();
  for (size_t before = pair_p->head; before < index; ++before)
    ++(*pair_p->overtaken_p)[pair_p->entries[before]];
  pair_p->last_seen = pair_p->entries[index];
  pair_p->head = index + 1;
  ++check_p->taken;
  Settle(source_p, receiver, pair_p);
}

// Takes an overtaken message of the pair with mesg's value, come late.
int Take_late(check_s* check_p, source_s* source_p, int32_t receiver, pending_s* pair_p,
              int32_t mesg) {
  if (pair_p->overtaken_p == nullptr) return 0;
  auto at = pair_p->overtaken_p->find(static_cast<uint16_t>(mesg));
  if (at == pair_p->overtaken_p->end()) return 0;
  if (--at->second == 0) pair_p->overtaken_p->erase(at);
  if (pair_p->overtaken_p->empty()) pair_p->overtaken_p.reset();
  ++check_p->taken;
  Settle(source_p, receiver, pair_p);
  return 1;
}

// Looks for mesg a little behind the pair's next message, among what is
// drawn and then among what src sends next; takes it and marks what it
// overtook. Looking further draws nothing unless the message is there, so
// stray lines cost no memory.
ahead_e Take_ahead(check_s* check_p, int32_t src, source_s* source_p, int32_t receiver,
                   pending_s* pair_p, int32_t mesg) {
  size_t end = std::min(pair_p->entries.size(), pair_p->head + 1 + LOOKAHEAD);
  int32_t peek = 0;  // src's messages not drawn yet to look through
  if (end == pair_p->entries.size()) {
    peek = std::min(LOOKAHEAD, check_p->send_max - source_p->drawn);
    int64_t left = std::max<int64_t>(Draws_left(check_p), 0);
    if (peek > left) {
      if (!check_p->ended) return WAIT;  // looked for in full once enough lines have come
      peek = static_cast<int32_t>(left);
    }
  }
  for (size_t index = pair_p->head + 1; index < end; ++index) {
    if (pair_p->entries[index] == mesg) {
      Take(check_p, source_p, receiver, pair_p, index);
      return FOUND;
    }
  }
  if (peek == 0) return NOT_FOUND;
  twister_s ahead_generator = Generator_copy(check_p, src, source_p);
  for (int32_t ahead = 0; ahead < peek; ++ahead) {
    int32_t value = 0;
    int32_t to = 0;
    Draw_send(&ahead_generator, check_p->thread_count, &value, &to);
    if (to != receiver || value != mesg) continue;
    twister_s* generator_p = Generator(check_p, src, source_p);
    for (int32_t step = 0; step <= ahead; ++step) Draw_next(check_p, source_p, generator_p);
    Take(check_p, source_p, receiver, pair_p, pair_p->entries.size() - 1);
    return FOUND;
  }
  return NOT_FOUND;
}

// Takes another pair's next message of that value: it arrived, at the wrong
// thread. Within the budget.
int Take_misrouted(check_s* check_p, source_s* source_p, int32_t receiver, int32_t mesg) {
  auto pairs = static_cast<int64_t>(source_p->pairs.size());
  if (pairs > check_p->judge_budget) return 0;
  check_p->judge_budget -= pairs;
  for (auto& [other, other_pair] : source_p->pairs) {
    if (other == receiver || other_pair.head == other_pair.entries.size() ||
        other_pair.entries[other_pair.head] != mesg)
      continue;
    Take(check_p, source_p, other, &other_pair, other_pair.head);
    return 1;
  }
  return 0;
}

// 1 when src has sent mesg to receiver and it was seen already: src's
// stream replayed as far as it is drawn, within the budget.
int Seen_before(check_s* check_p, source_s* source_p, int32_t src, int32_t receiver,
                int32_t mesg) {
  pending_s* pair_p = Find_pair(source_p, receiver);
  int64_t cost = source_p->drawn;
  if (pair_p != nullptr) cost += static_cast<int64_t>(pair_p->entries.size());
  if (cost > check_p->judge_budget) return 0;
  check_p->judge_budget -= cost;
  twister_s replay = Seeded(src);
  int64_t sent = 0;
  for (int32_t drawn = 0; drawn < source_p->drawn; ++drawn) {
    int32_t value = 0;
    int32_t to = 0;
    Draw_send(&replay, check_p->thread_count, &value, &to);
    sent += to == receiver && value == mesg;
  }
  int64_t open = 0;
  if (pair_p != nullptr) {
    open += std::count(pair_p->entries.begin() + static_cast<std::ptrdiff_t>(pair_p->head),
                       pair_p->entries.end(), static_cast<uint16_t>(mesg));
    // Take_late has looked at the overtaken ones: none has this value
  }
  return sent > open;
}

// Judges one line; false when it needs more drawing than the lines read
// allow, and nothing is changed but what is drawn.
bool Judge(check_s* check_p, const line_s* line_p) {
  report_s* report_p = &check_p->report;
  int32_t receiver = line_p->receiver;
  int32_t mesg = line_p->mesg;
  int32_t src = line_p->src;
  source_s* source_p = Source(check_p, src);
  pending_s* pair_p = Find_pair(source_p, receiver);
  reach_e reach = Reach_next(check_p, src, source_p, receiver, &pair_p);
  if (reach == BEYOND && !check_p->ended) return false;
  if (reach == REACHED && pair_p->entries[pair_p->head] == mesg) {
    Take(check_p, source_p, receiver, pair_p, pair_p->head);
    return true;
  }
  if (pair_p != nullptr && Take_late(check_p, source_p, receiver, pair_p, mesg)) {
    Note_line(report_p, UNEXPECTED, line_p);
    return true;
  }
  if (pair_p != nullptr && pair_p->last_seen == mesg) {
    Note_line(report_p, DOUBLED, line_p);
    return true;
  }
  if (reach == REACHED) {
    ahead_e ahead = Take_ahead(check_p, src, source_p, receiver, pair_p, mesg);
    if (ahead == WAIT) return false;
    if (ahead == FOUND) return true;
  }
  if (reach == BEYOND) {
    // the pair may well hold this value again further on: neither a repeat
    // nor a stray line can be told from a right one so far out
    Note_line(report_p, OUT_OF_REACH, line_p);
    return true;
  }
  if (Take_misrouted(check_p, source_p, receiver, mesg)) {
    Note_line(report_p, MISROUTED, line_p);
    return true;
  }
  Note_line(report_p, Seen_before(check_p, source_p, src, receiver, mesg) ? DOUBLED : UNEXPECTED,
            line_p);
  return true;
}

// Judges the lines that wait, in order, as far as the lines read allow.
void Judge_waiting(check_s* check_p) {
  while (!check_p->waiting.empty() && Judge(check_p, &check_p->waiting.front()))
    check_p->waiting.pop_front();
  if (check_p->waiting.empty()) check_p->waiting.shrink_to_fit();
}

bool Take_text(std::string_view* rest_p, std::string_view literal) {
  if (rest_p->substr(0, literal.size()) != literal) return false;
  rest_p->remove_prefix(literal.size());
  return true;
}

// A number as the programs print it: decimal digits, no sign, no leading
// zero, within 32 bits.
bool Take_number(std::string_view* rest_p, int32_t* value_p) {
  size_t digits = 0;
  while (digits < rest_p->size() && (*rest_p)[digits] >= '0' && (*rest_p)[digits] <= '9') ++digits;
  if (digits == 0 || digits > 10 || ((*rest_p)[0] == '0' && digits > 1)) return false;
  int64_t value = 0;
  for (size_t at = 0; at < digits; ++at) value = value * 10 + ((*rest_p)[at] - '0');
  if (value > INT32_MAX) return false;
  *value_p = static_cast<int32_t>(value);
  rest_p->remove_prefix(digits);
  return true;
}

}  // namespace

void Twister_seed(twister_s* twister_p, uint32_t seed) {
  uint32_t* words_p = twister_p->words;
  words_p[0] = seed;
  for (int at = 1; at < TWISTER_WORDS; ++at)
    words_p[at] =
        1812433253u * (words_p[at - 1] ^ (words_p[at - 1] >> 30)) + static_cast<uint32_t>(at);
  twister_p->next = TWISTER_WORDS;
}

uint32_t Twister_draw(twister_s* twister_p) {
  if (twister_p->next == TWISTER_WORDS) Twist(twister_p);
  uint32_t drawn = twister_p->words[twister_p->next++];
  drawn ^= drawn >> 11;
  drawn ^= (drawn << 7) & 0x9d2c5680u;
  drawn ^= (drawn << 15) & 0xefc60000u;
  drawn ^= drawn >> 18;
  return drawn;
}

void Twister_skip(twister_s* twister_p, uint64_t draws) {
  for (;;) {
    auto left = static_cast<uint64_t>(TWISTER_WORDS - twister_p->next);
    if (draws <= left) break;
    draws -= left;
    Twist(twister_p);
  }
  twister_p->next += static_cast<int>(draws);
}

std::string Expected_line(int32_t receiver, int32_t mesg, int32_t src) {
  return "Thread " + std::to_string(receiver) + " > received " + std::to_string(mesg) + " from " +
         std::to_string(src) + "\n";
}

std::string Shown(const char* text, size_t length) {
  static const char HEX[] = "0123456789abcdef";
  std::string shown = "\"";
  for (size_t at = 0; at < length && at < SHOWN_BYTES; ++at) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"' || byte == '\\') {
      shown += '\\';
      shown += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      shown += static_cast<char>(byte);
    } else {
      shown += "\\x";
      shown += HEX[byte >> 4];
      shown += HEX[byte & 0xf];
    }
  }
  shown += '"';
  if (length > SHOWN_BYTES) shown += "... (cut)";
  return shown;
}

void Check_init(check_s* check_p, int32_t thread_count, int32_t send_max) {
  check_p->thread_count = thread_count;
  check_p->send_max = send_max;
  check_p->sources.clear();
  check_p->recent.clear();
  check_p->waiting.clear();
  check_p->drawn = 0;
  check_p->taken = 0;
  check_p->judge_budget = JUDGE_BUDGET;
  check_p->ended = false;
  check_p->read_errno = 0;
  check_p->report = report_s{};
  check_p->report.expected = int64_t{thread_count} * send_max;
}

void Check_line(check_s* check_p, const char* line, size_t length, bool whole) {
  ++check_p->report.lines;
  std::string_view rest(line, std::min(length, LONGEST_LINE + 1));
  line_s parsed{};
  bool well_formed = length <= LONGEST_LINE && Take_text(&rest, "Thread ") &&
                     Take_number(&rest, &parsed.receiver) && Take_text(&rest, " > received ") &&
                     Take_number(&rest, &parsed.mesg) && Take_text(&rest, " from ") &&
                     Take_number(&rest, &parsed.src) && rest.empty() && whole &&
                     parsed.receiver < check_p->thread_count &&
                     parsed.src < check_p->thread_count && parsed.mesg < MAX_MSG;
  bool behind = !check_p->waiting.empty();
  if (!well_formed) {
    Note(&check_p->report, MALFORMED, line, length, whole);
  } else if (behind || !Judge(check_p, &parsed)) {
    check_p->waiting.push_back(parsed);
  }
  if (behind) Judge_waiting(check_p);  // this line lets a little more be drawn
}

void Check_finish(check_s* check_p) {
  check_p->ended = true;
  Judge_waiting(check_p);
  report_s* report_p = &check_p->report;
  int64_t missing = report_p->expected - check_p->taken;
  report_p->counts[MISSING] += missing;
  // a few of them to show: drawn and waiting, then not drawn yet, then from
  // senders never seen at all
  std::vector<std::string>* shown_p = &report_p->examples[MISSING];
  auto want_more = [&] {
    return static_cast<int64_t>(shown_p->size()) < std::min<int64_t>(MAX_EXAMPLES, missing);
  };
  auto show = [&](int32_t receiver, int32_t value, int32_t src) {
    std::string line = Expected_line(receiver, value, src);
    shown_p->push_back(Shown(line.data(), line.size() - 1));
  };
  for (auto& [src, source] : check_p->sources) {
    for (auto& [receiver, pair] : source.pairs) {
      if (pair.overtaken_p != nullptr)
        for (const auto& overtaken : *pair.overtaken_p)
          if (want_more()) show(receiver, overtaken.first, src);
      for (size_t index = pair.head; index < pair.entries.size() && want_more(); ++index)
        show(receiver, pair.entries[index], src);
    }
  }
  auto show_from = [&](twister_s generator, int32_t src, int32_t left) {
    for (; left > 0 && want_more(); --left) {
      int32_t value = 0;
      int32_t receiver = 0;
      Draw_send(&generator, check_p->thread_count, &value, &receiver);
      show(receiver, value, src);
    }
  };
  for (auto& [src, source] : check_p->sources)
    if (source.drawn < check_p->send_max && want_more())
      show_from(Generator_copy(check_p, src, &source), src, check_p->send_max - source.drawn);
  for (int32_t src = 0; src < check_p->thread_count && check_p->send_max > 0 && want_more(); ++src)
    if (check_p->sources.find(src) == check_p->sources.end())
      show_from(Seeded(src), src, check_p->send_max);
}

int Check_stream(check_s* check_p, int in_fd) {
  std::vector<char> buffer(1 << 16);
  size_t kept = 0;        // the start of a line that the last read cut off
  bool skipping = false;  // within a line already reported as too long
  for (;;) {
    ssize_t got = read(in_fd, buffer.data() + kept, buffer.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // an input left non-blocking by its parent: wait for more, as a blocking read would
      pollfd ready{in_fd, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (got < 0) {
      check_p->read_errno = errno;
      got = 0;
    }
    size_t filled = kept + static_cast<size_t>(got);
    size_t start = 0;
    for (;;) {
      const void* newline_p = std::memchr(buffer.data() + start, '\n', filled - start);
      if (newline_p == nullptr) break;
      size_t end = static_cast<size_t>(static_cast<const char*>(newline_p) - buffer.data());
      if (!skipping) Check_line(check_p, buffer.data() + start, end - start, true);
      skipping = false;
      start = end + 1;
    }
    kept = skipping ? 0 : filled - start;
    if (kept > SHOWN_BYTES) {
      // far too long to be a line of a run: report it now and hold none of it
      Check_line(check_p, buffer.data() + start, kept, true);
      skipping = true;
      kept = 0;
    }
    std::memmove(buffer.data(), buffer.data() + start, kept);
    if (got == 0) break;
  }
  if (kept > 0) Check_line(check_p, buffer.data(), kept, false);
  Check_finish(check_p);
  return Report_ok(&check_p->report);
}

int Report_ok(const report_s* report_p) {
  for (int64_t count : report_p->counts)
    if (count != 0) return 0;
  return report_p->lines == report_p->expected;
}

void Print_report(const report_s* report_p, std::FILE* out_p) {
  if (Report_ok(report_p)) {
    std::fprintf(out_p, "postcheck: all %lld lines as expected\n",
                 static_cast<long long>(report_p->lines));
    return;
  }
  std::fprintf(out_p, "postcheck: %lld lines read, %lld expected\n",
               static_cast<long long>(report_p->lines),
               static_cast<long long>(report_p->expected));
  for (int kind = 0; kind < FAULT_KINDS; ++kind) {
    if (report_p->counts[kind] == 0) continue;
    std::fprintf(out_p, "postcheck: %lld %s\n", static_cast<long long>(report_p->counts[kind]),
                 FAULT_NAMES[kind]);
    for (const std::string& example : report_p->examples[kind])
      std::fprintf(out_p, "postcheck:   %s: %s\n", FAULT_NAMES[kind], example.c_str());
  }
}

}  // namespace postcheck
