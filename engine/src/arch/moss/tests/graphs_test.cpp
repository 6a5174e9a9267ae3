// MOSS graphs against the naive references: the encoder (whole positional
// table, refusals, one block, flash or not, F16), the frame merge and the
// adaptor, and the decoder forms (whole prefill, chunks, injection, steps,
// the batched forms, grouped heads).
#include "moss_test_util.hpp"

#include "causal_lm/causal_lm.hpp"
#include "kit/engine/causal_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/moss_reference.hpp"

#include <algorithm>

namespace {

using namespace moss_test;
using testkit::MossFixture;
namespace moss = transcribe::moss;

// Builds a small model file, loads it and runs single graphs on it. The builder is kept because
// the references compute from its weights. prompt() leaves its ids, positions and features in
// members that both prefill() and reference() read, so the two see the same input.
class MossGraphs : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }

  // Has to come first in each test, since m() and s() look into the model and session it creates.
  void open(const MossFixture& f) {
    fixture_ = f;
    builder_ = testkit::moss_gguf(f);
    ASSERT_EQ(load_file(builder_, dir_, model_), 0);
    session_ = open_session(model_.get(), 1);
    ASSERT_NE(session_, nullptr);
  }
  MossModel& m() { return *as_moss(model_); }
  MossSession& s() { return *as_moss(session_); }

  // Builds, allocates, fills and runs one encoder graph. The input is set only after the
  // allocation, because the tensor has no memory before it. A failure returns an empty vector, as
  // ASSERT macros cannot be used in a function that returns a value.
  std::vector<float> encoder(const std::vector<float>& mel, int frames, bool flash) {
    moss::MossEncoderGraph g = moss::build_encoder_graph(fresh_ctx(s()), m().weights, m().hparams, frames, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !alloc(s(), m(), g.graph)) return {};
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    EXPECT_TRUE(compute(s(), g.graph));
    return read(g.out);
  }

  // Follows the same steps as encoder(); frames holds T_trim rows, one after the other.
  std::vector<float> adaptor(const std::vector<float>& frames, int T_trim) {
    moss::MossAdaptorGraph g = moss::build_adaptor_graph(fresh_ctx(s()), m().weights, m().hparams, T_trim);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !alloc(s(), m(), g.graph)) return {};
    ggml_backend_tensor_set(g.merge_in, frames.data(), 0, frames.size() * sizeof(float));
    EXPECT_TRUE(compute(s(), g.graph));
    return read(g.out);
  }

  // A prompt of T ids with audio at every third position.
  void prompt(int T, uint32_t seed) {
    ids_.clear();
    positions_.clear();
    for (int t = 0; t < T; ++t) {
      // Slots that will hold audio get an ordinary id too, so the keep mask has to hide it for the
      // results to agree.
      ids_.push_back(static_cast<int32_t>((t * 37 + seed) % testkit::kMossVocab));
      // Ten ids, for example, have audio at 1, 4 and 7, so three feature rows are drawn.
      if (t % 3 == 1) positions_.push_back(t);
    }
    features_ = testkit::random_values(positions_.size() * static_cast<size_t>(fixture_.hidden), seed);
  }

  // Runs the prompt in the members through the decoder as one piece, filling kv from row 0, and
  // returns the logits. The cache stays with the caller, who can inspect it or continue from it.
  std::vector<float> prefill(const transcribe::KvCache& kv, bool flash, bool last_row_only) {
    const int T = static_cast<int>(ids_.size());
    moss::MossDecoderGraph g =
        moss::build_decoder_graph(fresh_ctx(s()), m().weights, m().hparams, kv, T, flash, last_row_only);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !alloc(s(), m(), g.graph)) return {};
    std::vector<float> dense;
    std::vector<float> keep;
    // Spreads the packed feature rows over T slots and marks in keep which slots still use their
    // ids.
    moss::injection_inputs(positions_, features_, fixture_.hidden, T, dense, keep);
    ggml_backend_tensor_set(g.input_ids, ids_.data(), 0, ids_.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) pos[static_cast<size_t>(t)] = t;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // One T by T mask in half floats with nothing in the past, since the prompt starts an empty
    // sequence.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    transcribe::causal_lm_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_TRUE(compute(s(), g.graph));
    return read(g.logits);
  }

  // Recomputes the whole sequence from the current members without any cache. Appending a token to
  // ids_ is therefore enough to get the expected logits of the next step.
  testkit::MossRefDecode reference() const {
    return testkit::moss_ref_decode(builder_, fixture_, ids_, positions_, features_);
  }

  // Stores keys and values as F32, so a test can read them back straight into float vectors. The
  // caller releases the cache with kv_cache_free.
  transcribe::KvCache cache(int n_ctx, int n_seq = 1) {
    transcribe::KvCache kv;
    const auto& hp = m().hparams;
    EXPECT_TRUE(transcribe::kv_cache_init_batched(kv, m().devices.primary, n_ctx, hp.dec_head_dim, hp.dec_n_kv_heads,
                                                  hp.dec_n_layers, n_seq, GGML_TYPE_F32));
    return kv;
  }

  // Members are destroyed in reverse order, so the session goes before the model it runs on, and
  // both go before the folder and the builder. Keep that order when adding members.
  MossFixture fixture_;
  testkit::GgufBuilder builder_;
  testkit::TempFolder dir_;
  ModelPtr model_;
  SessionPtr session_;
  std::vector<int32_t> ids_;
  std::vector<int32_t> positions_;
  std::vector<float> features_;
};

