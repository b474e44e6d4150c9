// The exchange alone: the real driver and the real Send_msg/Try_receive of
// both programs, and two contenders, with the printed lines counted instead
// of written: the counting sink receives the same batches stdout would.
// Threads 1, 2, 4, ... up to the cores and twice the cores.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "contenders.hpp"
#include "critpost.hpp"
#include "lockpost.hpp"

namespace {

// Every run sends this many messages in all, whatever the thread count.
constexpr int64_t TOTAL_MESSAGES = 400000;

thread_local uint64_t sink_bytes = 0;

void Count_sink(const char* line, size_t length) {
  benchmark::DoNotOptimize(line);
  sink_bytes += length;
}

template <class Queue>
void Bm_exchange(benchmark::State& state, const post::program_s<Queue>* prog_p) {
  auto threads = static_cast<int32_t>(state.range(0));
  auto send_max = static_cast<int32_t>(TOTAL_MESSAGES / threads);
  post::line_sink = Count_sink;
  std::chrono::duration<double, std::nano> spent{0};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (post::Run_exchange(prog_p, threads, send_max) != 0) state.SkipWithError("run failed");
    spent += std::chrono::steady_clock::now() - start;
  }
  double messages = static_cast<double>(state.iterations()) * threads * send_max;
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  // a plain number, in the unit its name gives
  state.counters["ns_per_msg"] = benchmark::Counter(spent.count() / messages);
}

std::vector<int64_t> Thread_counts() {
  auto cores = static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<int64_t> counts;
  for (int64_t threads = 1; threads < cores; threads *= 2) counts.push_back(threads);
  counts.push_back(cores);
  counts.push_back(2 * cores);
  return counts;
}

template <class Queue>
void Register(const char* name, const post::program_s<Queue>* prog_p) {
  auto* bench_p = benchmark::RegisterBenchmark(name, Bm_exchange<Queue>, prog_p);
  for (int64_t threads : Thread_counts()) bench_p->Arg(threads);
  bench_p->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  Register("lockpost", &lockpost::PROGRAM);
  Register("critpost", &critpost::PROGRAM);
  Register("mutex_per_queue", &mutexpost::PROGRAM);
  Register("lockfree_mpsc", &lockfree::PROGRAM);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
