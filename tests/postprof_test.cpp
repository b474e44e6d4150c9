// postprof: the wait buckets, exact counts where a run is deterministic,
// counts that add up where it is not, the trace, runs cut short, and the
// command line of a launcher in the manner of env and timeout.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "profile.hpp"
#include "records.hpp"

namespace {

using posttest::launch_s;
using posttest::Run_postprof_script;
using posttest::run_s;


std::string Temp_path(const char* suffix) {
  std::string name = std::string("/tmp/postprof-test-XXXXXX") + suffix;
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  int fd = mkstemps(buffer.data(), static_cast<int>(std::string(suffix).size()));
  if (fd >= 0) close(fd);
  return buffer.data();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names of the profile's second format that these tests take on trust,
// each written here alone.
constexpr const char* EXCHANGE_RECORD = "exchange";    // sends and removals; "derived" before
constexpr const char* EXCHANGE_COLUMN = "count";       // the exchange rows' number
constexpr const char* REENTRIES_COLUMN = "reentries";  // of a guard: a nest lock taken again
constexpr const char* AFTER_COLUMN = "after_ns";  // of a thread: in guards after its part ended
constexpr double WHOLE_SHARE = 1.0;               // a thread's shares are fractions of this
std::string Nest_lock_name(int32_t thread) {
  return "nest lock of thread " + std::to_string(thread);
}

// The CSV report: each row by its record kind and name, its fields by column.
struct csv_s {
  int format = 1;  // from the first row `postprof profile,N`; none before format 2
  std::vector<std::string> columns;
  std::vector<std::map<std::string, std::string>> rows;
};

// RFC 4180: fields part at commas, records at line ends, neither inside quotes.
std::vector<std::vector<std::string>> Csv_records(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (quoted && c == '"' && at + 1 < text.size() && text[at + 1] == '"') {
      fields.back() += '"';
      ++at;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (quoted || (c != ',' && c != '\n' && c != '\r')) {
      fields.back() += c;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
      records.push_back(fields);
      fields.assign(1, "");
    }
  }
  if (fields.size() > 1 || !fields[0].empty()) records.push_back(fields);
  return records;
}

csv_s Read_csv(const std::string& text) {
  csv_s csv;
  std::vector<std::vector<std::string>> records = Csv_records(text);
  size_t first = 0;
  if (!records.empty() && records[0][0] == "postprof profile") {
    csv.format = records[0].size() > 1 ? std::atoi(records[0][1].c_str()) : 0;
    first = 1;
  }
  if (first < records.size()) csv.columns = records[first++];
  for (size_t record = first; record < records.size(); ++record) {
    std::map<std::string, std::string> row;
    for (size_t at = 0; at < records[record].size() && at < csv.columns.size(); ++at)
      row[csv.columns[at]] = records[record][at];
    csv.rows.push_back(row);
  }
  return csv;
}

std::vector<const std::map<std::string, std::string>*> Rows(const csv_s& csv,
                                                            const std::string& record) {
  std::vector<const std::map<std::string, std::string>*> found;
  for (const auto& row : csv.rows)
    if (row.at("record") == record) found.push_back(&row);
  return found;
}

// A field of a row, "" when the row has no such column.
std::string Field(const std::map<std::string, std::string>* row_p, const std::string& column) {
  auto at = row_p->find(column);
  return at == row_p->end() ? std::string() : at->second;
}

// A whole integer, or -1 for anything else.
long long Integer(const std::string& text) {
  if (text.empty()) return -1;
  char* end_p = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end_p, 10);
  return *end_p != '\0' || errno != 0 ? -1 : value;
}

// A field as a number, -1 when the row or the field is missing or empty.
long long Number(const csv_s& csv, const std::string& record, const std::string& name,
                 const std::string& column) {
  for (const auto* row_p : Rows(csv, record))
    if (row_p->at("name") == name) return Integer(Field(row_p, column));
  return -1;
}

// The exchange programs' sends and removals, under either format's record.
long long Exchange(const csv_s& csv, const std::string& name) {
  if (csv.format < 2) return Number(csv, "derived", name, "count");
  return Number(csv, EXCHANGE_RECORD, name, EXCHANGE_COLUMN);
}

std::set<std::string> Thread_names(const csv_s& csv) {
  std::set<std::string> names;
  for (const auto* row_p : Rows(csv, "thread")) names.insert(row_p->at("name"));
  return names;
}

// Each guard's acquisitions, by name.
std::map<std::string, long long> Guard_acquisitions(const csv_s& csv) {
  std::map<std::string, long long> acquisitions;
  for (const auto* row_p : Rows(csv, "guard"))
    acquisitions[row_p->at("name")] = Integer(Field(row_p, "acquisitions"));
  return acquisitions;
}

// A run of the program under the profiler, its report as CSV.
struct profiled_s {
  run_s run;
  csv_s csv;
  std::string trace;
};

profiled_s Profile(const std::vector<std::string>& program_and_args,
                   const std::vector<std::string>& options = {}) {
  std::string csv_path = Temp_path(".csv");
  launch_s launch;
  launch.path = POSTPROF_PATH;
  launch.argv = {POSTPROF_PATH, "--csv", "--output", csv_path};
  launch.argv.insert(launch.argv.end(), options.begin(), options.end());
  launch.argv.insert(launch.argv.end(), program_and_args.begin(), program_and_args.end());
  profiled_s profiled;
  profiled.run = posttest::Run(&launch);
  profiled.csv = Read_csv(Slurp(csv_path));
  unlink(csv_path.c_str());
  return profiled;
}

// The status the report gives for the run: its first row after the columns.
long long Run_status(const csv_s& csv) {
  if (csv.rows.empty() || csv.rows[0].at("record") != "run") return -1;
  return Integer(Field(&csv.rows[0], "count"));
}

// What every complete profile holds: each acquisition released, each
// arrival gone, nothing lost.
void Expect_balanced(const csv_s& csv) {
  long long acquisitions = Number(csv, "total", "all guards", "acquisitions");
  EXPECT_GT(acquisitions, 0);
  EXPECT_EQ(Number(csv, "total", "all threads", "acquisitions"), acquisitions);
  EXPECT_EQ(Number(csv, "releases", "all threads", "count"), acquisitions);
  for (const char* lost :
       {"acquisitions not measured", "threads not measured", "guards not measured",
        "releases of guards not acquired", "acquisitions unfinished"})
    EXPECT_EQ(Number(csv, "lost", lost, "count"), 0) << lost;
}

// A whole run of lockpost (a lock a thread) or critpost (one critical
// section), `threads` x `messages`: its guards, its sends and removals, and
// every acquisition accounted for.
void Expect_exchange_profile(const csv_s& csv, bool lockpost, int32_t threads, int32_t messages) {
  Expect_balanced(csv);
  long long sends = int64_t{threads} * messages;
  long long guarded = Exchange(csv, "guarded removals");
  EXPECT_EQ(Exchange(csv, "sends"), sends);
  EXPECT_GE(guarded, 0);
  EXPECT_LE(guarded, sends);
  EXPECT_EQ(Exchange(csv, "unguarded removals"), sends - guarded);
  EXPECT_EQ(Number(csv, "total", "all guards", "acquisitions"), sends + guarded);

  std::set<std::string> guards;
  for (const auto* row_p : Rows(csv, "guard")) guards.insert(row_p->at("name"));
  std::set<std::string> expected_guards = {"critical (unnamed)"};
  if (lockpost) {
    expected_guards.clear();
    for (int32_t rank = 0; rank < threads; ++rank)
      expected_guards.insert("lock of thread " + std::to_string(rank));
  }
  EXPECT_EQ(guards, expected_guards);
  EXPECT_EQ(Rows(csv, "thread").size(), static_cast<size_t>(threads));
}

TEST(PostprofBuckets, EveryWaitFallsInABucketAQuarterOfItsValueWide) {
  // every short wait (looked up, and just past the table), then long ones
  std::vector<uint64_t> tick_counts;
  for (uint64_t ticks = 0; ticks < 4 * postprof::SMALL_TICKS; ++ticks) tick_counts.push_back(ticks);
  for (uint64_t ticks : {4096ull, 123456789ull, (1ull << 47) + 12345, (1ull << 48) - 1})
    tick_counts.push_back(ticks);
  for (uint64_t ticks : tick_counts) {
    SCOPED_TRACE(ticks);
    int bucket = postprof::Bucket_of(ticks);
    ASSERT_GE(bucket, 0);
    ASSERT_LT(bucket + 1, postprof::BUCKETS + 1);
    EXPECT_LE(postprof::Bucket_low(bucket), ticks);
    if (bucket + 1 < postprof::BUCKETS) {
      uint64_t high = postprof::Bucket_low(bucket + 1);
      EXPECT_GT(high, ticks);
      EXPECT_LE(4 * (high - postprof::Bucket_low(bucket)), std::max<uint64_t>(ticks, 4));
    }
  }
  EXPECT_EQ(postprof::Bucket_of(uint64_t{1} << 60), postprof::BUCKETS - 1);

  // 98 waits of 10 ns and 2 of 1000, in the buckets of the report's model:
  // the median among the 10s, the 99th percentile among the 1000s, never
  // beyond the maximum seen
  auto bucket_ns = [](uint64_t ns, uint64_t count) {
    int bucket = postprof::Bucket_of(ns);
    return postprof::bucket_s{static_cast<double>(postprof::Bucket_low(bucket)),
                              static_cast<double>(postprof::Bucket_low(bucket + 1)), count};
  };
  std::vector<postprof::bucket_s> waits = {bucket_ns(10, 98), bucket_ns(1000, 2)};
  double median = postprof::Quantile_ns(waits, 1000, 0.5);
  double p99 = postprof::Quantile_ns(waits, 1000, 0.99);
  EXPECT_EQ(postprof::Bucket_of(static_cast<uint64_t>(median)), postprof::Bucket_of(10));
  EXPECT_EQ(postprof::Bucket_of(static_cast<uint64_t>(p99)), postprof::Bucket_of(1000));
  EXPECT_LE(p99, 1000);
  EXPECT_EQ(postprof::Quantile_ns(waits, 12, 0.99), 12);
  EXPECT_EQ(postprof::Quantile_ns({}, 0, 0.5), 0);
}

struct program_case_s {
  const char* name;
  const char* path;
  const char* guard;  // the name of the one guard a lone thread takes
};

void PrintTo(const program_case_s& program, std::ostream* out_p) { *out_p << program.name; }

class ProfiledProgramTest : public testing::TestWithParam<program_case_s> {
 protected:
  std::string Path() const { return GetParam().path; }
};

INSTANTIATE_TEST_SUITE_P(
    Programs, ProfiledProgramTest,
    testing::Values(program_case_s{"lockpost", LOCKPOST_PATH, "lock of thread 0"},
                    program_case_s{"critpost", CRITPOST_PATH, "critical (unnamed)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ProfiledProgramTest, OneThreadTakesItsGuardExactlyTwiceAMessage) {
  for (long long messages : {1, 7, 5000}) {
    SCOPED_TRACE(messages);
    std::string count = std::to_string(messages);
    profiled_s profiled = Profile({Path(), "1", count});
    run_s plain = posttest::Run_args(Path(), {"1", count});
    EXPECT_EQ(profiled.run.status, 0);
    EXPECT_EQ(profiled.run.out, plain.out);  // exactly the same lines, in the same order
    EXPECT_EQ(profiled.run.err, "");
    const csv_s& csv = profiled.csv;
    ASSERT_EQ(Rows(csv, "guard").size(), 1u);
    EXPECT_EQ(Rows(csv, "guard")[0]->at("name"), GetParam().guard);
    // each send, then a removal at size one
    EXPECT_EQ(Number(csv, "guard", GetParam().guard, "acquisitions"), 2 * messages);
    EXPECT_EQ(Number(csv, "guard", GetParam().guard, "found_held"), 0);
    Expect_balanced(csv);
    EXPECT_EQ(Exchange(csv, "sends"), messages);
    EXPECT_EQ(Exchange(csv, "guarded removals"), messages);
    EXPECT_EQ(Exchange(csv, "unguarded removals"), 0);
    EXPECT_EQ(Run_status(csv), 0);
    // what the clock adds to every wait and hold, shown and not taken off
    EXPECT_GT(Number(csv, "clock", "floor of back-to-back readings", "count"), 0);
  }
}

TEST_P(ProfiledProgramTest, ManyThreadsAddUpAndPrintTheExpectedLines) {
  struct {
    int32_t threads;
    int32_t messages;
  } const cases[] = {{4, 2000}, {posttest::Cores(), 1000}, {2 * posttest::Cores() + 1, 200}};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(std::to_string(test_case.threads) + " x " + std::to_string(test_case.messages));
    profiled_s profiled =
        Profile({Path(), std::to_string(test_case.threads), std::to_string(test_case.messages)});
    EXPECT_EQ(profiled.run.status, 0);
    postcheck::report_s report =
        posttest::Check_text(profiled.run.out, test_case.threads, test_case.messages);
    EXPECT_TRUE(postcheck::Report_ok(&report)) << posttest::Report_text(&report);
    const csv_s& csv = profiled.csv;
    bool lockpost = GetParam().name == std::string("lockpost");
    Expect_exchange_profile(csv, lockpost, test_case.threads, test_case.messages);
    long long sends = int64_t{test_case.threads} * test_case.messages;

    // Against the generator alone: a queue's lock is taken for each message
    // sent to it, and at most once more for each removal of one
    std::vector<long long> sent_to(static_cast<size_t>(test_case.threads));
    for (int32_t sender = 0; sender < test_case.threads; ++sender) {
      postcheck::twister_s twister;
      postcheck::Twister_seed(&twister, static_cast<uint32_t>(sender));
      for (int32_t sent = 0; sent < test_case.messages; ++sent) {
        postcheck::Twister_draw(&twister);  // the value
        ++sent_to[postcheck::Twister_draw(&twister) % static_cast<uint32_t>(test_case.threads)];
      }
    }
    long long all_acquisitions = Number(csv, "total", "all guards", "acquisitions");
    EXPECT_GE(all_acquisitions, sends);
    EXPECT_LE(all_acquisitions, 2 * sends);
    if (GetParam().name != std::string("lockpost")) continue;
    for (int32_t rank = 0; rank < test_case.threads; ++rank) {
      SCOPED_TRACE("lock of thread " + std::to_string(rank));
      long long acquisitions =
          Number(csv, "guard", "lock of thread " + std::to_string(rank), "acquisitions");
      EXPECT_GE(acquisitions, sent_to[rank]);
      EXPECT_LE(acquisitions, 2 * sent_to[rank]);
    }
  }
}

// A strict reader of JSON, for the trace: objects, arrays, strings,
// numbers and the three words.
struct json_s {
  enum kind_e { NONE, WORD, NUMBER, STRING, ARRAY, OBJECT } kind = NONE;
  double number = 0;
  std::string text;
  std::vector<json_s> items;       // an array's items, an object's values
  std::vector<std::string> names;  // an object's names, one for each value
};

const json_s* Json_member(const json_s* object_p, const std::string& name) {
  for (size_t at = 0; at < object_p->names.size(); ++at)
    if (object_p->names[at] == name) return &object_p->items[at];
  return nullptr;
}

struct json_reader_s {
  const std::string* text_p;
  size_t at;
};

void Skip_space(json_reader_s* reader_p) {
  while (reader_p->at < reader_p->text_p->size() &&
         std::string(" \t\r\n").find((*reader_p->text_p)[reader_p->at]) != std::string::npos)
    ++reader_p->at;
}

bool Read_json(json_reader_s* reader_p, json_s* value_p, int depth = 0);

bool Read_json_string(json_reader_s* reader_p, std::string* text_p) {
  const std::string& text = *reader_p->text_p;
  if (reader_p->at >= text.size() || text[reader_p->at++] != '"') return false;
  while (reader_p->at < text.size()) {
    char c = text[reader_p->at++];
    if (c == '"') return true;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      *text_p += c;
      continue;
    }
    if (reader_p->at >= text.size()) return false;
    char escape = text[reader_p->at++];
    if (escape == 'u') {
      if (reader_p->at + 4 > text.size()) return false;
      for (int digit = 0; digit < 4; ++digit)
        if (!std::isxdigit(static_cast<unsigned char>(text[reader_p->at + digit]))) return false;
      reader_p->at += 4;
      *text_p += '?';
    } else if (std::string("\"\\/bfnrt").find(escape) != std::string::npos) {
      *text_p += escape;
    } else {
      return false;
    }
  }
  return false;
}

bool Read_json(json_reader_s* reader_p, json_s* value_p, int depth) {
  const std::string& text = *reader_p->text_p;
  Skip_space(reader_p);
  if (reader_p->at >= text.size() || depth > 64) return false;
  char c = text[reader_p->at];
  if (c == '{' || c == '[') {
    bool object = c == '{';
    value_p->kind = object ? json_s::OBJECT : json_s::ARRAY;
    ++reader_p->at;
    Skip_space(reader_p);
    if (reader_p->at < text.size() && text[reader_p->at] == (object ? '}' : ']')) {
      ++reader_p->at;
      return true;
    }
    for (;;) {
      json_s item;
      std::string name;
      if (object) {
        Skip_space(reader_p);
        if (!Read_json_string(reader_p, &name)) return false;
        Skip_space(reader_p);
        if (reader_p->at >= text.size() || text[reader_p->at++] != ':') return false;
      }
      if (!Read_json(reader_p, &item, depth + 1)) return false;
      if (object) value_p->names.push_back(name);
      value_p->items.push_back(item);
      Skip_space(reader_p);
      if (reader_p->at >= text.size()) return false;
      char next = text[reader_p->at++];
      if (next == (object ? '}' : ']')) return true;
      if (next != ',') return false;
    }
  }
  if (c == '"') {
    value_p->kind = json_s::STRING;
    return Read_json_string(reader_p, &value_p->text);
  }
  for (const char* word : {"true", "false", "null"}) {
    if (text.compare(reader_p->at, std::strlen(word), word) == 0) {
      value_p->kind = json_s::WORD;
      reader_p->at += std::strlen(word);
      return true;
    }
  }
  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  size_t start = reader_p->at;
  auto digits = [&]() {
    size_t from = reader_p->at;
    while (reader_p->at < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[reader_p->at])))
      ++reader_p->at;
    return reader_p->at - from;
  };
  if (text[reader_p->at] == '-') ++reader_p->at;
  size_t whole = digits();
  if (whole == 0 || (whole > 1 && text[reader_p->at - whole] == '0')) return false;
  if (reader_p->at < text.size() && text[reader_p->at] == '.') {
    ++reader_p->at;
    if (digits() == 0) return false;
  }
  if (reader_p->at < text.size() && (text[reader_p->at] == 'e' || text[reader_p->at] == 'E')) {
    ++reader_p->at;
    if (reader_p->at < text.size() && (text[reader_p->at] == '+' || text[reader_p->at] == '-'))
      ++reader_p->at;
    if (digits() == 0) return false;
  }
  value_p->kind = json_s::NUMBER;
  value_p->number = std::stod(text.substr(start, reader_p->at - start));
  return true;
}

