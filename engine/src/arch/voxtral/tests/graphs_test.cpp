// The Voxtral graphs: the encoder and projector against the host reference,
// flash against soft-max, the batched encoder against single windows; the
// decoder's whole, chunked and batched prefills and its steps against each
// other; and the builders' refusals.
#include "voxtral_test_util.hpp"

#include "causal_lm/causal_lm.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"
#include "kit/engine/voxtral_reference.hpp"

#include <cmath>

namespace {

using namespace voxtral_test;
namespace vx = transcribe::voxtral;

// Copies a tensor to host memory as floats. The byte count assumes 4 bytes per element, so it fits
// F32 tensors only.
std::vector<float> host(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Copies the loaded model's encoder and projector to the host reference, so both sides compute
// from the same numbers and a difference comes from the graph alone.
testkit::VoxtralRefWeights reference_weights(const VoxtralModel& m) {
  const vx::HParams& hp = m.hparams;
  const vx::Weights& w = m.weights;
  testkit::VoxtralRefWeights r;
  r.mels = hp.num_mel_bins;
  r.d_model = hp.enc_d_model;
  r.heads = hp.enc_n_heads;
  r.ffn = hp.enc_ffn_dim;
  r.positions = hp.max_source_positions;
  r.downsample = hp.downsample_factor;
  r.hidden = hp.hidden_size;
  r.conv0_w = host(w.conv0_w);
  r.conv0_b = host(w.conv0_b);
  r.conv1_w = host(w.conv1_w);
  r.conv1_b = host(w.conv1_b);
  r.pos_emb = host(w.pos_emb);
  r.ln_post_w = host(w.ln_post_w);
  r.ln_post_b = host(w.ln_post_b);
  // The values fill the reference layer by position, so their order must follow that struct's
  // fields. The key projection has a weight but no bias, which is why k_w stands without a
  // partner.
  for (const vx::EncoderLayer& l : w.enc_layers)
    r.layers.push_back({host(l.norm_attn_w), host(l.norm_attn_b), host(l.q_w), host(l.q_b), host(l.k_w), host(l.v_w),
                        host(l.v_b), host(l.out_w), host(l.out_b), host(l.norm_ffn_w), host(l.norm_ffn_b),
                        host(l.fc1_w), host(l.fc1_b), host(l.fc2_w), host(l.fc2_b)});
  r.proj1_w = host(w.proj1_w);
  r.proj2_w = host(w.proj2_w);
  return r;
}

// A repeatable wave within ±0.8. The seed is added to the phase, so two seeds give windows with
// different content, and a mix-up between them shows in the output.
std::vector<float> window_mel(int frames, int mels, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(frames) * mels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i) + seed) * 0.8f;
  return v;
}

double rel(const std::vector<float>& a, const std::vector<double>& b) {
  double d = 0.0, s = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    d = std::max(d, std::fabs(a[i] - b[i]));
    s = std::max(s, std::fabs(b[i]));
  }
  return a.size() == b.size() && s > 0.0 ? d / s : 1.0;
}

// Gives each test its own freshly loaded model and session. The helpers build a graph, allocate
// it, set its inputs, compute and read back, in that order, because inputs have no memory before
// allocation. The prefill and step helpers share the session's cache s->kv, so the order of their
// calls matters.
class VoxtralGraphs : public ::testing::Test {
 protected:
  // A failed load is an ASSERT, which keeps the test body from running with a null model.
  void SetUp() override {
    init_cpu_backends();
    ASSERT_EQ(load_file(testkit::voxtral_gguf(), dir, model), 0);
    m = as_voxtral(model);
    session = open_session(model.get());
    s = as_voxtral(session);
  }

  // Projector output for one 16-frame window. A failed build or allocation returns an empty vector
  // after recording or causing a failure in the comparison that follows.
  std::vector<float> encode(const std::vector<float>& mel, bool flash) {
    ggml_context* ctx = fresh_ctx(*s, 32);
    vx::EncoderGraph g = vx::build_encoder_graph(ctx, m->weights, m->hparams, 16, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !alloc(*s, *m, g.graph)) return {};
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    EXPECT_TRUE(compute(*s, g.graph));
    return read(g.proj_out);
  }

