// The batched greedy continuation over a scripted step graph: per-row
// positions and mask rows, end-of-text kept in the output, the stop
// reasons, the repetition guard, statistics and abort.
#include "causal_lm/causal_lm.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/scripted_step/scripted_step.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace transcribe;
using testkit::script_constant;
using testkit::script_distinct;
using testkit::ScriptedStep;

constexpr int kEot = 2;
constexpr int kNkv = 100;

// Row 0 starts at end-of-text, row 1 never repeats, row 2 loops one token,
// row 3 reaches end-of-text at position 6.
std::vector<std::vector<int32_t>> rows() {
  std::vector<int32_t> ends = script_distinct(kNkv, 200);
  ends[6] = kEot;
  return {script_constant(kNkv, 9), script_distinct(kNkv, 100), script_constant(kNkv, 7), ends};
}

const BatchedDecodeStart kStart{{1, 1, 1, 1}, {kEot, 50, 7, 60}, {2, 3, 0, 4}};

struct Outcome {
  transcribe_status status = -1;
  std::vector<std::vector<int32_t>> outputs;
  BatchedDecodeStats stats;
  std::vector<char> reasons;
};

Outcome decode(ScriptedStep& step, SessionCore& session, int max_tokens, const BatchedDecodeStart& start = kStart) {
  EncDecStepIO io;
  EXPECT_EQ(step.builder()(kNkv, io), 0);
  Outcome r;
  r.outputs.assign(4, {});
  r.status = causal_lm_batched_decode(session, step.sched(), io, 4, kNkv, kEot, max_tokens, start, r.outputs,
                                      &r.stats, &r.reasons);
  return r;
}

// Mask row r of the last step: open positions.
std::vector<int> open_positions(const std::vector<float>& mask, int r) {
  std::vector<int> open;
  for (int p = 0; p < kNkv; ++p)
    if (mask[static_cast<size_t>(r) * kNkv + p] == 0.0f) open.push_back(p);
    else EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(r) * kNkv + p]));
  return open;
}

std::vector<int> upto(int last) {
  std::vector<int> v;
  for (int p = 0; p <= last; ++p) v.push_back(p);
  return v;
}

TEST(CausalBatchedDecode, StopReasonsOutputsAndStatistics) {
  testkit::LogCapture log;
  ScriptedStep step(rows(), kNkv);
  SessionCore session;
  const Outcome r = decode(step, session, 80);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_TRUE(r.outputs[0].empty());
  EXPECT_EQ(r.reasons[0], kStopEndOfText);
  // Row 1 runs to the token maximum without end-of-text.
  ASSERT_EQ(r.outputs[1].size(), 80u);
  EXPECT_EQ(r.outputs[1].front(), 103);
  EXPECT_EQ(r.outputs[1].back(), 182);
  EXPECT_EQ(r.reasons[1], kStopBudget);
  // Row 2 repeats one token: trimmed to one copy after 64.
  EXPECT_EQ(r.outputs[2], std::vector<int32_t>{7});
  EXPECT_EQ(r.reasons[2], kStopRepetition);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "batched decode: output began repeating a 1-token block")) << log.dump();
  // Row 3 keeps its end-of-text.
  EXPECT_EQ(r.outputs[3], (std::vector<int32_t>{204, 205, kEot}));
  EXPECT_EQ(r.reasons[3], kStopEndOfText);
  EXPECT_EQ(r.stats.steps, 80);
  EXPECT_GE(r.stats.elapsed_us, 0);
  // The last step: row 1 at position 3 + 79, row 3 done at 7 (its mask
  // entry opened), row 0 untouched.
  EXPECT_EQ(step.last_positions()[1], 82);
  EXPECT_EQ(step.last_positions_i64()[1], 82);
  EXPECT_EQ(step.last_positions()[3], 7);
  EXPECT_EQ(step.last_tokens()[3], kEot);
  EXPECT_EQ(step.last_tokens()[0], kEot);
  const std::vector<float> mask = step.last_mask();
  EXPECT_EQ(open_positions(mask, 0), upto(2));
  EXPECT_EQ(open_positions(mask, 1), upto(82));
  EXPECT_EQ(open_positions(mask, 3), upto(7));
}

TEST(CausalBatchedDecode, FirstStepUsesEachRowsOwnPosition) {
  ScriptedStep step(rows(), kNkv);
  SessionCore session;
  BatchedDecodeStart start = kStart;
  start.active[2] = 0;
  const Outcome r = decode(step, session, 1, start);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.stats.steps, 1);
  EXPECT_EQ(step.last_positions(), (std::vector<int32_t>{2, 3, 0, 4}));
  EXPECT_EQ(step.last_tokens(), (std::vector<int32_t>{kEot, 50, 7, 60}));
  const std::vector<float> mask = step.last_mask();
  EXPECT_EQ(open_positions(mask, 0), upto(2));
  EXPECT_EQ(open_positions(mask, 1), upto(3));
  EXPECT_TRUE(open_positions(mask, 2).empty()) << "an inactive row stays closed";
  EXPECT_EQ(open_positions(mask, 3), upto(4));
  EXPECT_EQ(r.outputs[1], std::vector<int32_t>{103});
  EXPECT_EQ(r.reasons[1], kStopBudget);
  EXPECT_TRUE(r.outputs[2].empty());
  EXPECT_EQ(r.reasons[2], kStopEndOfText);
}

TEST(CausalBatchedDecode, PositionLimitAndAbort) {
  {
    // A row that reaches the last mask column stops with reason 1 and the
    // step graph never sees a position past the cache.
    ScriptedStep step(rows(), kNkv);
    SessionCore session;
    BatchedDecodeStart start{{0, 1, 0, 0}, {0, 50, 0, 0}, {0, kNkv - 3, 0, 0}};
    const Outcome r = decode(step, session, 1000, start);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.outputs[1].size(), 3u);
    EXPECT_EQ(r.reasons[1], kStopBudget);
    EXPECT_LT(step.last_positions()[1], kNkv);
  }
  {
    ScriptedStep step(rows(), kNkv);
    SessionCore session;
    static int polls = 0;
    polls = 0;
    session.abort_callback = [](void*) { return ++polls > 5; };
    const Outcome r = decode(step, session, 80);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_EQ(r.outputs[1].size(), 5u);
  }
  {
    ScriptedStep step(rows(), kNkv);
    SessionCore session;
    std::vector<std::vector<int32_t>> outputs(4);
    EncDecStepIO io;
    EXPECT_EQ(causal_lm_batched_decode(session, step.sched(), io, 4, kNkv, kEot, 10, kStart, outputs), 1);
  }
}

}  // namespace