// Checks a trace: valid JSON, and per thread begins and ends that pair up,
// by name, in time order. Returns the number of begins.
size_t Check_trace(const std::string& text) {
  json_s trace;
  json_reader_s reader{&text, 0};
  EXPECT_TRUE(Read_json(&reader, &trace)) << "not JSON near byte " << reader.at;
  Skip_space(&reader);
  EXPECT_EQ(reader.at, text.size()) << "more after the JSON";
  const json_s* events_p = Json_member(&trace, "traceEvents");
  if (events_p == nullptr || events_p->kind != json_s::ARRAY) {
    ADD_FAILURE() << "no traceEvents array";
    return 0;
  }
  std::map<double, std::vector<std::string>> open;  // by tid
  std::map<double, double> last_ts;
  size_t begins = 0;
  for (const json_s& event : events_p->items) {
    const json_s* phase_p = Json_member(&event, "ph");
    if (phase_p == nullptr || (phase_p->text != "B" && phase_p->text != "E")) continue;
    const json_s* tid_p = Json_member(&event, "tid");
    const json_s* ts_p = Json_member(&event, "ts");
    const json_s* name_p = Json_member(&event, "name");
    if (tid_p == nullptr || ts_p == nullptr || name_p == nullptr) {
      ADD_FAILURE() << "an event without tid, ts or name";
      return begins;
    }
    if (last_ts.count(tid_p->number) != 0) {
      EXPECT_GE(ts_p->number, last_ts[tid_p->number]);
    }
    last_ts[tid_p->number] = ts_p->number;
    std::vector<std::string>& stack = open[tid_p->number];
    if (phase_p->text == "B") {
      stack.push_back(name_p->text);
      ++begins;
    } else if (stack.empty() || stack.back() != name_p->text) {
      ADD_FAILURE() << "an end that closes no begin of its thread: " << name_p->text;
    } else {
      stack.pop_back();
    }
  }
  for (const auto& thread : open) EXPECT_TRUE(thread.second.empty()) << "thread " << thread.first;
  return begins;
}