  // Logits of a whole prefill of ids with audio rows from row 3 on.
  std::vector<float> prefill(const std::vector<int32_t>& ids, const std::vector<float>& audio, int n_audio,
                             bool flash = true) {
    // Rows left by an earlier prefill or step are wiped first, so a result depends on this prompt
    // alone.
    ggml_backend_buffer_clear(s->kv.buffer, 0);
    const int T = static_cast<int>(ids.size());
    ggml_context* ctx = fresh_ctx(*s);
    // The prompt splits into 3 prefix ids, n_audio audio rows and the remaining suffix. For 17 ids
    // with 12 audio rows the suffix is 17 - 3 - 12 = 2.
    vx::PrefillGraph g = vx::build_decoder_graph(ctx, m->weights, m->hparams, s->kv, T, n_audio, 3,
                                                 T - 3 - n_audio, flash, true);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !alloc(*s, *m, g.graph)) return {};
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    // The byte count comes from the tensor and not from the vector, so audio must hold at least
    // n_audio full rows.
    ggml_backend_tensor_set(g.enc_out, audio.data(), 0, ggml_nbytes(g.enc_out));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    transcribe::causal_lm_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_TRUE(compute(*s, g.graph));
    return read(g.logits);
  }

  // Logits of one step of `token` at `pos` over a cache filled up to pos.
  std::vector<float> step(int32_t token, int pos, int max_n_kv) {
    // Leaves its row in s->kv, so consecutive calls with rising pos continue the same sequence.
    // max_n_kv sets the mask length and must exceed pos.
    vx::StepGraph g;
    EXPECT_EQ(vx::make_step_graph(*s, g, *m, max_n_kv), 0);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    // The loop includes pos itself because the token also attends to its own row. At pos 8,
    // entries 0 to 8 are open, nine in all, and the rest stay at minus infinity.
    for (int i = 0; i <= pos; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    // The same number as pos, widened because the cache index input is filled with 8 bytes while
    // position takes 4.
    const int64_t row = pos;
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_TRUE(compute(*s, g.graph));
    return read(g.logits);
  }

  // The 64 is the test model's hidden size, one float per decoder channel.
  std::vector<float> audio_rows(int n) {
    std::vector<float> a(static_cast<size_t>(n) * 64);
    for (size_t i = 0; i < a.size(); ++i) a[i] = std::cos(0.11f * static_cast<float>(i));
    return a;
  }

  // Builds 3 prefix ids, one audio placeholder per audio row, then the tail. With the default tail
  // of two, the length is n_audio + 5, so 4 audio rows give 9 ids. The prefix of 3 is what
  // prefill() and the chunked and batched tests rely on.
  std::vector<int32_t> prompt(int n_audio, std::vector<int32_t> tail = {testkit::kVoxtralInstEnd,
                                                                        testkit::kVoxtralTranscribe}) {
    std::vector<int32_t> ids = {testkit::kVoxtralBos, testkit::kVoxtralInst, testkit::kVoxtralBeginAudio};
    ids.insert(ids.end(), static_cast<size_t>(n_audio), testkit::kVoxtralAudio);
    ids.insert(ids.end(), tail.begin(), tail.end());
    return ids;
  }

  // Members are destroyed in reverse order: the session goes before the model it uses, and the
  // model before the folder its file was loaded from.
  testkit::TempFolder dir;
  ModelPtr model;
  VoxtralModel* m = nullptr;
  SessionPtr session;
  VoxtralSession* s = nullptr;
};

// Both attention paths are held to the same host reference, so an error common to the two is
// caught as well, which comparing them with each other would miss.
TEST_F(VoxtralGraphs, EncoderMatchesTheReferenceWithAndWithoutFlash) {
  const std::vector<float> mel = window_mel(16, 16, 1);
  const testkit::VoxtralRefOutput ref = testkit::voxtral_encoder_reference(reference_weights(*m), mel);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    // The projector's rows stack consecutive frames: a wrong order or
    // stride fails here even when the encoder frames are right.
    const std::vector<float> proj = encode(mel, flash);
    EXPECT_LT(rel(proj, ref.proj_out), 2e-3);
    // The 16 mel frames become 8 encoder frames, then 4 projector rows of 64 floats.
    EXPECT_EQ(proj.size(), 4u * 64u);
  }
}

