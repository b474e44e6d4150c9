#include "trace.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace postprof {

namespace {

// The length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
size_t Utf8_length(const std::string& text, size_t at) {
  auto byte = [&](size_t offset) -> unsigned {
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0u;
  };
  auto continuation = [&](size_t offset) { return (byte(offset) & 0xC0u) == 0x80u; };
  unsigned first = byte(0);
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return continuation(1) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    unsigned second = byte(1);
    // neither overlong (E0 below A0) nor a surrogate (ED from A0)
    bool allowed = (first == 0xE0 && second >= 0xA0) || (first == 0xED && second < 0xA0) ||
                   (first != 0xE0 && first != 0xED);
    return allowed && continuation(1) && continuation(2) ? 3 : 0;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    unsigned second = byte(1);
    // neither overlong (F0 below 90) nor past U+10FFFF (F4 from 90)
    bool allowed = (first == 0xF0 && second >= 0x90) || (first == 0xF4 && second < 0x90) ||
                   (first != 0xF0 && first != 0xF4);
    return allowed && continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// A wait (from asking to getting) or a hold (from getting to giving back).
struct edge_slice_s {
  double begin_ns;
  double end_ns;
  uint32_t guard;
  uint32_t site;
  bool hold;
};

// Each guard's names, and each site's text, quoted for JSON once.
struct names_s {
  std::vector<std::string> waits;
  std::vector<std::string> holds;
  std::vector<std::string> guards;
  std::vector<std::string> sites;
};

struct writer_s {
  FILE* out_p;
  const names_s* names_p;
  std::string pid;
  bool first;
  std::string buffer;  // events on their way to the file, a few tens of kilobytes at a time
};

constexpr size_t FLUSH_AT = 1 << 16;

void Flush(writer_s* writer_p) {
  std::fwrite(writer_p->buffer.data(), 1, writer_p->buffer.size(), writer_p->out_p);
  writer_p->buffer.clear();
}

void Begin_event(writer_s* writer_p) {
  if (writer_p->buffer.size() >= FLUSH_AT) Flush(writer_p);
  writer_p->buffer += writer_p->first ? "\n" : ",\n";
  writer_p->first = false;
}

// The trace's times are microseconds; three decimals keep the nanoseconds.
std::string Microseconds(double ns) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", std::max(0.0, ns) / 1000);
  return text;
}

void Write_edge(writer_s* writer_p, uint32_t tid, const edge_slice_s* slice_p, bool begin,
                double ns) {
  Begin_event(writer_p);
  const names_s* names_p = writer_p->names_p;
  std::string* text_p = &writer_p->buffer;
  *text_p += "{\"name\":";
  *text_p += slice_p->hold ? names_p->holds[slice_p->guard] : names_p->waits[slice_p->guard];
  *text_p += slice_p->hold ? ",\"cat\":\"hold\",\"ph\":\"" : ",\"cat\":\"wait\",\"ph\":\"";
  *text_p += begin ? "B" : "E";
  *text_p += "\",\"pid\":" + writer_p->pid + ",\"tid\":" + std::to_string(tid);
  *text_p += ",\"ts\":" + Microseconds(ns);
  if (begin) {
    *text_p += ",\"args\":{\"guard\":" + names_p->guards[slice_p->guard];
    if (slice_p->site < names_p->sites.size())
      *text_p += ",\"site\":" + names_p->sites[slice_p->site];
    *text_p += "}";
  }
  *text_p += "}";
}

// Begins and ends in time order, properly nested: a slice that ends before
// one begun inside it (guards given back out of order) is held open to that one's end.
void Write_lane(writer_s* writer_p, uint32_t tid, std::vector<edge_slice_s>* slices_p) {
  std::stable_sort(slices_p->begin(), slices_p->end(),
                   [](const edge_slice_s& a, const edge_slice_s& b) {
                     if (a.begin_ns != b.begin_ns) return a.begin_ns < b.begin_ns;
                     return a.end_ns > b.end_ns;
                   });
  std::vector<const edge_slice_s*> open;
  double last = 0;
  auto close_until = [&](double ns) {
    while (!open.empty() && open.back()->end_ns <= ns) {
      last = std::max(last, open.back()->end_ns);
      Write_edge(writer_p, tid, open.back(), false, last);
      open.pop_back();
    }
  };
  for (const edge_slice_s& slice : *slices_p) {
    close_until(slice.begin_ns);
    last = std::max(last, slice.begin_ns);
    Write_edge(writer_p, tid, &slice, true, last);
    open.push_back(&slice);
  }
  close_until(INFINITY);
}

void Write_metadata(writer_s* writer_p, const char* name, uint32_t tid, const std::string& value) {
  Begin_event(writer_p);
  writer_p->buffer += std::string("{\"name\":\"") + name + "\",\"ph\":\"M\",\"pid\":" +
                      writer_p->pid + ",\"tid\":" + std::to_string(tid) +
                      ",\"args\":{\"name\":" + Json_string(value) + "}}";
}

// A mark across every thread where the window begins and where it ends.
void Write_bound(writer_s* writer_p, const char* name, double ns) {
  Begin_event(writer_p);
  writer_p->buffer += std::string("{\"name\":\"") + name +
                      "\",\"ph\":\"i\",\"s\":\"g\",\"pid\":" + writer_p->pid +
                      ",\"tid\":0,\"ts\":" + Microseconds(ns) + "}";
}

}  // namespace