TEST_P(ProfiledProgramTest, TheTraceIsJsonWithPairedEventsInTimeOrder) {
  struct {
    int32_t threads;
    int32_t messages;
    const char* events;  // events per thread, nullptr: the default
    const char* total;   // events of all threads, nullptr: the default
    const char* from;    // where the window begins, nullptr: the run's middle
    const char* ended_by;  // the start of why the window ends, nullptr: whatever it is
  } const cases[] = {{1, 1000, "30", nullptr, "0", "thread 0 kept its 30 events"},
                     {4, 2000, "300", nullptr, nullptr, nullptr},
                     {8, 2000, nullptr, nullptr, nullptr, nullptr},
                     {8, 2000, nullptr, "600", "0", "all threads kept 600 events"}};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(std::to_string(test_case.threads) + " threads");
    std::string trace_path = Temp_path(".json");
    std::vector<std::string> options = {"--trace", trace_path};
    if (test_case.events != nullptr)
      options.insert(options.end(), {"--trace-events", test_case.events});
    if (test_case.total != nullptr)
      options.insert(options.end(), {"--trace-total", test_case.total});
    if (test_case.from != nullptr) options.insert(options.end(), {"--trace-from", test_case.from});
    profiled_s profiled = Profile(
        {Path(), std::to_string(test_case.threads), std::to_string(test_case.messages)}, options);
    EXPECT_EQ(profiled.run.status, 0);
    size_t begins = Check_trace(Slurp(trace_path));
    unlink(trace_path.c_str());

    // the window's acquisitions kept: each a wait and a hold, each a begin and an end
    const csv_s& csv = profiled.csv;
    long long kept = Number(csv, "trace", "window", "count");
    // kept may be 0: the middle of a run this short can find every thread
    // switched out on a busy machine, and the total bound ends the window
    // where the first acquisition it refused began, which a thread switched
    // out in its first wait can have begun at the start (the one-thread row
    // below is exact)
    EXPECT_EQ(begins, static_cast<size_t>(2 * kept));
    EXPECT_LE(kept, Number(csv, "total", "all guards", "acquisitions"));
    long long per_thread = test_case.events != nullptr ? std::stoll(test_case.events) : 3000;
    EXPECT_LE(3 * kept, test_case.threads * per_thread);
    if (test_case.total != nullptr) {
      EXPECT_LE(3 * kept, std::stoll(test_case.total));
    }
    // from the start, one thread's window holds exactly what its bound lets it keep
    if (test_case.threads == 1 && test_case.from != nullptr) {
      EXPECT_EQ(3 * kept, per_thread);
    }
    EXPECT_EQ(Number(csv, "trace", "events per thread", "count"), per_thread);
    if (test_case.ended_by != nullptr) {
      std::string ended_by;
      for (const auto* row_p : Rows(csv, "trace"))
        if (row_p->at("name") == "window") ended_by = row_p->at("where");
      EXPECT_EQ(ended_by.rfind(test_case.ended_by, 0), 0u) << ended_by;
    }
  }
}

TEST_P(ProfiledProgramTest, ARunCutShortStillGetsItsReportAndItsStatus) {
  // $0 postprof, $1 the report, $2 the program; stdout goes nowhere. The
  // signals go once the program has printed, so it runs and has taken
  // guards; it would print for seconds more, so they find it running.
#define POSTPROF_ONCE_PRINTING(what)                                                              \
  "fifo=$(mktemp -u); mkfifo \"$fifo\" || exit\n"                                                 \
  "\"$0\" --csv -o \"$1\" \"$2\" 8 4000000 >\"$fifo\" & pid=$!; exec 3<\"$fifo\"; rm \"$fifo\"\n" \
  "head -c 1 <&3 >/dev/null; " what "; cat <&3 >/dev/null; wait $pid"
  struct {
    const char* how;
    const char* script;
    int want_status;
  } const cases[] = {
      {"a closed pipe",
       "set -o pipefail; \"$0\" --csv -o \"$1\" \"$2\" 8 100000 | head -1 >/dev/null", 141},
      {"SIGTERM to postprof, passed on", POSTPROF_ONCE_PRINTING("kill -TERM $pid"), 143},
      {"SIGKILL to the program",
       POSTPROF_ONCE_PRINTING("kill -KILL $(cat /proc/$pid/task/$pid/children)"), 137},
  };
#undef POSTPROF_ONCE_PRINTING
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.how);
    std::string csv_path = Temp_path(".csv");
    launch_s launch;
    launch.path = "/bin/bash";
    launch.argv = {"bash", "-c", test_case.script, POSTPROF_PATH, csv_path, Path()};
    run_s run = posttest::Run(&launch);
    EXPECT_EQ(run.status, test_case.want_status) << run.err;
    csv_s csv = Read_csv(Slurp(csv_path));
    unlink(csv_path.c_str());
    EXPECT_EQ(Run_status(csv), test_case.want_status);
    EXPECT_GT(Number(csv, "total", "all guards", "acquisitions"), 0);
    // fewer messages went than the arguments say: none derived from them, or
    // the sends measured fall short of the expected ones
    if (csv.format >= 2 && !Rows(csv, EXCHANGE_RECORD).empty())
      EXPECT_LT(Exchange(csv, "sends"), Exchange(csv, "expected sends"));
    else
      EXPECT_TRUE(Rows(csv, "derived").empty());
  }
}

