// The chat-model decoder graphs of Qwen3-ASR against the naive reference:
// the audio splice, the argument checks, the last-row option, prefill then
// steps against one longer prefill, and the batched forms.
#include "qwen3_test_util.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/qwen3_asr_reference.hpp"

#include <deque>

namespace {

using namespace qwen3_test;
using namespace transcribe::qwen3_asr;
using transcribe::KvCache;
using transcribe::ChatPrefillGraph;
using transcribe::ChatPrefillBatchGraph;
using transcribe::ChatStepGraph;
using transcribe::ChatStepBatchGraph;
using testkit::Qwen3AsrFixture;

// Builds a model file from a fixture description, loads it, and holds the logits and cached keys
// of the decoder graphs against a reference that decodes the same file. Each run takes the same
// path: a fresh compute context, a graph built into it, allocation, inputs written, compute,
// outputs read. The KV cache lives outside that context, so a prefill can leave rows that a later
// step graph reads. Two tests compute nothing and only check which arguments the builders refuse
// and what they log. The session, its scheduler and the model are set up anew for each test.
class Qwen3Decoder : public ::testing::Test {
 protected:
  // The order matters: the file must load before a session can open on the model, and the
  // scheduler needs both. A failed ASSERT here makes gtest skip the test body, so the tests may
  // use s and m unchecked.
  void SetUp() override {
    init_cpu_backends();
    builder = testkit::qwen3_asr_gguf(fixture);
    ASSERT_EQ(load_file(builder, dir, model), 0);
    session = open_session(model.get());
    s = as_qwen(session);
    m = as_qwen(model);
    ASSERT_EQ(ensure_sched(*s, *m, true), 0);
  }
  // Runs before the fixture's members are destroyed, so the caches are released while the model
  // that supplied their device still exists.
  void TearDown() override {
    for (KvCache& kv : caches) transcribe::kv_cache_free(kv);
  }

  // The cache belongs to the fixture and is freed in TearDown, so a caller keeps only the
  // reference. F32 storage is asked for so that a test can read the keys back as plain floats.
  KvCache& cache(int n_ctx, int n_seq = 1) {
    caches.emplace_back();
    KvCache& kv = caches.back();
    const auto& hp = m->hparams;
    // A failed init marks the test as failed but does not stop it, because ASSERT cannot be used
    // in a function that returns a value.
    EXPECT_TRUE(transcribe::kv_cache_init_batched(kv, m->devices.primary, n_ctx, hp.dec_head_dim, hp.dec_n_kv_heads,
                                                  hp.dec_n_layers, n_seq, GGML_TYPE_F32));
    return kv;
  }

  // One prefill; the logits of the token after the prompt.
  std::vector<float> prefill(KvCache& kv, const std::vector<int32_t>& ids, const std::vector<float>& audio, int prefix,
                             bool last_only = true, bool flash = true) {
    const int T = static_cast<int>(ids.size());
    // The audio is flat, with fixture.hidden values per token, so its token count follows from its
    // size. The suffix is whatever the prefix and audio leave: 5 ids with prefix 2 and 2 audio
    // tokens leave 1.
    const int A = static_cast<int>(audio.size()) / fixture.hidden;
    fresh_ctx(*s);
    ChatPrefillGraph g = build_decoder_graph(s->compute_ctx, m->weights, m->hparams, kv, T, A, prefix, T - prefix - A,
                                             flash, last_only, 0, 1);
    EXPECT_NE(g.graph, nullptr);
    // The empty result makes a size check in the caller fail instead of letting it read a graph
    // that has no memory.
    if (g.graph == nullptr || !alloc(*s, *m, g.graph)) return {};
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * 4);
    ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * 4);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    // The mask holds half floats, hence 2 bytes per entry below where the ids, positions and audio
    // take 4.
    const std::vector<ggml_fp16_t> mask = transcribe::chat_causal_mask(T);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    EXPECT_TRUE(compute(*s, g.graph));
    return read(g.logits);
  }

  std::vector<float> audio_rows(int n, uint32_t seed = 3) const {
    return testkit::random_values(static_cast<size_t>(n) * fixture.hidden, seed);
  }

  Qwen3AsrFixture fixture;
  testkit::TempFolder dir;
  testkit::GgufBuilder builder;
  ModelPtr model;
  SessionPtr session;
  QwenAsrSession* s = nullptr;
  QwenAsrModel* m = nullptr;
  // A deque keeps references to its elements valid when more are appended; a vector could move the
  // caches and leave the references returned by cache() dangling.
  std::deque<KvCache> caches;
};

