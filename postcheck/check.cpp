#include "check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace postcheck {

namespace {

const char* const FAULT_NAMES[FAULT_KINDS] = {
    "missing", "doubled", "misrouted", "unexpected (wrong value or out of order)", "malformed"};

void Note(report_s* report_p, fault_e kind, const std::string& shown) {
  ++report_p->counts[kind];
  if (report_p->examples[kind].size() < MAX_EXAMPLES) report_p->examples[kind].push_back(shown);
}

// The two draws of one send, as the programs make them.
void Draw_send(std::mt19937* generator_p, int32_t thread_count, int32_t* value_p,
               int32_t* receiver_p) {
  *value_p = static_cast<int32_t>(static_cast<uint32_t>((*generator_p)()) % MAX_MSG);
  *receiver_p = static_cast<int32_t>(static_cast<uint32_t>((*generator_p)()) %
                                     static_cast<uint32_t>(thread_count));
}

source_s* Source(check_s* check_p, int32_t src) {
  auto [at, made] = check_p->sources.try_emplace(src);
  if (made && check_p->send_max > 0)
    at->second.generator_p = std::make_unique<std::mt19937>(static_cast<uint32_t>(src));
  return &at->second;
}

// Draws src's next message into its receiver's pending entries; 0 when src
// has sent all it will.
int Draw_next(check_s* check_p, source_s* source_p) {
  if (source_p->generator_p == nullptr) return 0;
  int32_t value = 0;
  int32_t receiver = 0;
  Draw_send(source_p->generator_p.get(), check_p->thread_count, &value, &receiver);
  if (++source_p->drawn == check_p->send_max) source_p->generator_p.reset();
  source_p->pairs[receiver].entries.push_back({value, WAITING});
  return 1;
}

// Steps past what is seen; drops the pair, or the seen prefix of it, so that
// memory follows what is still to come.
void Settle(source_s* source_p, int32_t receiver, pending_s* pair_p) {
  while (pair_p->head < pair_p->entries.size() && pair_p->entries[pair_p->head].state == TAKEN)
    ++pair_p->head;
  if (pair_p->head == pair_p->entries.size()) {
    source_p->pairs.erase(receiver);
    if (source_p->pairs.empty()) source_p->pairs = {};  // give back the buckets too
  } else if (pair_p->head > 64 && pair_p->head * 2 > pair_p->entries.size()) {
    pair_p->entries.erase(pair_p->entries.begin(),
                          pair_p->entries.begin() + static_cast<std::ptrdiff_t>(pair_p->head));
    pair_p->head = 0;
  }
}

// The pair's oldest message not yet seen, drawing src's messages as needed;
// null when src sends that receiver nothing more.
pending_s* Pair_with_front(check_s* check_p, source_s* source_p, int32_t receiver) {
  for (;;) {
    auto at = source_p->pairs.find(receiver);
    if (at != source_p->pairs.end()) return &at->second;  // never empty: Settle drops those
    if (!Draw_next(check_p, source_p)) return nullptr;
  }
}

void Take(check_s* check_p, source_s* source_p, int32_t receiver, pending_s* pair_p,
          size_t index) {
  for (size_t before = pair_p->head; before < index; ++before)
    if (pair_p->entries[before].state == WAITING) pair_p->entries[before].state = OVERTAKEN;
  pair_p->entries[index].state = TAKEN;
  pair_p->last_seen = pair_p->entries[index].value;
  ++check_p->taken;
  Settle(source_p, receiver, pair_p);
}

// Looks for mesg behind the front of a pair, among what is drawn and a
// little further on; takes it and marks what it overtook. Looking further
// draws nothing unless the message is there, so stray lines cost no memory.
int Take_ahead(check_s* check_p, source_s* source_p, int32_t receiver, pending_s* pair_p,
               int32_t mesg) {
  for (size_t index = pair_p->head + 1; index < pair_p->entries.size(); ++index) {
    if (pair_p->entries[index].state != TAKEN && pair_p->entries[index].value == mesg) {
      Take(check_p, source_p, receiver, pair_p, index);
      return 1;
    }
  }
  if (source_p->generator_p == nullptr) return 0;
  std::mt19937 peek = *source_p->generator_p;
  int32_t left = std::min(LOOKAHEAD, check_p->send_max - source_p->drawn);
  for (int32_t ahead = 0; ahead < left; ++ahead) {
    int32_t value = 0;
    int32_t to = 0;
    Draw_send(&peek, check_p->thread_count, &value, &to);
    if (to != receiver || value != mesg) continue;
    for (int32_t step = 0; step <= ahead; ++step) Draw_next(check_p, source_p);
    Take(check_p, source_p, receiver, pair_p, pair_p->entries.size() - 1);
    return 1;
  }
  return 0;
}

// 1 when src has sent mesg to receiver and it was seen already: src's
// stream replayed as far as it is drawn, within the budget.
int Seen_before(check_s* check_p, source_s* source_p, int32_t src, int32_t receiver,
                int32_t mesg) {
  if (source_p->drawn > check_p->replay_budget) return 0;
  check_p->replay_budget -= source_p->drawn;
  std::mt19937 replay(static_cast<uint32_t>(src));
  int64_t sent = 0;
  for (int32_t drawn = 0; drawn < source_p->drawn; ++drawn) {
    int32_t value = 0;
    int32_t to = 0;
    Draw_send(&replay, check_p->thread_count, &value, &to);
    sent += to == receiver && value == mesg;
  }
  int64_t open = 0;
  auto at = source_p->pairs.find(receiver);
  if (at != source_p->pairs.end())
    for (const entry_s& entry : at->second.entries) open += entry.state != TAKEN && entry.value == mesg;
  return sent > open;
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
  check_p->taken = 0;
  check_p->replay_budget = REPLAY_BUDGET;
  check_p->read_errno = 0;
  check_p->report = report_s{};
  check_p->report.expected = int64_t{thread_count} * send_max;
}

void Check_line(check_s* check_p, const char* line, size_t length, bool whole) {
  report_s* report_p = &check_p->report;
  ++report_p->lines;
  auto note = [&](fault_e kind) {
    std::string shown = Shown(line, length);
    if (!whole) shown += " (no newline at the end)";
    Note(report_p, kind, shown);
  };

  std::string_view rest(line, std::min(length, LONGEST_LINE + 1));
  int32_t receiver = 0;
  int32_t mesg = 0;
  int32_t src = 0;
  bool parsed = length <= LONGEST_LINE && Take_text(&rest, "Thread ") &&
                Take_number(&rest, &receiver) && Take_text(&rest, " > received ") &&
                Take_number(&rest, &mesg) && Take_text(&rest, " from ") &&
                Take_number(&rest, &src) && rest.empty() && whole;
  int32_t ranks = check_p->thread_count;
  if (!parsed || receiver >= ranks || src >= ranks || mesg >= MAX_MSG) {
    note(MALFORMED);
    return;
  }

  source_s* source_p = Source(check_p, src);
  pending_s* pair_p = Pair_with_front(check_p, source_p, receiver);
  if (pair_p != nullptr) {
    entry_s* front_p = &pair_p->entries[pair_p->head];
    if (front_p->value == mesg) {
      bool late = front_p->state == OVERTAKEN;
      Take(check_p, source_p, receiver, pair_p, pair_p->head);
      if (late) note(UNEXPECTED);
      return;
    }
    if (pair_p->last_seen == mesg) {
      note(DOUBLED);
      return;
    }
    if (Take_ahead(check_p, source_p, receiver, pair_p, mesg)) return;
  }
  for (auto& [other, other_pair] : source_p->pairs) {
    if (other == receiver || other_pair.entries[other_pair.head].value != mesg) continue;
    // it arrived, at the wrong thread
    Take(check_p, source_p, other, &other_pair, other_pair.head);
    note(MISROUTED);
    return;
  }
  note(Seen_before(check_p, source_p, src, receiver, mesg) ? DOUBLED : UNEXPECTED);
}

void Check_finish(check_s* check_p) {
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
  for (auto& [src, source] : check_p->sources)
    for (auto& [receiver, pair] : source.pairs)
      for (const entry_s& entry : pair.entries)
        if (entry.state != TAKEN && want_more())
          show(receiver, entry.value, src);
  auto show_from = [&](std::mt19937 generator, int32_t src, int32_t left) {
    for (; left > 0 && want_more(); --left) {
      int32_t value = 0;
      int32_t receiver = 0;
      Draw_send(&generator, check_p->thread_count, &value, &receiver);
      show(receiver, value, src);
    }
  };
  for (auto& [src, source] : check_p->sources)
    if (source.generator_p != nullptr)
      show_from(*source.generator_p, src, check_p->send_max - source.drawn);
  for (int32_t src = 0; src < check_p->thread_count && check_p->send_max > 0 && want_more(); ++src)
    if (check_p->sources.find(src) == check_p->sources.end())
      show_from(std::mt19937(static_cast<uint32_t>(src)), src, check_p->send_max);
}

int Check_stream(check_s* check_p, std::FILE* in_p) {
  std::vector<char> buffer(1 << 16);
  size_t kept = 0;        // the start of a line that the last read cut off
  bool skipping = false;  // within a line already reported as too long
  for (;;) {
    size_t got = std::fread(buffer.data() + kept, 1, buffer.size() - kept, in_p);
    if (got == 0 && std::ferror(in_p)) check_p->read_errno = errno != 0 ? errno : EIO;
    size_t filled = kept + got;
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