TEST(PostprofCommand, RefusesWhatCannotWorkBeforeTheProgramStarts) {
  std::string marker = Temp_path(".started");
  unlink(marker.c_str());
  const std::string usage =
      "usage: postprof [--output FILE] [--csv] [--trace FILE] [--html FILE]\n"
      "                [--trace-events N] [--trace-total N]\n"
      "                [--trace-from SECONDS] [--trace-for SECONDS]\n"
      "                [--] PROGRAM [ARGUMENTS...]\n"
      "       postprof [--output FILE] [--html FILE] --compare A.csv B.csv [C.csv...]\n";
  struct {
    std::vector<std::string> args;
    int want_status;
    std::string want_err;
  } const cases[] = {
      {{}, 125, "postprof: no program to run\n" + usage},
      {{"--csv"}, 125, "postprof: no program to run\n" + usage},
      {{"--frobnicate", "touch", marker}, 125, "postprof: unknown option '--frobnicate'\n" + usage},
      {{"-x", "touch", marker}, 125, "postprof: unknown option '-x'\n" + usage},
      {{"--output"}, 125, "postprof: option '--output' needs an argument\n" + usage},
      {{"--trace-events", "2", "touch", marker},
       125,
       "postprof: --trace-events wants a number of events from 3 to 4294967295, not '2'\n" + usage},
      {{"--trace-total", "x", "touch", marker},
       125,
       "postprof: --trace-total wants a number of events from 3 to 9223372036854775807, not 'x'\n" +
           usage},
      {{"--trace", "/nonexistent/trace.json", "touch", marker},
       125,
       "postprof: cannot write the trace to /nonexistent/trace.json: No such file or directory\n"},
      {{"--output", "/nonexistent/report", "touch", marker},
       125,
       "postprof: cannot write the report to /nonexistent/report: No such file or directory\n"},
      {{"no-such-program-here"},
       127,
       "postprof: no-such-program-here: No such file or directory\n"},
      {{"--", "--csv"}, 127, "postprof: --csv: No such file or directory\n"},
      {{"/dev/null"}, 126, "postprof: /dev/null: Permission denied\n"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(testing::PrintToString(test_case.args));
    run_s run = posttest::Run_args(POSTPROF_PATH, test_case.args);
    EXPECT_EQ(run.status, test_case.want_status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, test_case.want_err);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
  }
}

TEST(ProfiledCommand, PassesTheProgramItsStatusAndItsEnvironmentThrough) {
  // stdout: the exact lines of a run of `threads` x `messages`, or else
  // starting with want_out
  struct {
    const char* what;
    std::vector<std::string> command;
    std::vector<std::string> env;
    int want_status;
    int32_t threads;
    int32_t messages;
    std::string want_out;
    std::string want_in_report;
  } const cases[] = {
      {"a program with no OpenMP",
       {"sh", "-c", "exit 3"},
       {},
       3,
       0,
       0,
       "",
       "the process postprof started used no OpenMP runtime it could measure"},
      {"a program run by a script that does not exec it",
       {"sh", "-c", std::string(LOCKPOST_PATH) + " 2 100; exit 4"},
       {},
       4,
       2,
       100,
       "",
       "programs it starts are not measured: exec them"},
      {"a program that takes no guard",
       {CRITPOST_PATH, "1", "0"},
       {},
       0,
       0,
       0,
       "",
       "the program used no OpenMP lock or critical section"},
      {"the program's own refusal", {LOCKPOST_PATH, "0", "1"}, {}, 1, 0, 0, "", "exit status 1"},
      {"the program started through another",
       {"taskset", "-c", "0", LOCKPOST_PATH, "2", "100"},
       {},
       0,
       2,
       100,
       "",
       "lock of thread 1"},
      {"an LD_PRELOAD of the caller's own",
       {"sh", "-c", "echo \"$LD_PRELOAD\""},
       {"LD_PRELOAD=no-such-library.so"},
       0,
       0,
       0,
       "no-such-library.so:",
       "exit status 0"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    launch_s launch;
    launch.path = POSTPROF_PATH;
    launch.argv = {POSTPROF_PATH};
    launch.argv.insert(launch.argv.end(), test_case.command.begin(), test_case.command.end());
    launch.env = test_case.env;
    run_s run = posttest::Run(&launch);
    EXPECT_EQ(run.status, test_case.want_status);
    if (test_case.threads > 0) {
      postcheck::report_s report =
          posttest::Check_text(run.out, test_case.threads, test_case.messages);
      EXPECT_TRUE(postcheck::Report_ok(&report)) << posttest::Report_text(&report);
    } else {
      EXPECT_EQ(run.out.rfind(test_case.want_out, 0), 0u) << run.out;
    }
    EXPECT_NE(run.err.find(test_case.want_in_report), std::string::npos) << run.err;
  }
}

TEST(ProfiledCommand, NamesEveryKindOfGuardAndCountsFailedTests) {
  profiled_s profiled = Profile({GUARD_FIXTURE_PATH});
  EXPECT_EQ(profiled.run.status, 0);
  const csv_s& csv = profiled.csv;
  struct {
    const char* guard;
    long long acquisitions;
    long long failed_tests;
  } const expected[] = {
      {"lock of thread 1", 1, 1},    // set by thread 0, tested in vain by thread 1
      {"lock 2 of thread 1", 1, 0},  // tested with success while the first was held
      {"critical (tally)", 6, 0},
      {"critical (unnamed)", 1, 0},
  };
  EXPECT_EQ(Rows(csv, "guard").size(), std::size(expected));
  for (const auto& guard : expected) {
    SCOPED_TRACE(guard.guard);
    EXPECT_EQ(Number(csv, "guard", guard.guard, "acquisitions"), guard.acquisitions);
    EXPECT_EQ(Number(csv, "guard", guard.guard, "failed_tests"), guard.failed_tests);
  }
  Expect_balanced(csv);
}

// The fixture's other cases, each run by a team of two: the guards it makes
// and how often it takes them, every thread measured inside its region.
TEST(ProfiledCommand, FixtureCasesCountEachGuardExactlyInsideTheRegion) {
  struct {
    const char* what;
    std::map<std::string, long long> acquisitions;  // by guard
  } const cases[] = {
      // the child's acquisitions are not the parent's, and the child lives
      {"fork", {{"lock of thread 1", 30}, {"lock 2 of thread 1", 1000}}},
      // each construct begins its region through an entry point of its own on libgomp
      {"dynamic", {{"lock of thread 0", 1000}}},
      {"monotonic", {{"lock of thread 0", 1000}}},
      {"guided", {{"lock of thread 0", 1000}}},
      {"runtime", {{"lock of thread 0", 1000}}},
      {"sections", {{"lock of thread 0", 1000}}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    profiled_s profiled = Profile({GUARD_FIXTURE_PATH, test_case.what});
    EXPECT_EQ(profiled.run.status, 0);
    EXPECT_EQ(profiled.run.err, "");
    const csv_s& csv = profiled.csv;
    EXPECT_EQ(Guard_acquisitions(csv), test_case.acquisitions);
    for (const auto* row_p : Rows(csv, "thread"))
      EXPECT_GT(Number(csv, "thread", row_p->at("name"), "region_ns"), 0) << row_p->at("name");
    EXPECT_EQ(Thread_names(csv), (std::set<std::string>{"thread 0", "thread 1"}));
    Expect_balanced(csv);
  }
}


struct script_case_s {
  const char* how;
  const char* script;
  int want_status;
};

TEST(ProfiledCommand, TheProgramHasExactlyItsOwnLowDescriptorsEvenWithAStandardOneClosed) {
  // $0 postprof, $1 the report, $2 the fixture, $3 where it writes what it saw
  for (const char* closed : {"", "0<&-", ">&-", "2>&-", "0<&- >&- 2>&-"}) {
    SCOPED_TRACE(std::string("closed: ") + closed);
    std::string report_path = Temp_path(".csv");
    std::string plain_path = Temp_path(".plain");
    std::string profiled_path = Temp_path(".profiled");
    run_s run =
        Run_postprof_script(std::string("\"$2\" descriptors \"$3\" ") + closed +
                       " || exit; \"$0\" --csv -o \"$1\" \"$2\" descriptors \"$4\" " + closed,
                   {report_path, GUARD_FIXTURE_PATH, plain_path, profiled_path});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string plain = Slurp(plain_path);
    EXPECT_NE(plain, "");
    EXPECT_EQ(Slurp(profiled_path), plain);
    csv_s csv = Read_csv(Slurp(report_path));
    for (const std::string& path : {report_path, plain_path, profiled_path}) unlink(path.c_str());
    EXPECT_EQ(Run_status(csv), 0);
    EXPECT_EQ(Number(csv, "guard", "critical (tally)", "acquisitions"), 6);
    Expect_balanced(csv);
  }
}

TEST(ProfiledCommand, AReportThatCannotBeWrittenFailsOnlyARunThatDidNot) {
  // $0 postprof, $1 lockpost; the report goes to stderr
  const script_case_s cases[] = {
      {"a full disk after a run that went well", "\"$0\" \"$1\" 2 100 >/dev/null 2>/dev/full", 125},
      {"a full disk after a failed run", "\"$0\" sh -c 'exit 3' 2>/dev/full", 3},
      {"a full disk after a run ended by a signal", "\"$0\" sh -c 'kill -TERM $$' 2>/dev/full",
       143},
      {"the pipe that ended the program",
       "set -o pipefail; \"$0\" \"$1\" 8 100000 2>&1 | head -1 >/dev/null", 141},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.how);
    run_s run = Run_postprof_script(test_case.script, {LOCKPOST_PATH});
    EXPECT_EQ(run.status, test_case.want_status) << run.err;
  }
}

TEST(ProfiledCommand, ALockMadeAgainKeepsItsRecordAndGuardsBeyondTheCapAreCountedApart) {
  constexpr long long CAP = 65536;
  struct {
    const char* mode;
    long long count;
    std::map<std::string, long long> want_guards;  // empty: CAP guards, of one acquisition each
    long long want_capped;
    long long max_bytes;  // of the profile's memory
  } const cases[] = {
      // each thread's lock at one address, made anew 100,000 times: one record each
      {"remake-locks",
       100000,
       {{"lock of thread 0", 100000}, {"lock of thread 1", 100000}},
       0,
       16ll << 20},
      {"many-locks", CAP + 4464, {}, 4464, CAP * 4096},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.mode);
    profiled_s profiled =
        Profile({GUARD_FIXTURE_PATH, test_case.mode, std::to_string(test_case.count)});
    EXPECT_EQ(profiled.run.status, 0);
    const csv_s& csv = profiled.csv;
    if (test_case.want_guards.empty()) {
      EXPECT_EQ(Rows(csv, "guard").size(), static_cast<size_t>(CAP));
      EXPECT_EQ(Number(csv, "total", "all guards", "acquisitions"), CAP);
    } else {
      EXPECT_EQ(Rows(csv, "guard").size(), test_case.want_guards.size());
      for (const auto& [guard, acquisitions] : test_case.want_guards)
        EXPECT_EQ(Number(csv, "guard", guard, "acquisitions"), acquisitions) << guard;
    }
    EXPECT_EQ(Number(csv, "releases", "all threads", "count"),
              Number(csv, "total", "all guards", "acquisitions"));
    EXPECT_EQ(Number(csv, "lost", "locks beyond the guard cap", "count"), test_case.want_capped);
    EXPECT_EQ(Number(csv, "lost", "acquisitions of guards beyond the cap", "count"),
              test_case.want_capped);
    // every acquisition not recorded is one of the cap's, and no release of one is a surprise
    EXPECT_EQ(Number(csv, "lost", "acquisitions not measured", "count"), test_case.want_capped);
    EXPECT_EQ(Number(csv, "lost", "guards not measured", "count"), 0);
    EXPECT_EQ(Number(csv, "lost", "releases of guards not acquired", "count"), 0);
    long long bytes = Number(csv, "memory", "profile bytes", "count");
    EXPECT_GT(bytes, 0);
    EXPECT_LT(bytes, test_case.max_bytes);
  }
}

// A program that closes what it inherited may get the profile's descriptor
// number for a file of its own: the profile must stop growing, never write there.
TEST(ProfiledCommand, AFileTheProgramOpensAtTheProfilesDescriptorIsNeverWritten) {
  constexpr long long LOCKS = 5000;  // more than the profile's first piece holds
  std::string path = Temp_path(".own");
  profiled_s profiled = Profile({GUARD_FIXTURE_PATH, "reopen", path, std::to_string(LOCKS)});
  std::string own = Slurp(path);
  unlink(path.c_str());
  EXPECT_EQ(profiled.run.status, 0) << profiled.run.err;
  EXPECT_EQ(own.size(), 0u);
  const csv_s& csv = profiled.csv;
  EXPECT_GT(Number(csv, "lost", "guards not measured", "count"), 0);
  EXPECT_EQ(Number(csv, "total", "all guards", "acquisitions") +
                Number(csv, "lost", "acquisitions not measured", "count"),
            LOCKS);
}

TEST(ProfiledCommand, GuardsHeldAtOnceAreMeasuredUpToSixteenAndCountedApartBeyond) {
  constexpr long long HELD_CAP = 16;
  constexpr long long ROUNDS = 200;  // 100 by each of two threads
  // a critical section, then count - 1 locks inside it, all held at once
  for (long long count : {11ll, HELD_CAP + 4}) {
    SCOPED_TRACE(std::to_string(count) + " held at once");
    profiled_s profiled = Profile({GUARD_FIXTURE_PATH, "hold-many", std::to_string(count)});
    EXPECT_EQ(profiled.run.status, 0);
    const csv_s& csv = profiled.csv;
    EXPECT_EQ(Rows(csv, "guard").size(), static_cast<size_t>(count));
    EXPECT_EQ(Number(csv, "guard", "critical (outer)", "acquisitions"), ROUNDS);
    for (long long lock = 1; lock < count; ++lock) {
      std::string name = (lock == 1 ? "lock" : "lock " + std::to_string(lock)) + " of thread 0";
      EXPECT_EQ(Number(csv, "guard", name, "acquisitions"), lock < HELD_CAP ? ROUNDS : 0) << name;
    }
    long long deep = count > HELD_CAP ? (count - HELD_CAP) * ROUNDS : 0;
    EXPECT_EQ(Number(csv, "lost", "acquisitions beyond the guards held at once", "count"), deep);
    // nothing else left out, and no release of a guard not measured taken for a stray one
    EXPECT_EQ(Number(csv, "lost", "acquisitions not measured", "count"), deep);
    EXPECT_EQ(Number(csv, "lost", "releases of guards not acquired", "count"), 0);
    EXPECT_EQ(Number(csv, "releases", "all threads", "count"),
              Number(csv, "total", "all guards", "acquisitions"));
    EXPECT_EQ(Number(csv, "lost", "acquisitions unfinished", "count"), 0);
  }
}

// Enough process ids and threads for `threads` more, with a margin for the
// machine's other work; "" when there are, else why not.
std::string Too_few_ids_for(int32_t threads) {
  constexpr long long MARGIN = 1000;
  constexpr long long RESERVED = 300;  // the kernel gives user processes no id below this
  long long pid_max = std::atoll(Slurp("/proc/sys/kernel/pid_max").c_str());
  long long threads_max = std::atoll(Slurp("/proc/sys/kernel/threads-max").c_str());
  // the fourth field of /proc/loadavg: runnable/all the machine's threads now
  std::string loadavg = Slurp("/proc/loadavg");
  size_t slash = loadavg.find('/');
  long long in_use = slash == std::string::npos ? -1 : std::atoll(loadavg.c_str() + slash + 1);
  if (pid_max <= 0 || threads_max <= 0 || in_use < 0) return "cannot read the machine's limits";
  long long need = threads + MARGIN;
  std::ostringstream why;
  if (pid_max - RESERVED - in_use < need)
    why << "pid_max " << pid_max << " leaves " << pid_max - RESERVED - in_use
        << " process ids beside the " << in_use << " threads running";
  else if (threads_max - in_use < need)
    why << "threads-max " << threads_max << " leaves " << threads_max - in_use << " threads";
  else
    return "";
  why << "; " << threads << " threads need " << need << " with a margin for other work";
  return why.str();
}

// A crowd of threads, each with its own guard, every one in the profile.
// 32,000 on libgomp; LLVM's runtime starts a crowd in about N^1.5 (and
// worse where processors are few), so there a size that says the same in seconds:
// beyond the first address table, many growths of the profile.
TEST(ProfiledCommand, ACrowdOfThreadsEachWithItsOwnGuard) {
  constexpr int32_t THREADS = posttest::ON_LIBOMP ? 2000 : 32000;
  std::string why = Too_few_ids_for(THREADS);
  if (!why.empty()) GTEST_SKIP() << why;
  profiled_s profiled = Profile({LOCKPOST_PATH, std::to_string(THREADS), "1"});
  ASSERT_EQ(profiled.run.status, 0) << profiled.run.err;
  postcheck::report_s report = posttest::Check_text(profiled.run.out, THREADS, 1);
  EXPECT_TRUE(postcheck::Report_ok(&report)) << posttest::Report_text(&report);
  Expect_balanced(profiled.csv);
  EXPECT_EQ(Rows(profiled.csv, "guard").size(), static_cast<size_t>(THREADS));
  EXPECT_EQ(Rows(profiled.csv, "thread").size(), static_cast<size_t>(THREADS));
  EXPECT_EQ(Exchange(profiled.csv, "sends"), THREADS);
}

// Hostile cases: programs the profiler was not written against, and
// environments that fight it. Each case is a bash script; the program
// carries its own truth (lockpost's lines, or the fixture's `name = value`
// lines), and the profile must agree with it exactly.
struct hostile_s;

#define CSV_TO_D "--csv -o \"$D/csv\""

struct outcome_s {
  const hostile_s* case_p;
  std::string dir;  // $D, the case's own folder
  run_s plain;      // the command without the profiler, when the case compares
  run_s run;        // under the profiler
  csv_s csv;        // $D/csv
  std::map<std::string, long long> truth;  // the program's `name = value` lines
};

using hostile_check_f = void (*)(const outcome_s*);

struct hostile_s {
  const char* name;
  // run first, with or without the profiler; $D is the case's folder, and
  // $POSTPROF, $LIBRARY, $FIXTURE, $LOCKPOST, $CRITPOST, $PLUGIN, $PLUGIN_HOST,
  // $SIGCHLD_IGNORED name what the tests built; $RUN is plain or profiled
  const char* setup = "";
  const char* parent = "";         // words before postprof (and before the plain command)
  const char* options = CSV_TO_D;  // postprof's
  const char* command = "";        // the program and its arguments
  bool compare_plain = false;      // the same status, and the same output, as without the profiler
  int want_status = 0;
  int32_t threads = 0;  // lockpost's, its lines and profile checked whole; 0: not lockpost
  int32_t messages = 0;
  hostile_check_f check = nullptr;  // what the case's truth says of the profile
  const char* needs = nullptr;      // a shell test a machine may fail: the case then skips
  const char* needs_why = nullptr;
};

void PrintTo(const hostile_s& hostile, std::ostream* out_p) { *out_p << hostile.name; }

long long Truth(const outcome_s* outcome_p, const std::string& name) {
  auto at = outcome_p->truth.find(name);
  if (at != outcome_p->truth.end()) return at->second;
  ADD_FAILURE() << "the program did not say " << name;
  return -1;
}

std::map<std::string, long long> Truth_lines(const std::string& out) {
  std::map<std::string, long long> truth;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find(" = ");
    if (equals == std::string::npos) continue;
    long long value = Integer(line.substr(equals + 3));
    if (value >= 0) truth[line.substr(0, equals)] = value;
  }
  return truth;
}

