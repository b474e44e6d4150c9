#include "trace.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace postprof {

namespace {

// A wait (from asking to getting) or a hold (from getting to giving back).
struct slice_s {
  uint64_t begin;
  uint64_t end;
  uint32_t guard;
  bool hold;
};

std::string Json_string(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// A thread's slices from its chunks, outer ones first where they start together.
std::vector<slice_s> Thread_slices(const profile_s* profile_p, const thread_s* thread_p) {
  std::vector<slice_s> slices;
  uint64_t offset = thread_p->first_chunk;
  uint64_t seen = 0;
  while (seen < thread_p->events_kept) {
    const auto* chunk_p = Record_at<trace_chunk_s>(profile_p, offset);
    if (chunk_p == nullptr) break;
    uint64_t bytes = uint64_t{chunk_p->capacity} * sizeof(trace_event_s);
    if (chunk_p->used > chunk_p->capacity ||
        Record_at<trace_chunk_s>(profile_p, offset, bytes) == nullptr)
      break;
    const trace_event_s* events_p = Chunk_events(chunk_p);
    // an acquisition's three events are kept together: wait, acquired, released
    for (uint32_t at = 0; at + 3 <= chunk_p->used; at += 3) {
      uint32_t guard = events_p[at].guard;
      slices.push_back({events_p[at].ticks, events_p[at + 1].ticks, guard, false});
      slices.push_back({events_p[at + 1].ticks, events_p[at + 2].ticks, guard, true});
    }
    seen += chunk_p->used;
    offset = chunk_p->next;
  }
  std::stable_sort(slices.begin(), slices.end(), [](const slice_s& a, const slice_s& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    return a.end > b.end;
  });
  return slices;
}

// Each guard's two slice names, quoted for JSON once.
struct slice_names_s {
  std::string wait;
  std::string hold;
};

struct writer_s {
  FILE* out_p;
  const run_s* run_p;
  const std::vector<slice_names_s>* names_p;
  std::string pid;
  bool first;
  std::string buffer;  // events on their way to the file, a few tens of kilobytes at a time
};

constexpr size_t FLUSH_AT = 1 << 16;

void Flush(writer_s* writer_p) {
  std::fwrite(writer_p->buffer.data(), 1, writer_p->buffer.size(), writer_p->out_p);
  writer_p->buffer.clear();
}

void Append_number(std::string* text_p, uint64_t value) {
  char digits[24];
  char* end_p = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text_p->append(digits, end_p);
}

void Begin_event(writer_s* writer_p) {
  if (writer_p->buffer.size() >= FLUSH_AT) Flush(writer_p);
  writer_p->buffer += writer_p->first ? "\n" : ",\n";
  writer_p->first = false;
}

// Nanoseconds from the start.
uint64_t Since_start(const writer_s* writer_p, uint64_t ticks) {
  uint64_t since = ticks > writer_p->run_p->start_ticks ? ticks - writer_p->run_p->start_ticks : 0;
  return static_cast<uint64_t>(static_cast<double>(since) * writer_p->run_p->ns_per_tick);
}

void Write_edge(writer_s* writer_p, uint32_t tid, const slice_s* slice_p, bool begin,
                uint64_t ticks) {
  Begin_event(writer_p);
  const std::vector<slice_names_s>& names = *writer_p->names_p;
  const slice_names_s* name_p =
      &names[slice_p->guard < names.size() ? slice_p->guard : names.size() - 1];
  uint64_t ns = Since_start(writer_p, ticks);
  std::string* text_p = &writer_p->buffer;
  *text_p += "{\"name\":";
  *text_p += slice_p->hold ? name_p->hold : name_p->wait;
  *text_p += slice_p->hold ? ",\"cat\":\"hold\",\"ph\":\"" : ",\"cat\":\"wait\",\"ph\":\"";
  *text_p += begin ? "B" : "E";
  *text_p += "\",\"pid\":" + writer_p->pid + ",\"tid\":";
  Append_number(text_p, tid);
  // the trace's times are microseconds; three decimals keep the nanoseconds
  *text_p += ",\"ts\":";
  Append_number(text_p, ns / 1000);
  char fraction[5] = {'.', static_cast<char>('0' + ns / 100 % 10),
                      static_cast<char>('0' + ns / 10 % 10), static_cast<char>('0' + ns % 10), '}'};
  text_p->append(fraction, sizeof fraction);
}

// Begins and ends in time order, properly nested: a slice that outlasts the
// one it began inside (guards given back out of order) ends with it.
void Write_thread(writer_s* writer_p, uint32_t tid, const std::vector<slice_s>& slices) {
  std::vector<const slice_s*> open;
  uint64_t last = 0;
  auto close_until = [&](uint64_t ticks) {
    while (!open.empty() && open.back()->end <= ticks) {
      last = std::max(last, open.back()->end);
      Write_edge(writer_p, tid, open.back(), false, last);
      open.pop_back();
    }
  };
  for (const slice_s& slice : slices) {
    close_until(slice.begin);
    last = std::max(last, slice.begin);
    Write_edge(writer_p, tid, &slice, true, last);
    open.push_back(&slice);
  }
  close_until(UINT64_MAX);
}

void Write_metadata(writer_s* writer_p, const char* name, uint32_t tid, const std::string& value) {
  Begin_event(writer_p);
  std::string* text_p = &writer_p->buffer;
  *text_p +=
      std::string("{\"name\":\"") + name + "\",\"ph\":\"M\",\"pid\":" + writer_p->pid + ",\"tid\":";
  Append_number(text_p, tid);
  *text_p += ",\"args\":{\"name\":" + Json_string(value) + "}}";
}

}  // namespace

void Write_trace(FILE* out_p, const run_s* run_p, const profile_s* profile_p) {
  // by the guards' index, and one more for an index out of range
  std::vector<slice_names_s> names(profile_p->guards.size() + 1,
                                   {Json_string("wait a guard"), Json_string("hold a guard")});
  for (const guard_row_s& row : profile_p->guards)
    if (row.record_p->index < profile_p->guards.size())
      names[row.record_p->index] = {Json_string("wait " + row.name),
                                    Json_string("hold " + row.name)};

  writer_s writer{out_p, run_p, &names, std::to_string(profile_p->header_p->pid), true, ""};
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[", out_p);
  Write_metadata(&writer, "process_name", 0, Command_text(run_p));
  for (const thread_row_s& row : profile_p->threads) {
    const thread_s* thread_p = row.record_p;
    std::vector<slice_s> slices = Thread_slices(profile_p, thread_p);
    if (slices.empty()) continue;
    uint32_t tid = thread_p->index + 1;  // lanes by record, named by OpenMP thread number
    Write_metadata(&writer, "thread_name", tid, row.name);
    Write_thread(&writer, tid, slices);
  }
  writer.buffer += "\n]}\n";
  Flush(&writer);
}

}  // namespace postprof
