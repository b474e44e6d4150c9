#include "check.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

namespace postcheck {

namespace {

const char* const FAULT_NAMES[FAULT_KINDS] = {
    "missing", "doubled", "misrouted", "unexpected (wrong value or out of order)", "malformed"};

uint64_t Pair_key(int32_t src, int32_t receiver) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(src)) << 32) |
         static_cast<uint32_t>(receiver);
}

void Note(report_s* report_p, fault_e kind, std::string example) {
  ++report_p->counts[kind];
  if (report_p->examples[kind].size() < MAX_EXAMPLES)
    report_p->examples[kind].push_back(std::move(example));
}

// Draws src's next message into its receiver's pending entries; 0 when src
// has sent all it will.
int Draw_next(check_s* check_p, int32_t src) {
  source_s* source_p = &check_p->sources[static_cast<size_t>(src)];
  if (source_p->drawn == check_p->send_max) return 0;
  auto value = static_cast<int32_t>(static_cast<uint32_t>(source_p->generator()) % MAX_MSG);
  auto receiver = static_cast<int32_t>(static_cast<uint32_t>(source_p->generator()) %
                                       static_cast<uint32_t>(check_p->thread_count));
  ++source_p->drawn;
  check_p->pairs[Pair_key(src, receiver)].entries.push_back({value, WAITING});
  return 1;
}

// The oldest entry of a pair not yet matched, drawing src's messages as
// needed. Elements of the map stay put when it grows; entries may not.
entry_s* Front(check_s* check_p, int32_t src, pending_s* pending_p, bool draw) {
  for (;;) {
    while (pending_p->head < pending_p->entries.size() &&
           pending_p->entries[pending_p->head].state == TAKEN)
      ++pending_p->head;
    if (pending_p->head < pending_p->entries.size()) return &pending_p->entries[pending_p->head];
    pending_p->entries.clear();
    pending_p->head = 0;
    if (!draw || !Draw_next(check_p, src)) return nullptr;
  }
}

// Looks for mesg behind the front of a pair; takes it and marks what it
// overtook. Returns 0 when src never sends that value there.
int Take_ahead(check_s* check_p, int32_t src, pending_s* pending_p, int32_t mesg) {
  for (size_t index = pending_p->head + 1;; ++index) {
    while (index >= pending_p->entries.size())
      if (!Draw_next(check_p, src)) return 0;
    entry_s* entry_p = &pending_p->entries[index];
    if (entry_p->state == TAKEN || entry_p->value != mesg) continue;
    entry_p->state = TAKEN;
    for (size_t before = pending_p->head; before < index; ++before)
      if (pending_p->entries[before].state == WAITING) pending_p->entries[before].state = OVERTAKEN;
    pending_p->last_seen = mesg;
    return 1;
  }
}

bool Take(std::string_view* rest_p, std::string_view literal) {
  if (rest_p->substr(0, literal.size()) != literal) return false;
  rest_p->remove_prefix(literal.size());
  return true;
}

bool Take_int(std::string_view* rest_p, int32_t* value_p) {
  if (rest_p->empty() || (*rest_p)[0] == '+') return false;
  auto [ptr, ec] = std::from_chars(rest_p->data(), rest_p->data() + rest_p->size(), *value_p);
  if (ec != std::errc()) return false;
  rest_p->remove_prefix(static_cast<size_t>(ptr - rest_p->data()));
  return true;
}

}  // namespace

std::string Expected_line(int32_t receiver, int32_t mesg, int32_t src) {
  return "Thread " + std::to_string(receiver) + " > received " + std::to_string(mesg) + " from " +
         std::to_string(src) + "\n";
}

void Check_init(check_s* check_p, int32_t thread_count, int32_t send_max) {
  check_p->thread_count = thread_count;
  check_p->send_max = send_max;
  check_p->sources.assign(static_cast<size_t>(thread_count), source_s{});
  for (int32_t src = 0; src < thread_count; ++src)
    check_p->sources[static_cast<size_t>(src)].generator.seed(static_cast<uint32_t>(src));
  check_p->pairs.clear();
  check_p->report = report_s{};
  check_p->report.expected = int64_t{thread_count} * send_max;
}