double Decimal(const std::map<std::string, std::string>* row_p, const std::string& column) {
  std::string text = Field(row_p, column);
  char* end_p = nullptr;
  double value = std::strtod(text.c_str(), &end_p);
  return text.empty() || *end_p != '\0' ? std::nan("") : value;
}

const std::map<std::string, std::string>* Row(const csv_s& csv, const std::string& record,
                                              const std::string& name) {
  for (const auto* row_p : Rows(csv, record))
    if (row_p->at("name") == name) return row_p;
  return nullptr;
}

// No count wrapped below zero: nothing near 2^64 anywhere in the profile.
void Expect_no_wrapped_count(const csv_s& csv) {
  for (const auto& row : csv.rows)
    for (const auto& [column, value] : row) {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) continue;
      EXPECT_TRUE(value.size() < 19 && std::strtoull(value.c_str(), nullptr, 10) < (1ull << 62))
          << row.at("record") << " " << Field(&row, "name") << " " << column << " = " << value;
    }
}

// Every acquisition measured, or counted among those that were not.
void Expect_measured_or_lost(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  EXPECT_EQ(Number(csv, "total", "all guards", "acquisitions") +
                Number(csv, "lost", "acquisitions not measured", "count"),
            Truth(outcome_p, "acquisitions"));
  EXPECT_EQ(Number(csv, "releases", "all threads", "count"),
            Number(csv, "total", "all guards", "acquisitions"));
  EXPECT_EQ(Number(csv, "lost", "releases of guards not acquired", "count"), 0);
}