// On a tie the first index wins.
int argmax(const std::vector<double>& v) { return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin()); }

TEST_F(MossGraphs, EncoderMatchesTheReference) {
  open(MossFixture{});
  // 1280 samples make 8 mel frames, and the encoder halves those to 4 rows of 16 values, the size
  // checked below.
  const std::vector<float> pcm = audio(1280);
  int mels = 0;
  int frames = 0;
  std::vector<float> mel;
  ASSERT_EQ(m().mel_frontend->compute(pcm.data(), pcm.size(), mel, &mels, &frames, 1, 0), 0);
  ASSERT_EQ(frames, 8);
  // The reference gets the mel computed by the front end, so a difference found here comes from
  // the encoder.
  const std::vector<double> want = testkit::moss_ref_encoder(builder_, fixture_, mel, frames);
  // Both attention forms are held to the same reference, not just to each other.
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash);
    const std::vector<float> got = encoder(mel, frames, flash);
    ASSERT_EQ(got.size(), 4u * 16u);
    EXPECT_LE(relative_error(got, want), 1e-4);
  }
}

TEST_F(MossGraphs, EncoderOfF16WeightsStaysClose) {
  MossFixture f;
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  open(f);
  const std::vector<float> mel = testkit::random_values(8 * 8, 5);
  const std::vector<double> want = testkit::moss_ref_encoder(builder_, fixture_, mel, 8);
  // Half-float weights lose precision, so the bound is 200 times wider than the 1e-4 of the F32
  // cases.
  EXPECT_LE(relative_error(encoder(mel, 8, true), want), 2e-2);
}

TEST_F(MossGraphs, WholeWindowUsesThePositionalTable) {
  open(testkit::moss_standard_fixture());
  // 3000 frames become 1500 positions, exactly the size of the positional table, so its last row
  // is used as well.
  const std::vector<float> mel = testkit::random_values(3000 * 8, 7);
  const std::vector<double> want = testkit::moss_ref_encoder(builder_, fixture_, mel, 3000);
  const std::vector<float> got = encoder(mel, 3000, true);
  ASSERT_EQ(got.size(), 1500u * 16u);
  EXPECT_LE(relative_error(got, want), 1e-4);

  testkit::LogCapture log;
  // One case for each refusal: 3002 frames need 1501 positions, 2999 is odd and cannot be halved
  // evenly, and 0 is empty. The builder must report each with a null graph and a log line.
  for (int frames : {3002, 2999, 0}) {
    const moss::MossEncoderGraph g = moss::build_encoder_graph(fresh_ctx(s()), m().weights, m().hparams, frames, true);
    EXPECT_EQ(g.graph, nullptr);
  }
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=1501 exceeds max_source_positions=1500"));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=2999"));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=0"));
}

