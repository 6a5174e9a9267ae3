// decode_bench: the services every autoregressive family runs in its
// decode loop.
//   BM_FindRepetition      the stop check (find_repetition with the
//                          stop-check setting) after every token appended to
//                          a 1000-token output: time per token. "distinct"
//                          never repeats (each block length fails at its
//                          first comparison); "near_periodic" is runs of 63
//                          equal tokens, each closed by a token of its own,
//                          so every block length agrees for most of the
//                          tail before it is rejected, and nothing is found;
//   BM_StreamCommit        stream_update_commit with agreement 3 over a
//                          10 KB text whose last 64 bytes change at every
//                          feed: time per feed;
//   BM_BatchedDecode       encdec_batched_decode over the scripted step
//                          graph at B 1, 4 and 16 rows, the position limit
//                          448 and an initial capacity of 64, every row
//                          running to the limit: the driver's time per step
//                          beyond the graph's compute (uploads, allocation,
//                          mask upkeep, read-back, the guard on every row),
//                          the steps and the graph builds.
#include <benchmark/benchmark.h>

#include "batch.hpp"
#include "kit/scripted_step/scripted_step.hpp"
#include "repetition.hpp"
#include "session.hpp"
#include "stream.hpp"
#include "threads.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int32_t> repetition_output(bool near_periodic) {
  std::vector<int32_t> t(1000);
  for (size_t i = 0; i < t.size(); ++i) {
    if (!near_periodic) t[i] = static_cast<int32_t>(100 + i);
    else t[i] = i % 64 == 63 ? static_cast<int32_t>(1000 + i) : 7;
  }
  return t;
}

void BM_FindRepetition(benchmark::State& state) {
  const bool near_periodic = state.range(0) != 0;
  const std::vector<int32_t> t = repetition_output(near_periodic);
  const int n = static_cast<int>(t.size());
  for (int k = 1; k <= n; ++k)
    if (transcribe::find_repetition(t.data(), k, transcribe::kRepetitionStopCheck) != 0) {
      state.SkipWithError("the output was found repeating");
      return;
    }
  for (auto _ : state) {
    int found = 0;
    for (int k = 1; k <= n; ++k) found += transcribe::find_repetition(t.data(), k, transcribe::kRepetitionStopCheck);
    benchmark::DoNotOptimize(found);
  }
  state.counters["per_token"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(near_periodic ? "near_periodic" : "distinct");
}

void BM_StreamCommit(benchmark::State& state) {
  constexpr size_t kText = 10 * 1024;
  constexpr size_t kTail = 64;
  std::string base;
  for (int w = 0; base.size() < kText; ++w) base += "word" + std::to_string(w) + " ";
  base.resize(kText - kTail);
  std::vector<std::string> texts;
  for (int k = 0; k < 8; ++k) {
    std::string tail;
    while (tail.size() < kTail) tail += static_cast<char>('a' + (k + tail.size()) % 26);
    texts.push_back(base + tail);
  }
  transcribe_session s;
  s.stream_state = 1;
  s.stream_mode = 0;
  s.agreement = 3;
  s.valid = 1;
  size_t k = 0;
  for (auto _ : state) {
    s.text = texts[k++ % texts.size()];
    transcribe::CommitChange c = transcribe::stream_update_commit(s, false);
    benchmark::DoNotOptimize(c);
  }
  state.counters["committed_bytes"] = static_cast<double>(s.committed.size());
}

// Microseconds of one bare compute of the scripted graph at `capacity`.
double compute_us(testkit::ScriptedStep& step, int capacity, int rows) {
  transcribe::EncDecStepIO io;
  if (step.builder()(capacity, io) != TRANSCRIBE_OK) return 0.0;
  ggml_backend_sched_reset(step.sched());
  if (!ggml_backend_sched_alloc_graph(step.sched(), io.graph)) return 0.0;
  const std::vector<int32_t> tokens(static_cast<size_t>(rows), 1), positions(static_cast<size_t>(rows), 0);
  const std::vector<int64_t> positions64(static_cast<size_t>(rows), 0);
  const std::vector<ggml_fp16_t> mask(static_cast<size_t>(capacity) * rows, ggml_fp32_to_fp16(0.0f));
  constexpr int kRounds = 200;
  double total = 0.0;
  for (int i = 0; i < kRounds; ++i) {
    // Inputs do not survive a compute: written before each one, untimed.
    ggml_backend_tensor_set(io.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions_i64, positions64.data(), 0, positions64.size() * sizeof(int64_t));
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const auto t0 = Clock::now();
    ggml_backend_sched_graph_compute(step.sched(), io.graph);
    total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  return total / kRounds;
}

void BM_BatchedDecode(benchmark::State& state) {
  constexpr int kLimit = 448;
  constexpr int kInitial = 64;
  constexpr int kPrompt = 4;
  constexpr int32_t kEot = 2;
  const int rows = static_cast<int>(state.range(0));
  std::vector<std::vector<int32_t>> script;
  for (int r = 0; r < rows; ++r) script.push_back(testkit::script_distinct(kLimit, 100));
  testkit::ScriptedStep step(script, kLimit);
  // The graph is a table look-up: one compute thread keeps barrier waits
  // on a busy machine out of both figures.
  transcribe::sched_set_n_threads(step.sched(), 1);
  transcribe::SessionCore session;
  const std::vector<int32_t> prompt(kPrompt, 1);
  const std::vector<char> active(static_cast<size_t>(rows), 1);
  double decode_us = 0.0;
  int steps = 0;
  size_t builds = 0;
  for (auto _ : state) {
    std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(rows));
    const size_t builds_before = step.builds().size();
    const auto t0 = Clock::now();
    const transcribe_status st = transcribe::encdec_batched_decode(
        session, step.sched(), step.builder(), prompt, kPrompt, kInitial, 100000, kLimit, kEot, rows, active, outputs,
        &steps);
    decode_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    builds = step.builds().size() - builds_before;
    if (st != TRANSCRIBE_OK || outputs[0].size() != static_cast<size_t>(kLimit - kPrompt + 1)) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  // The steps at each capacity: positions below 64 at 64, then up to each
  // doubling, the last ones at the limit (measured after the timed loop).
  double compute = 0.0;
  int from = 0;
  for (int capacity = kInitial;; capacity = std::min(capacity * 2, kLimit)) {
    compute += (capacity - from) * compute_us(step, capacity, rows);
    from = capacity;
    if (capacity == kLimit) break;
  }
  const double per_step = decode_us / static_cast<double>(state.iterations()) / steps;
  state.counters["step_us"] = per_step;
  state.counters["compute_us"] = compute / steps;
  state.counters["driver_us"] = per_step - compute / steps;
  state.counters["steps"] = steps;
  state.counters["builds"] = static_cast<double>(builds);
  state.SetLabel("B " + std::to_string(rows));
}

}  // namespace

BENCHMARK(BM_FindRepetition)->ArgName("near_periodic")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchedDecode)->ArgName("rows")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