// 15 frames fail the parity check. 14 pass it but give 14 / 2 = 7 encoder frames where the
// position table has 8, so a different message is expected.
TEST_F(VoxtralGraphs, EncoderRefusesFramesThatAreNotOneWindow) {
  testkit::LogCapture log;
  ggml_context* ctx = fresh_ctx(*s, 32);
  EXPECT_EQ(vx::build_encoder_graph(ctx, m->weights, m->hparams, 15, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=15 (must be positive even)"));
  EXPECT_EQ(vx::build_encoder_graph(ctx, m->weights, m->hparams, 14, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "voxtral encoder: T_enc=7 != max_source_positions=8 (mel must be padded to 16 frames)"));
  // The batched encoder exists only with flash attention; the same arguments with flash on are
  // accepted in the next test. The second call fails for its chunk count of 0 instead.
  EXPECT_EQ(vx::build_encoder_graph_batched(ctx, m->weights, m->hparams, 16, 2, false).graph, nullptr);
  EXPECT_EQ(vx::build_encoder_graph_batched(ctx, m->weights, m->hparams, 16, 0, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "voxtral encoder(batched): invalid arg (n_mel_frames=16, n_chunks=0, use_flash=1)"));
}

// The two windows use different seeds, so swapped rows or attention leaking from one window into
// the other would change the output.
TEST_F(VoxtralGraphs, BatchedEncoderEqualsSingleWindows) {
  const std::vector<float> a = window_mel(16, 16, 1);
  const std::vector<float> b = window_mel(16, 16, 5);
  const std::vector<float> single_a = encode(a, true);
  const std::vector<float> single_b = encode(b, true);
  ggml_context* ctx = fresh_ctx(*s, 32);
  vx::EncoderBatchedGraph g = vx::build_encoder_graph_batched(ctx, m->weights, m->hparams, 16, 2, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(alloc(*s, *m, g.graph));
  // Windows lie one after the other in the batched input, the layout run_batch fills as well.
  std::vector<float> both = a;
  both.insert(both.end(), b.begin(), b.end());
  ggml_backend_tensor_set(g.mel_in, both.data(), 0, both.size() * sizeof(float));
  ASSERT_TRUE(compute(*s, g.graph));
  const std::vector<float> out = read(g.proj_out);
  ASSERT_EQ(out.size(), 2 * single_a.size());
  // One window yields 4 rows of 64 floats, so the first 256 values belong to window a and the rest
  // to b.
  EXPECT_LT(relative_error(std::vector<float>(out.begin(), out.begin() + 256), single_a), 1e-5);
  EXPECT_LT(relative_error(std::vector<float>(out.begin() + 256, out.end()), single_b), 1e-5);
}

TEST_F(VoxtralGraphs, DecoderBuildersRefuseBadGeometry) {
  testkit::LogCapture log;
  ggml_context* ctx = fresh_ctx(*s);
  // 3 + 375 + 2 is exactly 380, so this builds. The next call asks for 381 with the same segments
  // and is refused. These graphs are only built, not computed, so no inputs are needed.
  EXPECT_NE(vx::build_decoder_graph(ctx, m->weights, m->hparams, s->kv, 380, 375, 3, 2, true, true).graph, nullptr);
  EXPECT_EQ(vx::build_decoder_graph(ctx, m->weights, m->hparams, s->kv, 381, 375, 3, 2, true, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(3)+T_enc(375)+suffix(2) != T_prompt(381)"))
      << log.dump();
  ctx = fresh_ctx(*s);
  // Captures ctx by reference, so after ctx is replaced below, later calls build in the new
  // context.
  const auto chunk = [&](int T, int n_kv, int p, int a, int sfx, bool last) {
    return vx::build_decoder_chunk_graph(ctx, m->weights, m->hparams, s->kv, T, n_kv, p, a, sfx, true, last);
  };
  // A chunk in the middle of the audio has no text ids, and because it is not the last one, it has
  // no logits either.
  const vx::PrefillChunkGraph audio_only = chunk(8, 16, 0, 8, 0, false);
  ASSERT_NE(audio_only.graph, nullptr);
  EXPECT_EQ(audio_only.input_ids, nullptr);
  EXPECT_NE(audio_only.enc_out, nullptr);
  EXPECT_EQ(audio_only.logits, nullptr);
  ctx = fresh_ctx(*s);
  // 4096 equals the cache length and is still accepted, one more is not. The logits cover a single
  // position although the chunk holds two, hence exactly vocab_size elements.
  const vx::PrefillChunkGraph suffix_only = chunk(2, 4096, 0, 0, 2, true);
  ASSERT_NE(suffix_only.graph, nullptr);
  EXPECT_EQ(suffix_only.enc_out, nullptr);
  ASSERT_NE(suffix_only.logits, nullptr);
  EXPECT_EQ(ggml_nelements(suffix_only.logits), m->hparams.vocab_size);
  EXPECT_EQ(chunk(2, 4097, 0, 0, 2, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral decoder: max_n_kv=4097 exceeds kv_cache.n_ctx=4096"));
  // The three segments sum to 3 while the chunk claims 4 positions.
  EXPECT_EQ(chunk(4, 8, 1, 1, 1, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral decoder: chunk segments 1+1+1 != T_chunk(4)"));
  ctx = fresh_ctx(*s);
  EXPECT_NE(vx::build_step_graph(ctx, m->weights, m->hparams, s->kv, 4096, true).graph, nullptr);
  EXPECT_EQ(vx::build_step_graph(ctx, m->weights, m->hparams, s->kv, 4097, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral step: max_n_kv=4097 exceeds kv_cache.n_ctx=4096"));
}

TEST_F(VoxtralGraphs, ChunkedPrefillGivesTheWholePrefillsLogitsAndCache) {
  // 12 audio rows make a prompt of 17 ids. That is not a multiple of the chunk size 5, so a short
  // last chunk is covered too.
  const int n_audio = 12;
  const std::vector<int32_t> ids = prompt(n_audio);
  // prefill_chunked takes no audio argument, so the rows are placed in the session; the whole
  // prefill is given the same vector.
  s->audio_embeds = audio_rows(n_audio);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    // step() and prefill_chunked have no flash parameter, so the mode is switched on the session
    // before either runs.
    s->flash_decoder = flash;
    const std::vector<float> whole = prefill(ids, s->audio_embeds, n_audio, flash);
    // Must run before the cache is cleared below, since it reads the rows the whole prefill left
    // there.
    const std::vector<float> next_whole = step(testkit::kChatHello, static_cast<int>(ids.size()), 1024);
    ggml_backend_buffer_clear(s->kv.buffer, 0);
    std::vector<float> chunked(static_cast<size_t>(m->hparams.vocab_size));
    // Chunks of 5 split the prefix, the audio and the suffix.
    ASSERT_EQ(vx::prefill_chunked(*s, *m, ids, 3, n_audio, 5, chunked), 0);
    EXPECT_EQ(s->kv.n_filled, static_cast<int>(ids.size()));
    EXPECT_LT(relative_error(chunked, whole), 1e-3);
    // The cache holds the same rows: the next step agrees.
    const std::vector<float> next_chunked = step(testkit::kChatHello, static_cast<int>(ids.size()), 1024);
    EXPECT_LT(relative_error(next_chunked, next_whole), 1e-3);
  }
}

// The long prompt has 3 + 4 + 3 = 10 ids, so its logits belong to position 9. The short one fills
// positions 0 to 7, and the two steps add the missing ids at 8 and 9, which must end in the same
// logits.
TEST_F(VoxtralGraphs, PrefillThenStepsEqualsTheLongerPrefill) {
  const int n_audio = 4;
  const std::vector<float> audio = audio_rows(n_audio);
  const std::vector<int32_t> tail = {testkit::kVoxtralInstEnd, testkit::kChatHello, testkit::kChatWorld};
  const std::vector<float> longer = prefill(prompt(n_audio, tail), audio, n_audio);
  // Called for the cache it leaves behind; its logits are not needed. It also clears the rows of
  // the longer prefill, so the steps cannot read the answer from there.
  prefill(prompt(n_audio, {testkit::kVoxtralInstEnd}), audio, n_audio);
  step(testkit::kChatHello, 8, 1024);
  const std::vector<float> stepped = step(testkit::kChatWorld, 9, 1024);
  EXPECT_LT(relative_error(stepped, longer), 1e-3);
}

TEST_F(VoxtralGraphs, BatchedPrefillAndStepGiveEachRowsSingleLogits) {
  const int n_audio = 4;
  const std::vector<float> audio_a = audio_rows(n_audio);
  std::vector<float> audio_b = audio_rows(n_audio);
  // Flipped and halved audio makes the second sequence differ in content as well as in length, so
  // a row mix-up cannot go unnoticed.
  for (float& v : audio_b) v = -v * 0.5f;
  const std::vector<int32_t> ids_a = prompt(n_audio);
  const std::vector<int32_t> ids_b = prompt(n_audio, {testkit::kVoxtralInstEnd, 'd', 'e', testkit::kVoxtralTranscribe});
  // Each single step reads the cache left by the prefill just before it, so the two prefill and
  // step pairs must not be interleaved.
  const std::vector<float> single_a = prefill(ids_a, audio_a, n_audio);
  const std::vector<float> step_a = step(testkit::kChatHello, static_cast<int>(ids_a.size()), 1024);
  const std::vector<float> single_b = prefill(ids_b, audio_b, n_audio);
  const std::vector<float> step_b = step(testkit::kChatWorld, static_cast<int>(ids_b.size()), 1024);

  transcribe::KvCache kv;
  // The numbers stand in the order run_batch uses: 1024 positions, head size 16, 2 key/value
  // heads, 2 layers and 2 sequences. This cache is separate from s->kv, which the single runs
  // used.
  ASSERT_TRUE(transcribe::kv_cache_init_batched(kv, m->devices.primary, 1024, 16, 2, 2, 2, GGML_TYPE_F16));
  ggml_backend_buffer_clear(kv.buffer, 0);
  // The longer prompt sets the padded length: ids_b has 11 ids and ids_a 9, so the first sequence
  // gets 2 padded positions.
  const int T = static_cast<int>(ids_b.size());
  ggml_context* ctx = fresh_ctx(*s);
  vx::PrefillBatchedGraph pg = vx::build_prefill_graph_batched(ctx, m->weights, m->hparams, kv, T, n_audio, 2, true);
  ASSERT_NE(pg.graph, nullptr);
  ASSERT_TRUE(alloc(*s, *m, pg.graph));
  transcribe::chat_set_prefill_batch_inputs(pg, 64, {{&ids_a, audio_a.data(), n_audio, 3},
                                                     {&ids_b, audio_b.data(), n_audio, 3}});
  ASSERT_TRUE(compute(*s, pg.graph));
  const std::vector<float> logits = read(pg.logits);
  const size_t V = static_cast<size_t>(m->hparams.vocab_size);
  // Sequences lie one after the other in the output, V logits apiece.
  EXPECT_LT(relative_error(std::vector<float>(logits.begin(), logits.begin() + V), single_a), 2e-3);
  EXPECT_LT(relative_error(std::vector<float>(logits.begin() + V, logits.end()), single_b), 2e-3);

  // The prefill logits are already in host memory, so its graph can give way to the step graph.
  // What carries over is the content of kv.
  ctx = fresh_ctx(*s, 32);
  vx::StepBatchedGraph sg = vx::build_step_graph_batched(ctx, m->weights, m->hparams, kv, 1024, 2, true);
  ASSERT_NE(sg.graph, nullptr);
  EXPECT_EQ(vx::build_step_graph_batched(ctx, m->weights, m->hparams, kv, 1024, 2, false).graph, nullptr);
  ASSERT_TRUE(alloc(*s, *m, sg.graph));
  const int32_t tokens[2] = {testkit::kChatHello, testkit::kChatWorld};
  const int32_t pos[2] = {static_cast<int32_t>(ids_a.size()), static_cast<int32_t>(ids_b.size())};
  // Each sequence writes behind its own prompt: a at row 9, over its first padded position, and b
  // at row 11.
  const int64_t rows[2] = {pos[0], pos[1]};
  // One mask row of 1024 entries per sequence. Sequence a sees rows 0 to 9 and b sees 0 to 11, so
  // a's second padded row, 10, remains masked.
  std::vector<ggml_fp16_t> mask(2 * 1024, ggml_fp32_to_fp16(-INFINITY));
  for (int u = 0; u < 2; ++u)
    for (int i = 0; i <= pos[u]; ++i) mask[static_cast<size_t>(u) * 1024 + i] = ggml_fp32_to_fp16(0.0f);
  // The first sequence's prompt is shorter: its padded rows stay hidden.
  ggml_backend_tensor_set(sg.input_ids, tokens, 0, sizeof tokens);
  ggml_backend_tensor_set(sg.position, pos, 0, sizeof pos);
  ggml_backend_tensor_set(sg.kv_idx, rows, 0, sizeof rows);
  ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ASSERT_TRUE(compute(*s, sg.graph));
  const std::vector<float> stepped = read(sg.logits);
  // If padded rows were visible or positions were counted from the padded length, the first
  // sequence would drift from its single run here, even with correct prefill logits.
  EXPECT_LT(relative_error(std::vector<float>(stepped.begin(), stepped.begin() + V), step_a), 2e-3);
  EXPECT_LT(relative_error(std::vector<float>(stepped.begin() + V, stepped.end()), step_b), 2e-3);
  // The cache is freed by hand after the last graph that refers to it has been computed and read.
  transcribe::kv_cache_free(kv);
}

}  // namespace