TEST_F(Qwen3Decoder, PrefillSplicesTheAudioIntoThePrompt) {
  struct Case {
    const char* what;
    std::vector<int32_t> ids;
    int prefix;
    int audio;
  };
  // The prefix plus the audio count gives the suffix: 1, 2 and 0 tokens here. The cases thus cover
  // audio in the middle, no prefix at all, and no suffix at all.
  const Case cases[] = {
      {"audio at 2 and 3", {5, 9, 0, 0, 200}, 2, 2},
      {"audio first", {0, 0, 0, 77, 12}, 0, 3},
      {"audio last", {33, 44, 0}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KvCache& kv = cache(16);
    const std::vector<float> audio = audio_rows(c.audio);
    const std::vector<float> got = prefill(kv, c.ids, audio, c.prefix);
    const testkit::Qwen3RefDecode ref = testkit::qwen3_ref_decode(builder, fixture, c.ids, audio, c.prefix);
    ASSERT_EQ(got.size(), ref.logits.size());
    EXPECT_LT(relative_error(got, ref.logits), 1e-4);
    // The ids under the audio do not matter; all positions agree with the
    // full form.
    std::vector<int32_t> other = c.ids;
    // Puts other ids in the audio slots only: the first case becomes 5, 9, 100, 101, 200. The
    // comparison is exact, so any trace of those ids in the result fails. It also reuses the same
    // cache, so rows left by the first prefill must not matter.
    for (int i = 0; i < c.audio; ++i) other[static_cast<size_t>(c.prefix + i)] = 100 + i;
    EXPECT_EQ(prefill(kv, other, audio, c.prefix), got);
    // With last_only off the last row is reached by another route through the graph, so this check
    // allows a tiny error instead of asking for equal bits.
    const std::vector<float> full = prefill(kv, c.ids, audio, c.prefix, false);
    const std::vector<double> expected(got.begin(), got.end());
    EXPECT_LT(relative_error(full, expected), 1e-6);
  }
}

TEST_F(Qwen3Decoder, PrefillChecksItsArguments) {
  KvCache& kv = cache(8);
  testkit::LogCapture log;
  fresh_ctx(*s);
  const auto& w = m->weights;
  const auto& hp = m->hparams;
  // 2 + 2 + 0 is 4, not 5. Each call here breaks one rule and leaves the others satisfied, so the
  // message logged belongs to that rule.
  EXPECT_EQ(build_decoder_graph(s->compute_ctx, w, hp, kv, 5, 2, 2, 0, true, true, 0, 1).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: prefix_len(2) + T_enc(2) + suffix_len(0) != T_prompt(5)"));
  // The lengths do add up, 2 + 0 + 3 = 5, so only the missing audio can be the reason.
  EXPECT_EQ(build_decoder_graph(s->compute_ctx, w, hp, kv, 5, 0, 2, 3, true, true, 0, 1).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=5, T_enc=0)"));
  // A prompt that fills the cache exactly, 8 rows of 8, is accepted; the next call shows that 9 is
  // the first length refused.
  EXPECT_NE(build_decoder_graph(s->compute_ctx, w, hp, kv, 8, 2, 2, 4, true, true, 0, 1).graph, nullptr);
  EXPECT_EQ(build_decoder_graph(s->compute_ctx, w, hp, kv, 9, 2, 2, 5, true, true, 0, 1).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=9 exceeds kv_cache.n_ctx=8"));
  // A default-constructed cache, never passed to the init function.
  KvCache none;
  EXPECT_EQ(build_decoder_graph(s->compute_ctx, w, hp, none, 5, 2, 2, 1, true, true, 0, 1).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized"));
  EXPECT_EQ(build_step_graph(s->compute_ctx, w, hp, kv, 9, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: max_n_kv=9 exceeds kv_cache.n_ctx=8"));
  EXPECT_EQ(build_step_graph(s->compute_ctx, w, hp, kv, 0, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=0)"));
}

TEST_F(Qwen3Decoder, PrefillThenStepsEqualsALongerPrefill) {
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    const std::vector<int32_t> prompt = {270, 0, 0, 271, 10};
    const std::vector<int32_t> more = {259, 264, 40};
    const std::vector<float> audio = audio_rows(2);
    KvCache& kv = cache(16);
    // Only the cache rows 0 to 4 that this leaves behind are wanted; the logits are dropped.
    prefill(kv, prompt, audio, 1, true, flash);
    fresh_ctx(*s, 8);
    const int n_kv = 16;
    // Built once and computed three times: only the input values change from step to step, never
    // the shape, because the mask spans all 16 cache rows from the start.
    ChatStepGraph g = build_step_graph(s->compute_ctx, m->weights, m->hparams, kv, n_kv, flash);
    ASSERT_NE(g.graph, nullptr);
    // The single step returns no logits tensor, only the argmax; the logits node has to be looked
    // up in the graph by name.
    ASSERT_EQ(g.logits, nullptr);
    ASSERT_TRUE(alloc(*s, *m, g.graph));
    // Minus infinity hides a cache row and zero shows it. The five prompt rows are opened now, and
    // each step opens one more.
    std::vector<ggml_fp16_t> mask(n_kv, ggml_fp32_to_fp16(-INFINITY));
    for (int p = 0; p < 5; ++p) mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    std::vector<int32_t> all = prompt;
    for (size_t i = 0; i < more.size(); ++i) {
      const int32_t token = more[i];
      // Taken before the token is appended, so it is the token's own index: 5, 6, then 7. The same
      // number serves as position, cache row and mask entry.
      const int32_t p = static_cast<int32_t>(all.size());
      const int64_t row = p;
      // The token must also see itself, so its row is opened before the compute that fills it.
      mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.input_id, &token, 0, 4);
      ggml_backend_tensor_set(g.position, &p, 0, 4);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, 8);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
      ASSERT_TRUE(compute(*s, g.graph));
      all.push_back(token);
      // The reference decodes the whole sequence so far from the start, without a cache, so an
      // error in the rows kept between steps would show up here.
      const testkit::Qwen3RefDecode ref = testkit::qwen3_ref_decode(builder, fixture, all, audio, 1);
      ggml_tensor* logits = ggml_graph_get_tensor(g.graph, "step.logits");
      ASSERT_NE(logits, nullptr);
      int32_t id = -1;
      ggml_backend_tensor_get(g.argmax, &id, 0, 4);
      // The strict comparison keeps the lowest id when two logits tie.
      int best = 0;
      for (size_t v = 1; v < ref.logits.size(); ++v)
        if (ref.logits[v] > ref.logits[static_cast<size_t>(best)]) best = static_cast<int>(v);
      EXPECT_EQ(id, best);
      // The cache rows of every layer are the reference's keys.
      if (i + 1 == more.size()) {
        // Checked after the last step only, when the cache holds all 8 tokens: 5 from the prefill
        // and 3 from the steps.
        std::vector<float> k(static_cast<size_t>(ggml_nelements(kv.k)));
        ggml_backend_tensor_get(kv.k, k.data(), 0, k.size() * 4);
        for (int l = 0; l < fixture.dec_layers; ++l) {
          const size_t row_values = static_cast<size_t>(fixture.head_dim) * fixture.kv_heads;
          // Layers lie one after another, each 16 rows long, the cache's n_ctx. Layer 1 therefore
          // starts at 16 * row_values, and only the first 8 rows of each layer are compared, since
          // the rest were not filled.
          const std::vector<float> rows(k.begin() + static_cast<ptrdiff_t>(l) * 16 * row_values,
                                        k.begin() + static_cast<ptrdiff_t>(l) * 16 * row_values +
                                            static_cast<ptrdiff_t>(all.size() * row_values));
          EXPECT_LT(relative_error(rows, ref.keys[static_cast<size_t>(l)]), 1e-4) << "layer " << l;
        }
      }
    }
  }
}

TEST_F(Qwen3Decoder, BatchedFormsGiveEachSequencesSingleLogits) {
  const int B = 2;
  const int T = 6;
  // Both start with one text token. The first then has 2 audio slots and 3 text tokens; the second
  // has 3 audio slots, 1 text token and a final 0 that only pads it to T, which is why its length
  // is 5.
  const std::vector<std::vector<int32_t>> prompts = {{270, 0, 0, 271, 10, 5}, {270, 0, 0, 0, 33, 0}};
  const std::vector<int> lengths = {6, 5};
  const std::vector<int> audio_len = {2, 3};
  const int prefix = 1;
  std::vector<std::vector<float>> audio = {audio_rows(2, 7), audio_rows(3, 8)};
  KvCache& kv = cache(16, B);
  fresh_ctx(*s, 32);
  ChatPrefillBatchGraph g = build_prefill_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, T, 3, B, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(alloc(*s, *m, g.graph));
  const int h = fixture.hidden;
  std::vector<int32_t> ids(static_cast<size_t>(T * B), 0);
  std::vector<float> dense(static_cast<size_t>(h) * T * B, 0.0f);
  // 1 keeps the token's embedding and 0 gives the place to the audio, whose row sits at the same
  // position in the dense tensor.
  std::vector<float> keep(static_cast<size_t>(T * B), 1.0f);
  std::vector<int32_t> pos(static_cast<size_t>(T * B));
  std::vector<int64_t> rows(static_cast<size_t>(T * B));
  std::vector<int32_t> last(B);
  for (int b = 0; b < B; ++b) {
    for (int t = 0; t < T; ++t) {
      pos[static_cast<size_t>(b * T + t)] = t;
      // Rows count from 0 within each sequence, so the pad of the second sequence also lands in a
      // row, its row 5.
      rows[static_cast<size_t>(b * T + t)] = t;
    }
    for (int t = 0; t < lengths[b]; ++t) ids[static_cast<size_t>(b * T + t)] = prompts[b][static_cast<size_t>(t)];
    for (int a = 0; a < audio_len[b]; ++a) {
      keep[static_cast<size_t>(b * T + prefix + a)] = 0.0f;
      std::copy_n(audio[b].begin() + a * h, h, dense.begin() + static_cast<ptrdiff_t>(b * T + prefix + a) * h);
    }
    // The logits are wanted at each sequence's last real token, 5 and 4, not at the padded end.
    last[b] = lengths[b] - 1;
  }
  // No lengths are needed: padding comes after the real tokens, and a causal mask already hides
  // later positions from them.
  const std::vector<ggml_fp16_t> mask = transcribe::chat_causal_mask(T, B);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * 4);
  ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * 4);
  ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * 4);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * 8);
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * 4);
  ASSERT_TRUE(compute(*s, g.graph));
  const std::vector<float> logits = read(g.logits);
  std::vector<int32_t> first(B);
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * 4);
  const size_t V = static_cast<size_t>(m->hparams.dec_vocab_size);
  for (int b = 0; b < B; ++b) {
    SCOPED_TRACE(b);
    // The reference sees the sequence alone and without its pad, so any influence of the padding
    // or of the other sequence counts as error.
    const std::vector<int32_t> own(prompts[b].begin(), prompts[b].begin() + lengths[b]);
    const testkit::Qwen3RefDecode ref = testkit::qwen3_ref_decode(builder, fixture, own, audio[b], prefix);
    const std::vector<float> mine(logits.begin() + static_cast<ptrdiff_t>(b * V),
                                  logits.begin() + static_cast<ptrdiff_t>((b + 1) * V));
    EXPECT_LT(relative_error(mine, ref.logits), 1e-3);
  }

  // One batched step for both sequences at their own positions.
  fresh_ctx(*s, 16);
  ChatStepBatchGraph sg = build_step_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, 16, B, true);
  ASSERT_NE(sg.graph, nullptr);
  ASSERT_TRUE(alloc(*s, *m, sg.graph));
  std::vector<ggml_fp16_t> smask(static_cast<size_t>(16 * B), ggml_fp32_to_fp16(-INFINITY));
  std::vector<int32_t> next_pos(B);
  std::vector<int64_t> next_rows(B);
  for (int b = 0; b < B; ++b) {
    next_pos[b] = lengths[b];
    // The second sequence writes its new token to row 5, over the row its pad took in the prefill,
    // so the pad is never seen.
    next_rows[b] = lengths[b];
    // The bound is inclusive to let the new token see itself: rows 0 to 6 are open for the first
    // sequence and 0 to 5 for the second.
    for (int p = 0; p <= lengths[b]; ++p) smask[static_cast<size_t>(b * 16 + p)] = ggml_fp32_to_fp16(0.0f);
  }
  ggml_backend_tensor_set(sg.input_ids, first.data(), 0, first.size() * 4);
  ggml_backend_tensor_set(sg.position, next_pos.data(), 0, next_pos.size() * 4);
  ggml_backend_tensor_set(sg.kv_idx, next_rows.data(), 0, next_rows.size() * 8);
  ggml_backend_tensor_set(sg.mask, smask.data(), 0, smask.size() * 2);
  ASSERT_TRUE(compute(*s, sg.graph));
  const std::vector<float> step_logits = read(sg.logits);
  for (int b = 0; b < B; ++b) {
    SCOPED_TRACE(b);
    std::vector<int32_t> own(prompts[b].begin(), prompts[b].begin() + lengths[b]);
    // The step was fed the argmax of the batched prefill, so the reference gets that same token
    // appended and both predict the one after it.
    own.push_back(first[static_cast<size_t>(b)]);
    const testkit::Qwen3RefDecode ref = testkit::qwen3_ref_decode(builder, fixture, own, audio[b], prefix);
    const std::vector<float> mine(step_logits.begin() + static_cast<ptrdiff_t>(b * V),
                                  step_logits.begin() + static_cast<ptrdiff_t>((b + 1) * V));
    EXPECT_LT(relative_error(mine, ref.logits), 1e-3);
  }
}

TEST_F(Qwen3Decoder, BatchedBuildersRefuseWithoutFlash) {
  KvCache& kv = cache(16, 2);
  testkit::LogCapture log;
  fresh_ctx(*s);
  // The cache has 16 rows for 2 sequences. Each call departs from a valid set of arguments in one
  // value: flash off, a batch of 3, 17 rows, or an empty prompt.
  EXPECT_EQ(build_prefill_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, 4, 1, 2, false).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash"));
  EXPECT_EQ(build_step_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, 16, 2, false).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): requires use_flash"));
  EXPECT_EQ(build_prefill_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, 4, 1, 3, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch"));
  EXPECT_EQ(build_prefill_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, 17, 1, 2, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=17 > n_ctx=16"));
  EXPECT_EQ(build_step_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, 16, 3, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=2 != 3"));
  EXPECT_EQ(build_step_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, 17, 2, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=17 exceeds n_ctx=16"));
  EXPECT_EQ(build_prefill_graph_batched(s->compute_ctx, m->weights, m->hparams, kv, 0, 1, 2, true).graph, nullptr);
  EXPECT_TRUE(
      log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=0, T_enc_max=1, n_batch=2)"));
}

}  // namespace