TEST_F(MossGraphs, OneBlockNamesOnlyBlockZero) {
  MossFixture f;
  // With one layer the first block is also the last. It is exposed once, as the first, and the
  // last stays null.
  f.enc_layers = 1;
  open(f);
  const moss::MossEncoderGraph g = moss::build_encoder_graph(fresh_ctx(s()), m().weights, m().hparams, 8, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_NE(g.block_first_out, nullptr);
  EXPECT_STREQ(ggml_get_name(g.block_first_out), "enc.block.0.out");
  EXPECT_EQ(g.block_last_out, nullptr);
  EXPECT_EQ(g.ln_post_out, g.out);
}

TEST_F(MossGraphs, MergeJoinsConsecutiveFrames) {
  open(testkit::moss_standard_fixture());
  // Twelve frames of 16 values, merged by four, make three embeddings.
  std::vector<float> frames = testkit::random_values(12 * 16, 3);
  const std::vector<float> got = adaptor(frames, 12);
  ASSERT_EQ(got.size(), 3u * 16u);
  EXPECT_LE(relative_error(got, testkit::moss_ref_adaptor(builder_, fixture_, frames)), 1e-4);
  // Embedding 1 reads frames 4 to 7 only.
  for (int frame : {3, 8}) std::fill_n(frames.begin() + frame * 16, 16, 5.0f);
  // Frames 3 and 8 sit just outside the group of embedding 1, one on each side, so a merge shifted
  // by a single frame would show up here.
  const std::vector<float> moved = adaptor(frames, 12);
  for (int i = 0; i < 16; ++i) {
    EXPECT_FLOAT_EQ(moved[16 + static_cast<size_t>(i)], got[16 + static_cast<size_t>(i)]);
    // Frame 3 is the last one of embedding 0, so that embedding has to change. This shows that the
    // edit reached the graph at all.
    EXPECT_NE(moved[static_cast<size_t>(i)], got[static_cast<size_t>(i)]);
  }
  testkit::LogCapture log;
  // 10 is not a multiple of the merge size 4, so no graph may be built.
  EXPECT_EQ(moss::build_adaptor_graph(fresh_ctx(s()), m().weights, m().hparams, 10).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss adaptor: invalid T_trim=10 (merge=4)"));
}

TEST_F(MossGraphs, WholePrefillMatchesTheReference) {
  open(MossFixture{});
  prompt(20, 4);
  const testkit::MossRefDecode want = reference();
  // Sized to the prompt exactly, which tests the upper limit. The passes below share it, each
  // writing again from row 0.
  transcribe::KvCache kv = cache(20);
  for (bool flash : {true, false})
    for (bool last_only : {true, false}) {
      // The trace reads as two digits: 10 means flash with all rows, 1 means no flash with the
      // last row only.
      SCOPED_TRACE(flash * 10 + last_only);
      EXPECT_LE(relative_error(prefill(kv, flash, last_only), want.logits), 1e-4);
    }
  // A position whose keep mask is 0 ignores its id.
  ids_[static_cast<size_t>(positions_[2])] = 5;
  EXPECT_LE(relative_error(prefill(kv, true, true), want.logits), 1e-4);
  // The cache holds exactly T_prompt positions; one more is refused.
  testkit::LogCapture log;
  // The prompt grows by one while the cache keeps its 20 rows.
  prompt(21, 4);
  const moss::MossDecoderGraph g = moss::build_decoder_graph(fresh_ctx(s()), m().weights, m().hparams, kv, 21, true, true);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss decoder: T_prompt=21 exceeds n_ctx=20"));
  transcribe::kv_cache_free(kv);
}

TEST_F(MossGraphs, GroupedHeadsPairAsTheReference) {
  MossFixture f;
  // With 16 query heads over 8 key and value heads, two query heads share each pair. A wrong
  // grouping would still run but give other logits.
  f.dec_heads = 16;
  f.kv_heads = 8;
  open(f);
  prompt(9, 2);
  transcribe::KvCache kv = cache(16);
  EXPECT_LE(relative_error(prefill(kv, false, true), reference().logits), 1e-4);
  EXPECT_LE(relative_error(prefill(kv, true, true), reference().logits), 1e-4);
  transcribe::kv_cache_free(kv);
}

TEST_F(MossGraphs, ChunksFillTheCacheAsTheWholePrefill) {
  open(MossFixture{});
  prompt(11, 9);
  // The unsplit prefill is the yardstick: both its logits and its cache rows are compared with the
  // chunked run.
  transcribe::KvCache whole = cache(16);
  const std::vector<float> logits = prefill(whole, true, true);
  std::vector<float> dense;
  std::vector<float> keep;
  const int T = 11;
  moss::injection_inputs(positions_, features_, fixture_.hidden, T, dense, keep);
  // The chunked prefill fills the session's own cache. The old one is released first, because the
  // assignment below overwrites its handle.
  transcribe::kv_cache_free(s().kv);
  s().kv = cache(16);
  std::vector<float> chunked;
  // Eleven ids in chunks of 3 end with a chunk of 2, so a partly filled last chunk is covered too.
  ASSERT_EQ(moss::prefill_chunked(s(), m(), ids_, dense, keep, 3, chunked), 0);
  EXPECT_LE(relative_error(chunked, std::vector<double>(logits.begin(), logits.end())), 1e-4);
  // Every layer's first 11 rows agree.
  const auto& hp = m().hparams;
  // Floats that one position takes up in one layer of the key tensor.
  const size_t row = static_cast<size_t>(hp.dec_n_kv_heads * hp.dec_head_dim);
  std::vector<float> a(static_cast<size_t>(ggml_nelements(whole.k)));
  std::vector<float> b(a.size());
  ggml_backend_tensor_get(whole.k, a.data(), 0, a.size() * sizeof(float));
  ggml_backend_tensor_get(s().kv.k, b.data(), 0, b.size() * sizeof(float));
  for (int l = 0; l < hp.dec_n_layers; ++l)
    for (size_t i = 0; i < row * T; ++i) {
      // A layer spans all 16 rows of the cache, not just the 11 in use, so layer l starts at l *
      // 16 * row. Rows 11 to 15 are left out of the comparison, as the prompt does not reach them.
      const size_t at = static_cast<size_t>(l) * 16 * row + i;
      ASSERT_NEAR(a[at], b[at], 1e-4) << l << " " << i;
    }
  // The keys are the reference's rotated keys.
  const testkit::MossRefDecode want = reference();
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    // Cuts out the same 11 rows of one layer. Checking them against the reference rules out that
    // both runs share one mistake.
    std::vector<float> layer(a.begin() + static_cast<ptrdiff_t>(l) * 16 * static_cast<ptrdiff_t>(row),
                             a.begin() + static_cast<ptrdiff_t>(l) * 16 * static_cast<ptrdiff_t>(row) +
                                 static_cast<ptrdiff_t>(row) * T);
    EXPECT_LE(relative_error(layer, want.keys[static_cast<size_t>(l)]), 1e-4);
  }
  testkit::LogCapture log;
  // A chunk of 4 cannot fit into a window of 3 rows.
  EXPECT_EQ(moss::build_decoder_chunk_graph(fresh_ctx(s()), m().weights, hp, s().kv, 4, 3, true, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=4 max_n_kv=3)"));
  transcribe::kv_cache_free(whole);
}

TEST_F(MossGraphs, StepsContinueThePrefill) {
  open(MossFixture{});
  prompt(10, 6);
  transcribe::KvCache kv = cache(64);
  // The logits are not needed here; the run fills rows 0 to 9, on which the steps build.
  prefill(kv, true, true);
  const auto& hp = m().hparams;
  // The step sees a window of 32 rows, less than the 64 of the cache, so the mask below has 32
  // entries.
  moss::MossStepGraph g = moss::build_step_graph(fresh_ctx(s()), m().weights, hp, kv, 32, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.logits, nullptr);  // kept only while dumping
  ASSERT_TRUE(alloc(s(), m(), g.graph));
  // Starts fully closed. Each step opens the rows up to and including its own, so the first opens
  // 0 to 10, and unwritten rows stay hidden.
  std::vector<ggml_fp16_t> mask(32, ggml_fp32_to_fp16(-INFINITY));
  for (int step = 0; step < 3; ++step) {
    // The fed tokens are fixed at 40, 51 and 62 instead of the model's own choices, so a wrong
    // result in one step does not change the input of the next.
    const int32_t token = 40 + step * 11;
    const int32_t pos = 10 + step;
    const int64_t row = pos;
    for (int i = 0; i <= pos; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_TRUE(compute(s(), g.graph));
    int32_t got = -1;
    ggml_backend_tensor_get(g.argmax, &got, 0, sizeof got);
    // Added before the reference runs, which then sees 11, 12 and 13 ids while the graph was given
    // one token at a time.
    ids_.push_back(token);
    EXPECT_EQ(got, argmax(reference().logits)) << step;
  }
  testkit::LogCapture log;
  // One row more than the cache has.
  EXPECT_EQ(moss::build_step_graph(fresh_ctx(s()), m().weights, hp, kv, 65, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss step: invalid arg (max_n_kv=65)"));
  transcribe::kv_cache_free(kv);
}

TEST_F(MossGraphs, BatchedFormsGiveEachSequencesTokens) {
  open(MossFixture{});
  const auto& hp = m().hparams;
  const int B = 3;
  const int T = 12;
  const int N = 32;
  transcribe::KvCache kv = cache(N, B);
  // Prompts of 12, 7 and 10 ids, padded to 12.
  const int lengths[B] = {12, 7, 10};
  std::vector<std::vector<int32_t>> ids(B);
  std::vector<std::vector<int32_t>> pos(B);
  std::vector<std::vector<float>> feats(B);
  std::vector<int32_t> want_first(B);
  for (int k = 0; k < B; ++k) {
    // Each prompt has its own seed, so a mix-up between sequences gives other tokens. The expected
    // ones come from the prompt alone, without padding, which is what the batch has to reproduce.
    prompt(lengths[k], 10 + k);
    ids[k] = ids_;
    pos[k] = positions_;
    feats[k] = features_;
    want_first[k] = argmax(reference().logits);
  }
  moss::MossPrefillBatchGraph g = moss::build_prefill_graph_batched(fresh_ctx(s()), m().weights, hp, kv, T, B, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(alloc(s(), m(), g.graph));
  const size_t h = 16;
  // Padding slots keep id 0, no audio and a keep value of 1. The inputs are laid out as in the
  // batched prefill of run_batch.cpp, so a change of layout has to be made in both places.
  std::vector<int32_t> in(static_cast<size_t>(T * B), 0);
  std::vector<float> dense(h * T * B, 0.0f);
  std::vector<float> keep(static_cast<size_t>(T * B), 1.0f);
  std::vector<int32_t> positions(static_cast<size_t>(T * B));
  std::vector<int64_t> rows(static_cast<size_t>(T * B));
  std::vector<int32_t> last(B);
  for (int k = 0; k < B; ++k) {
    for (int t = 0; t < T; ++t) {
      positions[static_cast<size_t>(k * T + t)] = t;
      rows[static_cast<size_t>(k * T + t)] = t;
    }
    std::copy(ids[k].begin(), ids[k].end(), in.begin() + k * T);
    for (size_t j = 0; j < pos[k].size(); ++j) {
      // Sequence 1 with audio at position 4 writes slot 12 + 4 = 16.
      const size_t at = static_cast<size_t>(k * T + pos[k][j]);
      std::copy_n(feats[k].begin() + static_cast<ptrdiff_t>(j * h), h, dense.begin() + static_cast<ptrdiff_t>(at * h));
      keep[at] = 0.0f;
    }
    // The slots read are 11, 6 and 9, the last real token of each prompt.
    last[static_cast<size_t>(k)] = lengths[k] - 1;
  }
  const std::vector<ggml_fp16_t> mask = transcribe::chat_causal_mask(T, B);
  ggml_backend_tensor_set(g.input_ids, in.data(), 0, in.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
  ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  ASSERT_TRUE(compute(s(), g.graph));
  std::vector<int32_t> first(B);
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  EXPECT_EQ(first, want_first);

  // One batched step: each sequence continues at its own position.
  moss::MossStepBatchGraph sg = moss::build_step_graph_batched(fresh_ctx(s()), m().weights, hp, kv, N, B, true);
  ASSERT_NE(sg.graph, nullptr);
  ASSERT_TRUE(alloc(s(), m(), sg.graph));
  std::vector<int32_t> tokens = {50, 60, 70};
  std::vector<int32_t> step_pos(B);
  std::vector<int64_t> step_rows(B);
  // One row of N entries per sequence, since each has a different number of filled cache rows.
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(N * B), ggml_fp32_to_fp16(-INFINITY));
  std::vector<int32_t> want_next(B);
  for (int k = 0; k < B; ++k) {
    // The sequences continue at 12, 7 and 10. Sequence 1 thus writes over the padding's row 7,
    // while the padding in rows 8 to 11 stays closed by its mask.
    step_pos[static_cast<size_t>(k)] = lengths[k];
    step_rows[static_cast<size_t>(k)] = lengths[k];
    for (int i = 0; i <= lengths[k]; ++i) step_mask[static_cast<size_t>(k * N + i)] = ggml_fp32_to_fp16(0.0f);
    // Puts this sequence's prompt back into the members and adds its token, because reference()
    // reads only those.
    ids_ = ids[k];
    ids_.push_back(tokens[static_cast<size_t>(k)]);
    positions_ = pos[k];
    features_ = feats[k];
    want_next[static_cast<size_t>(k)] = argmax(reference().logits);
  }
  ggml_backend_tensor_set(sg.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(sg.position, step_pos.data(), 0, step_pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(sg.kv_idx, step_rows.data(), 0, step_rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
  ASSERT_TRUE(compute(s(), sg.graph));
  std::vector<int32_t> next(B);
  ggml_backend_tensor_get(sg.argmax, next.data(), 0, next.size() * sizeof(int32_t));
  EXPECT_EQ(next, want_next);

  testkit::LogCapture log;
  // The step builder gives the same message for a missing flash flag and for a batch size that
  // differs from the cache's 3 sequences, hence the count of two.
  EXPECT_EQ(moss::build_step_graph_batched(fresh_ctx(s()), m().weights, hp, kv, N, B, false).graph, nullptr);
  EXPECT_EQ(moss::build_step_graph_batched(fresh_ctx(s()), m().weights, hp, kv, N, 2, true).graph, nullptr);
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)"), 2u);
  EXPECT_EQ(moss::build_prefill_graph_batched(fresh_ctx(s()), m().weights, hp, kv, T, B, false).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)"));
  // The prefill builder has a message of its own for the size mismatch.
  EXPECT_EQ(moss::build_prefill_graph_batched(fresh_ctx(s()), m().weights, hp, kv, T, 2, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss prefill(batched): kv_cache mismatch"));
  transcribe::kv_cache_free(kv);
}

}  // namespace