void Check_fork(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  EXPECT_EQ(Guard_acquisitions(csv),
            (std::map<std::string, long long>{{"lock of thread 0", Truth(outcome_p, "lock")}}));
  EXPECT_EQ(Thread_names(csv), (std::set<std::string>{"thread 0", "thread 1"}));
  // the child that stayed in its region 100 ms adds nothing to the parent's
  // thread 0, whose regions the parent timed around them (a millisecond for the clocks)
  EXPECT_LE(Number(csv, "thread", "thread 0", "region_ns"),
            Truth(outcome_p, "region_ns_at_most") + 1000000);
  Expect_balanced(csv);
}

void Check_plugin(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  EXPECT_EQ(Guard_acquisitions(csv), (std::map<std::string, long long>{
                                         {"lock of thread 0", Truth(outcome_p, "lock")},
                                         {"critical (plugin)", Truth(outcome_p, "critical")}}));
  EXPECT_TRUE(Rows(csv, "nothing").empty());
  Expect_balanced(csv);
}

void Check_hint_lookup(const outcome_s* outcome_p) {
  EXPECT_EQ(Guard_acquisitions(outcome_p->csv),
            (std::map<std::string, long long>{{"lock of thread 0", Truth(outcome_p, "lock")},
                                              {Nest_lock_name(0), Truth(outcome_p, "nest_lock")}}));
  Expect_balanced(outcome_p->csv);
}

void Check_nest(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  const std::string name = Nest_lock_name(0);
  EXPECT_EQ(Guard_acquisitions(csv),
            (std::map<std::string, long long>{{name, Truth(outcome_p, "acquisitions")}}));
  EXPECT_EQ(Number(csv, "guard", name, REENTRIES_COLUMN), Truth(outcome_p, "reentries"));
  EXPECT_EQ(Number(csv, "guard", name, "failed_tests"), 0);
  // three threads waited for thread 0's first hold, which it made last 20 ms
  long long held = Truth(outcome_p, "held_ns_at_least");
  EXPECT_GE(Number(csv, "guard", name, "wait_max_ns"), held * 3 / 4);
  EXPECT_GE(Number(csv, "guard", name, "hold_max_ns"), held * 3 / 4);
  Expect_balanced(csv);
}

void Check_end_tasks(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  EXPECT_EQ(
      Guard_acquisitions(csv),
      (std::map<std::string, long long>{{"lock of thread 0", Truth(outcome_p, "acquisitions")}}));
  // every wait and hold lies in some thread's region time, however late the task ran
  double waits = 0;
  double holds = 0;
  double regions = 0;
  long long after = 0;
  for (const auto* row_p : Rows(csv, "thread")) {
    SCOPED_TRACE(row_p->at("name"));
    double region = Decimal(row_p, "region_ns");
    for (const char* share : {"waiting_share", "holding_share", "rest_share"}) {
      EXPECT_GE(Decimal(row_p, share), 0) << share;
      EXPECT_LE(Decimal(row_p, share), WHOLE_SHARE) << share;
    }
    waits += Decimal(row_p, "waiting_share") / WHOLE_SHARE * region;
    holds += Decimal(row_p, "holding_share") / WHOLE_SHARE * region;
    regions += region;
    after += std::max(0ll, Integer(Field(row_p, AFTER_COLUMN)));
  }
  // the shares are written to four places
  double rounding = 1e-4 * regions + 1e4;
  double guard_waits =
      static_cast<double>(Number(csv, "guard", "lock of thread 0", "wait_total_ns"));
  double guard_holds =
      static_cast<double>(Number(csv, "guard", "lock of thread 0", "hold_total_ns"));
  EXPECT_NEAR(waits, guard_waits, 0.02 * guard_waits + rounding);
  EXPECT_NEAR(holds, guard_holds, 0.02 * guard_holds + rounding);
  EXPECT_GT(after, 0) << "no thread's time in guards after its part had ended";
  Expect_balanced(csv);
}

void Check_untied(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  std::map<std::string, long long> acquisitions = Guard_acquisitions(csv);
  EXPECT_EQ(acquisitions.size(), 100u);
  for (const auto& [guard, count] : acquisitions)
    EXPECT_EQ(count, Truth(outcome_p, "per_lock")) << guard;
  EXPECT_EQ(Number(csv, "total", "all guards", "acquisitions"), Truth(outcome_p, "acquisitions"));
  EXPECT_EQ(Number(csv, "lost", "acquisitions beyond the guards held at once", "count"), 0);
  Expect_balanced(csv);
}

void Check_test_outside(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  for (const char* column : {"acquisitions", "failed_tests", "found_held"})
    EXPECT_EQ(Number(csv, "guard", "lock of thread 0", column), Truth(outcome_p, column)) << column;
  EXPECT_EQ(Rows(csv, "guard").size(), 1u);
  Expect_balanced(csv);
}

void Check_remake_beside(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  EXPECT_EQ(static_cast<long long>(Rows(csv, "guard").size()), Truth(outcome_p, "guards"));
  for (const char* guard : {"lock of thread 0", "lock of thread 1"})
    EXPECT_EQ(Number(csv, "guard", guard, "acquisitions"), Truth(outcome_p, "remade_by_each"))
        << guard;
  EXPECT_EQ(Number(csv, "total", "all guards", "acquisitions"), Truth(outcome_p, "acquisitions"));
  Expect_balanced(csv);
  long long bytes = Number(csv, "memory", "profile bytes", "count");
  EXPECT_GT(bytes, 0);
  EXPECT_LT(bytes, 16ll << 20);
}

void Check_status_in_report(const outcome_s* outcome_p) {
  EXPECT_EQ(Run_status(outcome_p->csv), outcome_p->case_p->want_status);
}

// With a copy of the library already preloaded: one copy counts.
void Check_found_held_within_acquisitions(const outcome_s* outcome_p) {
  for (const auto* row_p : Rows(outcome_p->csv, "guard"))
    EXPECT_LE(Integer(Field(row_p, "found_held")), Integer(Field(row_p, "acquisitions")))
        << row_p->at("name");
}

// postprof under postprof: the inner one's profile is $D/csv, the outer's $D/outer.csv.
void Check_launcher_under_launcher(const outcome_s* outcome_p) {
  Check_found_held_within_acquisitions(outcome_p);
  csv_s outer = Read_csv(Slurp(outcome_p->dir + "/outer.csv"));
  EXPECT_EQ(Run_status(outer), 0);
  Expect_no_wrapped_count(outer);
}

void Check_refused(const outcome_s* outcome_p) {
  EXPECT_NE(access((outcome_p->dir + "/started").c_str(), F_OK), 0) << "the program ran";
  EXPECT_EQ(outcome_p->run.out, "");
  EXPECT_EQ(outcome_p->run.err.rfind("postprof: ", 0), 0u) << outcome_p->run.err;
}

// The least size found, for the record: what a thread needs of its stack.
void Check_small_stacks(const outcome_s* outcome_p) {
  long long least = std::atoll(Slurp(outcome_p->dir + "/least-stack").c_str());
  EXPECT_GT(least, 0);
  testing::Test::RecordProperty("least_plain_omp_stacksize", std::to_string(least));
}

// The least OMP_STACKSIZE the program runs with, found by halving between
// 16 KiB (below any runtime's floor) and 64 KiB, and a little more for the profiler.
#define STACK_BISECTION                                                                         \
  "low=16384; high=65536\n"                                                                     \
  "while [ $((high - low)) -gt 64 ]; do\n"                                                      \
  "  middle=$(((low + high) / 2))\n"                                                            \
  "  if { OMP_STACKSIZE=${middle}B \"$LOCKPOST\" 8 1000; } >/dev/null 2>&1; then high=$middle;" \
  " else low=$middle; fi\n"                                                                     \
  "done\n"                                                                                      \
  "echo $high >\"$D/least-stack\"; export OMP_STACKSIZE=$((high + 512))B"

#define TRACE_TEAM "team=$(nproc); [ \"$team\" -le 8 ] || team=8"

// The calls that look at or grow a file by its descriptor (fstat, ftruncate,
// and newfstatat or statx of an empty path) that the process running
// `program` made, from the output of strace -f.
long long File_calls(const std::string& strace_path, const std::string& program) {
  std::istringstream lines(Slurp(strace_path));
  std::string line;
  std::string pid;  // the program's, once strace has seen it start
  long long calls = 0;
  while (std::getline(lines, line)) {
    std::string first = line.substr(0, line.find(' '));
    // strace pads the pid to five columns: one space or more before the call
    size_t call_at = line.find_first_not_of(' ', first.size());
    if (call_at == std::string::npos) continue;
    std::string call = line.substr(call_at);
    if (call.rfind("execve(\"" + program + "\"", 0) == 0 && call.find(" = 0") != std::string::npos)
      pid = first;
    if (pid.empty() || first != pid) continue;
    size_t open = call.find('(');
    if (open == std::string::npos || call.find("resumed") != std::string::npos) continue;
    std::string name = call.substr(0, open);
    bool by_descriptor =
        name == "fstat" || name == "ftruncate" ||
        ((name == "newfstatat" || name == "statx") && call.find(", \"\", ") != std::string::npos);
    if (by_descriptor) ++calls;
  }
  return calls;
}