void Check_line(check_s* check_p, const char* line, size_t length, bool whole) {
  report_s* report_p = &check_p->report;
  ++report_p->lines;
  auto note = [&](fault_e kind) {
    std::string text(line, length);
    if (whole) text += '\n';
    Note(report_p, kind, std::move(text));
  };

  std::string_view rest(line, length);
  int32_t receiver = 0;
  int32_t mesg = 0;
  int32_t src = 0;
  bool parsed = Take(&rest, "Thread ") && Take_int(&rest, &receiver) &&
                Take(&rest, " > received ") && Take_int(&rest, &mesg) && Take(&rest, " from ") &&
                Take_int(&rest, &src) && rest.empty() && whole;
  int32_t ranks = check_p->thread_count;
  if (!parsed || receiver < 0 || receiver >= ranks || src < 0 || src >= ranks || mesg < 0 ||
      mesg >= MAX_MSG) {
    note(MALFORMED);
    return;
  }

  pending_s* pending_p = &check_p->pairs[Pair_key(src, receiver)];
  entry_s* front_p = Front(check_p, src, pending_p, true);
  if (front_p != nullptr && front_p->value == mesg) {
    bool late = front_p->state == OVERTAKEN;
    front_p->state = TAKEN;
    pending_p->last_seen = mesg;
    if (late) note(UNEXPECTED);
    return;
  }
  if (pending_p->last_seen == mesg) {
    note(DOUBLED);
    return;
  }
  if (front_p != nullptr && Take_ahead(check_p, src, pending_p, mesg)) return;
  for (int32_t other = 0; other < ranks; ++other) {
    if (other == receiver) continue;
    entry_s* other_p = Front(check_p, src, &check_p->pairs[Pair_key(src, other)], false);
    if (other_p != nullptr && other_p->value == mesg) {
      other_p->state = TAKEN;  // it arrived, at the wrong thread
      note(MISROUTED);
      return;
    }
  }
  note(UNEXPECTED);
}

void Check_finish(check_s* check_p) {
  report_s* report_p = &check_p->report;
  for (int32_t src = 0; src < check_p->thread_count; ++src)
    while (Draw_next(check_p, src)) {
    }
  for (auto& [key, pending] : check_p->pairs) {
    auto src = static_cast<int32_t>(key >> 32);
    auto receiver = static_cast<int32_t>(key & 0xffffffffu);
    for (size_t at = pending.head; at < pending.entries.size(); ++at)
      if (pending.entries[at].state != TAKEN)
        Note(report_p, MISSING, Expected_line(receiver, pending.entries[at].value, src));
    pending.entries.clear();
    pending.head = 0;
  }
}

int Check_stream(check_s* check_p, std::FILE* in_p) {
  std::vector<char> buffer(1 << 20);
  size_t kept = 0;  // the start of a line that the last read cut off
  for (;;) {
    if (kept == buffer.size()) buffer.resize(buffer.size() * 2);  // a very long line
    size_t got = std::fread(buffer.data() + kept, 1, buffer.size() - kept, in_p);
    size_t filled = kept + got;
    size_t start = 0;
    for (;;) {
      const void* newline_p = std::memchr(buffer.data() + start, '\n', filled - start);
      if (newline_p == nullptr) break;
      size_t end = static_cast<size_t>(static_cast<const char*>(newline_p) - buffer.data());
      Check_line(check_p, buffer.data() + start, end - start, true);
      start = end + 1;
    }
    kept = filled - start;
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
    for (const std::string& example : report_p->examples[kind]) {
      std::string shown = example;
      if (!shown.empty() && shown.back() == '\n') shown.pop_back();
      std::fprintf(out_p, "postcheck:   %s: \"%s\"\n", FAULT_NAMES[kind], shown.c_str());
    }
  }
}

}  // namespace postcheck
