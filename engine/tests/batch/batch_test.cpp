/*
 * Checks the batch layer at three levels: lock-step batched decoding over a scripted step graph,
 * the small budget, mask and packing helpers, and the serial batch path of a session. The decode
 * tests go through one helper that fixes three rows and collects outputs, stop reasons and the
 * step count. Because the script maps a position to the token it yields, every expected output and
 * step count can be worked out by hand. The serial tests pass lambdas instead of a model and read
 * the per-item results the session stores. Abort cases count polls, so the point of the stop is
 * exact.
 */
#include "batch.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/scripted_step/scripted_step.hpp"

#include "kit/engine/fake_family.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using testkit::ScriptedStep;
using testkit::script_constant;
using testkit::script_distinct;

constexpr int kEot = 2;
constexpr int kC = 448;

// Status and steps start at -1, so a test can tell a value the decoder never wrote from a real
// zero.
struct Decode {
  transcribe_status status = -1;
  std::vector<std::vector<int32_t>> outputs;
  std::vector<char> reasons;
  int steps = -1;
};

// P is the prompt length, initial the first KV capacity, G the budget of new tokens and C the
// position limit.
Decode run(ScriptedStep& step, transcribe::SessionCore& session, int initial, int G, int C, int P = 4) {
  Decode d;
  const int B = 3;
  d.outputs.assign(B, {});
  const std::vector<int32_t> prompt(static_cast<size_t>(std::max(P, 1)), 1);
  d.status = transcribe::encdec_batched_decode(session, step.sched(), step.builder(), prompt, P, initial, G, C, kEot, B,
                                               std::vector<char>(B, 1), d.outputs, &d.steps, &d.reasons);
  return d;
}

// Row 0 ends at once, row 1 loops one token, row 2 runs to the budget.
std::vector<std::vector<int32_t>> three_rows() {
  // Scripts are indexed by position: the distinct row yields 100 + p at position p, so a wrong
  // position shows up as a wrong token.
  return {script_constant(kC, kEot), script_constant(kC, 7), script_distinct(kC, 100)};
}

TEST(BatchedDecode, GrowthStopsAndRepetition) {
  testkit::LogCapture log;
  ScriptedStep step(three_rows(), kC);
  transcribe::SessionCore session;
  const Decode d = run(step, session, 64, 100000, kC);
  ASSERT_EQ(d.status, 0) << log.dump();
  // Capacity doubles from 64 and the last step is cut to the limit: 512 would pass 448, so the
  // graph is built for 448.
  EXPECT_EQ(step.builds(), (std::vector<int>{64, 128, 256, 448}));
  EXPECT_TRUE(d.outputs[0].empty());
  EXPECT_EQ(d.reasons[0], transcribe::kStopEndOfText);
  EXPECT_EQ(d.outputs[1], std::vector<int32_t>{7});
  EXPECT_EQ(d.reasons[1], transcribe::kStopRepetition);
  EXPECT_EQ(d.reasons[2], transcribe::kStopBudget);
  // Positions 3..447 each gave row 2 its scripted token.
  ASSERT_EQ(d.outputs[2].size(), 445u);
  // The prompt fills positions 0..3, and the output at position 3 is the first new token: 100 + 3.
  // The last comes from position 447.
  EXPECT_EQ(d.outputs[2].front(), 103);
  EXPECT_EQ(d.outputs[2].back(), 547);
  // Prompt positions are fed one per step too, so positions 0..447 make 448 steps, of which the
  // first three yield no token.
  EXPECT_EQ(d.steps, 448);
  EXPECT_TRUE(log.has(2, "batched decode: output began repeating a 1-token block"));
}

// With a prompt of 2 and a budget of 4, tokens come from positions 1..4. The fifth step needs five
// slots, which forces the growth from 4 to 8 just before the uploads checked here.
TEST(BatchedDecode, TheUploadsAfterAGrowth) {
  ScriptedStep step(three_rows(), 8);
  transcribe::SessionCore session;
  const Decode d = run(step, session, 4, 4, 8, 2);
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(step.builds(), (std::vector<int>{4, 8}));
  EXPECT_EQ(d.steps, 5);
  // Despite the name this is negative infinity, the closed value of an additive mask; 0 leaves a
  // position open.
  const float inf = -std::numeric_limits<float>::infinity();
  const std::vector<float> row = {0, 0, 0, 0, 0, inf, inf, inf};
  std::vector<float> want;
  for (int r = 0; r < 3; ++r) want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(step.last_mask(), want);
  EXPECT_EQ(step.last_positions(), (std::vector<int32_t>{4, 4, 4}));
  EXPECT_EQ(step.last_positions_i64(), (std::vector<int64_t>{4, 4, 4}));
  EXPECT_EQ(step.last_tokens()[0], kEot) << "a done row is fed end-of-text";
  EXPECT_EQ(step.last_tokens()[1], 7);
}