void Check_profile_that_cannot_grow(const outcome_s* outcome_p) {
  Expect_measured_or_lost(outcome_p);
  long long plain = File_calls(outcome_p->dir + "/strace.plain", GUARD_FIXTURE_PATH);
  long long profiled = File_calls(outcome_p->dir + "/strace.profiled", GUARD_FIXTURE_PATH);
  EXPECT_GT(plain, 0) << "strace saw none of the program's calls";
  // once the profile cannot grow, no acquisition asks again: a few calls
  // for the library's own loading and its growths before it stopped
  EXPECT_LE(profiled, plain + 32) << "file calls: " << plain << " plain, " << profiled
                                  << " profiled, for " << Truth(outcome_p, "acquisitions")
                                  << " acquisitions";
}

void Check_slow_holds(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  EXPECT_EQ(Guard_acquisitions(csv),
            (std::map<std::string, long long>{{"lock of thread 0", 2}, {"critical (slow)", 2}}));
  // four fifths of what the fixture made: thread 0 held each guard 100 ms,
  // thread 1 waited for it 50 ms of them
  long long hold = Truth(outcome_p, "hold_ns_at_least") * 4 / 5;
  long long wait = Truth(outcome_p, "wait_ns_at_least") * 4 / 5;
  for (const char* guard : {"lock of thread 0", "critical (slow)"}) {
    EXPECT_GE(Number(csv, "guard", guard, "hold_max_ns"), hold) << guard;
    EXPECT_GE(Number(csv, "guard", guard, "wait_max_ns"), wait) << guard;
  }
  const auto* holder_p = Row(csv, "thread", "thread 0");
  const auto* waiter_p = Row(csv, "thread", "thread 1");
  ASSERT_NE(holder_p, nullptr);
  ASSERT_NE(waiter_p, nullptr);
  EXPECT_GE(Decimal(holder_p, "holding_share") / WHOLE_SHARE * Decimal(holder_p, "region_ns"),
            2.0 * static_cast<double>(hold));
  EXPECT_GE(Decimal(waiter_p, "waiting_share") / WHOLE_SHARE * Decimal(waiter_p, "region_ns"),
            2.0 * static_cast<double>(wait));
  Expect_balanced(csv);
}

// The program tried first and counted its failed tries; a failed try is the
// lock found held, so the profiler's count must be the program's, within 5
// points of its acquisitions.
void Check_found_held_as_counted(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  long long acquisitions = Truth(outcome_p, "acquisitions");
  long long failed = Truth(outcome_p, "failed_tests");
  EXPECT_EQ(Number(csv, "guard", "lock of thread 0", "acquisitions"), acquisitions);
  EXPECT_EQ(Number(csv, "guard", "lock of thread 0", "failed_tests"), failed);
  long long found_held = Number(csv, "guard", "lock of thread 0", "found_held");
  EXPECT_LE(std::llabs(found_held - failed) * 20, acquisitions)
      << "found held " << found_held << ", the program's failed tries " << failed << ", of "
      << acquisitions << " acquisitions";
  Expect_balanced(csv);
}

// Every thread kept events of the trace's one window, which the threads
// share for most of it, and that window lies in the middle of the run: none
// of its events (in microseconds from the start) before a quarter of the
// longest region.
void Check_trace_window(const outcome_s* outcome_p) {
  std::string text = Slurp(outcome_p->dir + "/trace.json");
  EXPECT_GT(Check_trace(text), 0u);
  json_s trace;
  json_reader_s reader{&text, 0};
  ASSERT_TRUE(Read_json(&reader, &trace));
  const json_s* events_p = Json_member(&trace, "traceEvents");
  ASSERT_NE(events_p, nullptr);
  std::map<double, std::pair<double, double>> spans;  // by tid: first and last moment
  for (const json_s& event : events_p->items) {
    const json_s* phase_p = Json_member(&event, "ph");
    const json_s* tid_p = Json_member(&event, "tid");
    const json_s* ts_p = Json_member(&event, "ts");
    if (phase_p == nullptr || tid_p == nullptr || ts_p == nullptr) continue;
    double end = ts_p->number;
    const json_s* duration_p = Json_member(&event, "dur");
    if (phase_p->text == "X" && duration_p != nullptr)
      end += duration_p->number;
    else if (phase_p->text != "B" && phase_p->text != "E")
      continue;
    auto [at, fresh] = spans.try_emplace(tid_p->number, ts_p->number, end);
    at->second.first = std::min(at->second.first, ts_p->number);
    at->second.second = std::max(at->second.second, end);
    (void)fresh;
  }
  // a thread switched out through the whole window has no events there, and
  // the report says how many have (none may go missing without a word)
  size_t team = Rows(outcome_p->csv, "thread").size();
  EXPECT_EQ(static_cast<long long>(spans.size()), Number(outcome_p->csv, "trace", "threads", "count"));
  EXPECT_GE(4 * spans.size(), team) << spans.size() << " of " << team << " threads have events";
  ASSERT_FALSE(spans.empty());
  std::vector<double> firsts;
  std::vector<double> lasts;
  double earliest = spans.begin()->second.first;
  for (const auto& [tid, span] : spans) {
    firsts.push_back(span.first);
    lasts.push_back(span.second);
    earliest = std::min(earliest, span.first);
  }
  long long longest_region_ns = 0;
  for (const auto* row_p : Rows(outcome_p->csv, "thread"))
    longest_region_ns = std::max(longest_region_ns, Integer(Field(row_p, "region_ns")));
  EXPECT_GE(earliest * 1000, 0.25 * static_cast<double>(longest_region_ns))
      << "the window begins " << earliest << " us into a run with a region of " << longest_region_ns
      << " ns";
  // each thread kept what it did in one window of time, the same for all:
  // threads span the whole window, each within a tenth of both its edges
  // (kept from each thread's start, as before, windows lay apart and hardly
  // any thread reached both). A thread the kernel switched out at an edge
  // has no events there: on a busy machine half the team was seen to be,
  // so a quarter of it must reach both edges.
  double from = *std::min_element(firsts.begin(), firsts.end());
  double to = *std::max_element(lasts.begin(), lasts.end());
  size_t spanning = 0;
  for (size_t at = 0; at < firsts.size(); ++at)
    spanning += firsts[at] - from <= 0.1 * (to - from) && to - lasts[at] <= 0.1 * (to - from);
  EXPECT_GE(4 * spanning, team)
      << spanning << " of " << team << " threads span the window of " << to - from << " us";
  Expect_balanced(outcome_p->csv);
}

void Check_warning(const outcome_s* outcome_p) {
  std::string report = Slurp(outcome_p->dir + "/report");
  EXPECT_TRUE(report.rfind("warning:", 0) == 0 || report.find("\nwarning:") != std::string::npos)
      << report;
}

// critpost 4 x 1000 whole, and its one critical section counted once an acquisition
void Check_critpost_whole(const outcome_s* outcome_p) {
  posttest::Expect_exact_run(outcome_p->run, 4, 1000);
  Expect_exchange_profile(outcome_p->csv, false, 4, 1000);
}

// Every critical section the program entered, each acquisition of them once.
void Check_criticals(const outcome_s* outcome_p) {
  const csv_s& csv = outcome_p->csv;
  // the fresh ones, and one of each of the three other threads
  EXPECT_EQ(static_cast<long long>(Rows(csv, "guard").size()), Truth(outcome_p, "fresh") + 3);
  EXPECT_EQ(Number(csv, "total", "all guards", "acquisitions"), Truth(outcome_p, "acquisitions"));
  Expect_balanced(csv);
}