std::string Json_string(const std::string& text) {
  std::string quoted = "\"";
  for (size_t at = 0; at < text.size();) {
    size_t length = Utf8_length(text, at);
    if (length == 0) {
      quoted += "\xEF\xBF\xBD";  // U+FFFD, the replacement character
      ++at;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted.append(text, at, length);
    }
    at += length;
  }
  return quoted + "\"";
}

void Write_trace(FILE* out_p, const profile_s* profile_p) {
  names_s names;
  for (const guard_row_s& guard : profile_p->guards) {
    names.waits.push_back(Json_string("wait " + guard.name));
    names.holds.push_back(Json_string("hold " + guard.name));
    names.guards.push_back(Json_string(guard.name));
  }
  for (const where_s& where : profile_p->sites) names.sites.push_back(Json_string(Where_text(&where)));

  const window_s* window_p = &profile_p->window;
  writer_s writer{out_p, &names, std::to_string(profile_p->pid), true, ""};
  std::string bounds = window_p->present ? ",\"window_from_us\":" +
                                               Microseconds(window_p->from_ns) +
                                               ",\"window_to_us\":" + Microseconds(window_p->to_ns)
                                         : "";
  writer.buffer += "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"command\":" +
                   Json_string(Command_text(&profile_p->run)) + bounds +
                   ",\"window_ended_by\":" + Json_string(window_p->ended_by) +
                   "},\"traceEvents\":[";
  Write_metadata(&writer, "process_name", 0, Command_text(&profile_p->run));
  if (window_p->present) {
    Write_bound(&writer, "window begins", window_p->from_ns);
    Write_bound(&writer, "window ends", window_p->to_ns);
  }
  for (const lane_s& lane : window_p->lanes) {
    if (lane.thread >= profile_p->threads.size()) continue;
    std::vector<edge_slice_s> slices;
    for (const slice_s& slice : lane.slices) {
      if (slice.guard >= profile_p->guards.size()) continue;
      slices.push_back({slice.began_ns, slice.acquired_ns, slice.guard, slice.site, false});
      slices.push_back({slice.acquired_ns, slice.released_ns, slice.guard, slice.site, true});
    }
    uint32_t tid = lane.thread + 1;  // lanes by thread, named by OpenMP thread number
    Write_metadata(&writer, "thread_name", tid, profile_p->threads[lane.thread].name);
    Write_lane(&writer, tid, &slices);
  }
  writer.buffer += "\n]}\n";
  Flush(&writer);
}

}  // namespace postprof