TEST(BatchedDecode, OneTokenRefusalsAndAbort) {
  testkit::LogCapture log;
  {
    ScriptedStep step(three_rows(), kC);
    transcribe::SessionCore session;
    const Decode d = run(step, session, 64, 1, kC);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.outputs[2], std::vector<int32_t>{103});
    EXPECT_EQ(d.steps, 4);
  }
  {
    ScriptedStep step(three_rows(), kC);
    transcribe::SessionCore session;
    // Both refusals must come before any graph is built, which the empty build list below
    // confirms.
    EXPECT_EQ(run(step, session, 64, 10, 3, 4).status, 1);
    EXPECT_TRUE(log.has(3, "batched decode: prompt of 4 tokens exceeds the position limit 3"));
    EXPECT_EQ(run(step, session, 0, 10, kC).status, 1);
    EXPECT_TRUE(log.has(3, "batched decode: initial KV capacity 0 is not positive"));
    EXPECT_TRUE(step.builds().empty());
  }
  {
    ScriptedStep step(three_rows(), kC);
    transcribe::SessionCore session;
    static int polls = 0;
    // A lambda without captures can only reach a static counter, and the reset keeps a repeated
    // run in the same process from starting above the threshold.
    polls = 0;
    session.abort_callback = [](void*) { return ++polls > 10; };
    const Decode d = run(step, session, 64, 1000, kC);
    EXPECT_EQ(d.status, 13);
    EXPECT_EQ(session.aborted, 1);
    // Ten polls pass, so positions 0..9 are stepped; positions 3..9 gave a token each, which makes
    // seven.
    EXPECT_EQ(d.outputs[2].size(), 7u) << "the tokens so far";
    EXPECT_EQ(d.steps, -1) << "not written on abort";
  }
}

TEST(BatchHelpers, BudgetMasksAndPacking) {
  EXPECT_EQ(transcribe::token_budget_for_audio(250, 40.0), 120);
  // A zero or NaN second argument hands back the first one, and the huge pair below saturates at
  // the int maximum instead of wrapping.
  EXPECT_EQ(transcribe::token_budget_for_audio(100, 0.0), 100);
  EXPECT_EQ(transcribe::token_budget_for_audio(100, std::nan("")), 100);
  EXPECT_EQ(transcribe::token_budget_for_audio(0, 40.0), 0);
  EXPECT_EQ(transcribe::token_budget_for_audio(2000000000, 1e9), std::numeric_limits<int>::max());

  testkit::init_cpu_only_backends();
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 2);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<float> got(10);
  // Row 0 has length 3 of 5, so columns 3 and 4 are closed. This form is added to scores; the _t
  // form below holds 1 for valid and 0 for padding.
  transcribe::set_pad_mask(mask, {3, 5}, 5, 2);
  ggml_backend_tensor_get(mask, got.data(), 0, sizeof(float) * 10);
  EXPECT_EQ(got, (std::vector<float>{0, 0, 0, -1e30f, -1e30f, 0, 0, 0, 0, 0}));
  transcribe::set_pad_mask_t(mask, {3, 5}, 5, 2);
  ggml_backend_tensor_get(mask, got.data(), 0, sizeof(float) * 10);
  EXPECT_EQ(got, (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
  // A null tensor has to be accepted; returning at all is the whole check.
  transcribe::set_pad_mask(nullptr, {3}, 5, 1);
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  ggml_backend_free(cpu);

  std::vector<float> packed;
  // The first item is two lines of 2 values and the second two lines of 3. Each short line gets
  // its own trailing zero, so 1 2 3 4 becomes 1 2 0 3 4 0.
  transcribe::pack_rows<float>(packed, {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}, {2, 3}, 2, 3);
  EXPECT_EQ(packed, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}));

  transcribe::SessionCore session;
  EXPECT_EQ(transcribe::new_compute_ctx(session, transcribe::fixed_graph_budget(0, static_cast<size_t>(1) << 20)), 0);
  EXPECT_NE(session.compute_ctx, nullptr);
  EXPECT_EQ(ggml_get_mem_size(session.compute_ctx), 1048576u);
}

TEST(SerialBatch, FailuresTruncationAndAbort) {
  transcribe_session s;
  const std::vector<float> audio(100, 0.1f);
  const float* pcm[4] = {audio.data(), nullptr, audio.data(), audio.data()};
  const int32_t n[4] = {100, 100, 100, 100};
  int calls = 0;
  auto run_one = [&](const float*, int) -> transcribe_status {
    ++calls;
    s.text = "item";
    s.valid = 1;
    // The null item never reaches this lambda, so the second call belongs to item 2, not item 1.
    return calls == 2 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
  };
  // The call itself reports success; failures stay in the status of their item.
  EXPECT_EQ(s.run_batch_serial(pcm, n, 3, run_one), 0);
  ASSERT_EQ(s.batch_results.size(), 3u);
  EXPECT_EQ(s.batch_results[1].status, 1);
  EXPECT_EQ(s.batch_results[1].text, "");
  EXPECT_EQ(s.batch_results[2].status, 18);
  EXPECT_EQ(s.batch_results[2].text, "item") << "a partial result is kept";
  EXPECT_EQ(s.truncated, 1);

  s.batch_results.clear();
  static int polls = 0;
  polls = 0;
  s.abort_callback = [](void*) { return ++polls > 2; };
  const float* all[4] = {audio.data(), audio.data(), audio.data(), audio.data()};
  EXPECT_EQ(s.run_batch_serial(all, n, 4, run_one), 13);
  // Two polls pass and the third aborts, so the two finished items stay in the results.
  EXPECT_EQ(s.batch_results.size(), 2u);
  EXPECT_EQ(s.aborted, 1);

  transcribe_session d;
  const std::vector<float> out(40, 0.0f);
  EXPECT_EQ(d.decode_batch_outputs(4, out.data(), 10, 1000, 402,
                                   [&](int i, const float* start) -> transcribe_status {
                                     EXPECT_EQ(start, out.data() + i * 10);
                                     d.decode_us = 7;
                                     return i == 3 ? 8 : 0;
                                   }),
            0);
  ASSERT_EQ(d.batch_results.size(), 4u);
  // The batch-wide times are shared out by integer division: 1000 / 4 is 250 and 402 / 4 drops its
  // remainder to 100.
  EXPECT_EQ(d.batch_results[0].encode_us, 250);
  EXPECT_EQ(d.batch_results[0].mel_us, 100);
  EXPECT_EQ(d.batch_results[0].decode_us, 7);
  EXPECT_EQ(d.batch_results[3].status, 8);
}

}  // namespace