const hostile_s HOSTILE_CASES[] = {
    // forks that skip pthread_atfork: only the parent's own counts
    {.name = "ForkedByUnderscoreFork",
     .command = "\"$FIXTURE\" fork-kinds _Fork",
     .check = Check_fork},
    {.name = "ForkedByTheSystemCall",
     .command = "\"$FIXTURE\" fork-kinds syscall",
     .check = Check_fork},
    // the runtime only in a plugin's private scope: it runs, and is measured
    {.name = "PluginLoadedPrivately",
     .command = "\"$PLUGIN_HOST\" \"$PLUGIN\"",
     .compare_plain = true,
     .check = Check_plugin},
    // the program sees the entry points its runtime has, and no other
    {.name = "EntryPointsLookedUpAtRunTime",
     .command = "\"$FIXTURE\" hint-lookup",
     .compare_plain = true,
     .check = Check_hint_lookup},
    {.name = "NestLocks",
     .command = "\"$FIXTURE\" nest",
     .compare_plain = true,
     .check = Check_nest},
    {.name = "TasksInTheEndBarrier",
     .command = "\"$FIXTURE\" end-tasks",
     .compare_plain = true,
     .check = Check_end_tasks},
    // on LLVM's runtime they resume on other threads, their locks held
    {.name = "UntiedTasksHoldingLocksAcrossTaskyield",
     .command = "\"$FIXTURE\" untied",
     .check = Check_untied},
    {.name = "FailedTestsOutsideRegions",
     .command = "\"$FIXTURE\" test-outside",
     .compare_plain = true,
     .check = Check_test_outside},
    {.name = "LockRemadeBesideGuardsTakenOften",
     .command = "\"$FIXTURE\" remake-beside 100000",
     .compare_plain = true,
     .check = Check_remake_beside},
    // a caller that ignores SIGCHLD: the status, and the disposition the program inherits
    {.name = "CallerIgnoringSigchldGetsTheStatus",
     .parent = "\"$SIGCHLD_IGNORED\"",
     .command = "\"$FIXTURE\" sigchld 7",
     .compare_plain = true,
     .want_status = 7,
     .check = Check_status_in_report},
    {.name = "CallerIgnoringSigchldGetsTheSignal",
     .parent = "\"$SIGCHLD_IGNORED\"",
     .command = "sh -c 'kill -SEGV $$'",
     .compare_plain = true,
     .want_status = 128 + SIGSEGV,
     .check = Check_status_in_report},
    // two copies of the library in one process: one measures
    {.name = "CopyOfTheLibraryAlreadyPreloaded",
     .setup = "cp \"$LIBRARY\" \"$D/libpostprof.so\" && export LD_PRELOAD=\"$D/libpostprof.so\"",
     .command = "\"$LOCKPOST\" 8 1000",
     .compare_plain = true,
     .threads = 8,
     .messages = 1000,
     .check = Check_found_held_within_acquisitions},
    {.name = "LauncherUnderLauncher",
     .options = "--csv -o \"$D/outer.csv\"",
     .command = "\"$POSTPROF\" " CSV_TO_D " \"$LOCKPOST\" 8 1000",
     .compare_plain = true,
     .threads = 8,
     .messages = 1000,
     .check = Check_launcher_under_launcher},
    // the report and the trace to one file: refused before the program starts
    {.name = "OnePathForReportAndTrace",
     .options = "-o \"$D/same\" --trace \"$D/same\"",
     .command = "touch \"$D/started\"",
     .want_status = 125,
     .check = Check_refused},
    {.name = "OneFileByTwoNamesForReportAndTrace",
     .setup = ": >\"$D/report\" && ln \"$D/report\" \"$D/link\"",
     .options = "-o \"$D/report\" --trace \"$D/link\"",
     .command = "touch \"$D/started\"",
     .want_status = 125,
     .check = Check_refused},
    {.name = "SmallThreadStacks",
     .setup = STACK_BISECTION,
     .command = "\"$LOCKPOST\" 8 1000",
     .compare_plain = true,
     .threads = 8,
     .messages = 1000,
     .check = Check_small_stacks},
    // the profile grows within the file-size limit, or stops; never a signal
    {.name = "FileSizeLimitOfTheCaller",
     .setup = "ulimit -f 1000",
     .command = "\"$LOCKPOST\" 4 3",
     .compare_plain = true,
     .threads = 4,
     .messages = 3},
    {.name = "FileSizeLimitOfTheProgram",
     .command = "\"$FIXTURE\" fsize 100000 5000",
     .compare_plain = true,
     .check = Expect_measured_or_lost},
    {.name = "ProfileThatCannotGrowIsNotAskedAgain",
     .parent = "strace -f -o \"$D/strace.$RUN\" -e trace=execve,fstat,newfstatat,statx,ftruncate",
     .command = "\"$FIXTURE\" reopen \"$D/own\" 5000 500000",
     .compare_plain = true,
     .check = Check_profile_that_cannot_grow,
     .needs = "strace -f -o /dev/null true",
     .needs_why = "strace is not installed, or may not trace here"},
    // times the fixture made: a hold of 100 ms, a wait of 50 within it
    {.name = "HoldsAndWaitsOfTensOfMilliseconds",
     .command = "\"$FIXTURE\" slow-holds",
     .compare_plain = true,
     .check = Check_slow_holds},
    // found held against the program's own failed tries
    {.name = "FoundHeldTwoThreadsTight",
     .command = "\"$FIXTURE\" tries 2 200000 0",
     .check = Check_found_held_as_counted},
    {.name = "FoundHeldFourThreadsNothingBetween",
     .command = "\"$FIXTURE\" tries 4 100000 0",
     .check = Check_found_held_as_counted},
    {.name = "FoundHeldEightThreads",
     .command = "\"$FIXTURE\" tries 8 20000 0",
     .check = Check_found_held_as_counted},
    {.name = "FoundHeldSparse",
     .command = "\"$FIXTURE\" tries 4 20000 2000",
     .check = Check_found_held_as_counted},
    // the trace's one window, the same for every thread: 8 threads x
    // 200,000, or as many as there are processors for the same messages, so
    // that no thread waits its turn for a processor through the window
    {.name = "TraceWindowOfCritpost",
     .setup = TRACE_TEAM,
     .options = CSV_TO_D " --trace \"$D/trace.json\" --trace-events 30000",
     .command = "\"$CRITPOST\" $team $((1600000 / team)) >/dev/null",
     .check = Check_trace_window},
    {.name = "TraceWindowOfLockpost",
     .setup = TRACE_TEAM,
     .options = CSV_TO_D " --trace \"$D/trace.json\" --trace-events 30000",
     .command = "\"$LOCKPOST\" $team $((1600000 / team)) >/dev/null",
     .check = Check_trace_window},
    {.name = "WarningWhenTheTeamOutnumbersItsProcessors",
     .parent = "taskset -c 0",
     .options = "-o \"$D/report\"",
     .command = "\"$LOCKPOST\" 4 1000",
     .compare_plain = true,
     .threads = 4,
     .messages = 1000,
     .check = Check_warning},
    // a program built by GCC, run on LLVM's runtime in place of libgomp: its
    // GOMP_critical_start enters the section through the runtime's own
    // __kmpc_critical, which the library stands in for too
    {.name = "GccProgramOnLlvmRuntime",
     .setup = "mkdir \"$D/omp\" && ln -s \"$(ldconfig -p | sed -n 's/^[[:space:]]*libomp\\.so\\.5 .*=> //p'"
              " | head -n 1)\" \"$D/omp/libgomp.so.1\" && export LD_LIBRARY_PATH=\"$D/omp\"",
     .command = "\"$CRITPOST\" 4 1000",
     .check = Check_critpost_whole,
     .needs = "ldconfig -p | grep -q 'libomp\\.so\\.5 '",
     .needs_why = "LLVM's OpenMP runtime (libomp5) is not installed"},
    // critical sections entered for the first time while other threads enter
    // theirs: each first entry makes a guard record while the others' are in
    // use, and every section is counted once (on LLVM's runtime a callback
    // switched off as another thread was about to call it crashed this)
    {.name = "CriticalSectionsFirstEnteredWhileOthersRun",
     .command = "\"$(dirname \"$POSTPROF\")/library_ground_host_now\" criticals 5000",
     .check = Check_criticals},
};

#undef CSV_TO_D
#undef STACK_BISECTION
#undef TRACE_TEAM

class ProfiledHostileTest : public testing::TestWithParam<hostile_s> {};

INSTANTIATE_TEST_SUITE_P(Cases, ProfiledHostileTest, testing::ValuesIn(HOSTILE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

run_s Run_hostile(const hostile_s* case_p, const std::string& dir, bool profiled) {
  std::string script = std::string("set -u\n") + case_p->setup + "\n" + case_p->parent + " ";
  if (profiled) script += std::string("\"$POSTPROF\" ") + case_p->options + " ";
  script += case_p->command;
  launch_s launch;
  launch.path = "/bin/bash";
  launch.argv = {"bash", "-c", script};
  launch.env = {"D=" + dir,
                std::string("RUN=") + (profiled ? "profiled" : "plain"),
                "POSTPROF=" POSTPROF_PATH,
                "LIBRARY=" POSTPROF_LIBRARY_PATH,
                "FIXTURE=" GUARD_FIXTURE_PATH,
                "LOCKPOST=" LOCKPOST_PATH,
                "CRITPOST=" CRITPOST_PATH,
                "PLUGIN=" PLUGIN_PATH,
                "PLUGIN_HOST=" PLUGIN_HOST_PATH,
                "SIGCHLD_IGNORED=" SIGCHLD_IGNORED_PATH};
  return posttest::Run(&launch);
}

// As a shell gives it: the exit status, or 128 and the signal that ended the run.
int Shell_status(const run_s* run_p) {
  return run_p->signal != 0 ? 128 + run_p->signal : run_p->status;
}

TEST_P(ProfiledHostileTest, RunsAsPlainAndTheProfileHoldsItsTruth) {
  const hostile_s* case_p = &GetParam();
  if (case_p->needs != nullptr && posttest::Run_args("/bin/sh", {"-c", case_p->needs}).status != 0)
    GTEST_SKIP() << case_p->needs_why;
  char dir[] = "/tmp/postprof-hostile-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  outcome_s outcome;
  outcome.case_p = case_p;
  outcome.dir = dir;
  if (case_p->compare_plain) outcome.plain = Run_hostile(case_p, dir, false);
  outcome.run = Run_hostile(case_p, dir, true);
  outcome.csv = Read_csv(Slurp(outcome.dir + "/csv"));
  outcome.truth = Truth_lines(outcome.run.out);

  EXPECT_EQ(Shell_status(&outcome.run), case_p->want_status) << outcome.run.err;
  if (case_p->compare_plain) {
    EXPECT_EQ(Shell_status(&outcome.plain), case_p->want_status) << outcome.plain.err;
    if (case_p->threads == 0) {
      EXPECT_EQ(outcome.run.out, outcome.plain.out);
    }
  }
  if (case_p->threads > 0) {
    posttest::Expect_exact_run(outcome.run, case_p->threads, case_p->messages);
    if (case_p->compare_plain) {
      posttest::Expect_exact_run(outcome.plain, case_p->threads, case_p->messages);
    }
    if (!outcome.csv.rows.empty())
      Expect_exchange_profile(outcome.csv, true, case_p->threads, case_p->messages);
  }
  Expect_no_wrapped_count(outcome.csv);
  if (case_p->check != nullptr) case_p->check(&outcome);
  posttest::Run_args("/bin/rm", {"-rf", dir});
}

}  // namespace
