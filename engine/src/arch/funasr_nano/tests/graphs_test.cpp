// The FunASR-Nano graphs against the naive references: the encoder and the
// adaptor over one utterance (with their taps and token counts), and the
// shared chat decoder under this family's record.
#include "funasr_test_util.hpp"

#include "processor_products.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/funasr_nano_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <deque>

namespace {

using namespace funasr_test;
using namespace transcribe::funasr_nano;
using transcribe::KvCache;

// Each test calls open first, which sets the raw pointers s and m that the other helpers use, then
// encode, adapt or cache. encode and adapt run the same steps: a fresh compute context, the graph
// for T rows, allocation, input upload, compute, and reading the output back. The references take
// the same builder and fixture that produced the loaded file, so both sides work from one set of
// weights.
class NanoGraphs : public ::testing::Test {
 protected:
  // It returns void because ASSERT_EQ returns from the function it stands in. s and m only borrow
  // from session and model, so they hold good just as long as those two keep the same objects.
  void open(const FunAsrNanoFixture& f) {
    init_cpu_backends();
    fixture = f;
    builder = testkit::funasr_nano_gguf(f);
    ASSERT_EQ(load_nano(builder, dir, model), 0);
    session = open_nano_session(model.get());
    s = as_nano(session);
    m = as_nano(model);
  }
  // TearDown runs before the members are destroyed, so the caches are freed while the model, whose
  // primary device they were allocated on, is still there.
  void TearDown() override {
    for (KvCache& kv : caches) transcribe::kv_cache_free(kv);
  }

  // The seed depends on T: each length gets its own values, and the same ones on every run.
  std::vector<float> features(int T) const {
    return testkit::random_values(static_cast<size_t>(T) * fixture.d_input(), 17 + T);
  }

  // The encoder of T rows: its output and the graph record.
  std::vector<float> encode(const std::vector<float>& x, int T, FunAsrNanoEncoderGraph* record = nullptr) {
    // The inputs have no storage until nano_alloc has placed the graph, so both uploads must
    // follow it. The position encoding is computed here and handed to the graph as a second input
    // next to the features.
    nano_ctx(*s, 32);
    FunAsrNanoEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, m->hparams, T);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !nano_alloc(*s, *m, g.graph)) return {};
    ggml_backend_tensor_set(g.features_in, x.data(), 0, ggml_nbytes(g.features_in));
    std::vector<float> pe;
    transcribe::sanm_position_encoding(pe, fixture.d_input(), T);
    ggml_backend_tensor_set(g.pos_in, pe.data(), 0, ggml_nbytes(g.pos_in));
    EXPECT_TRUE(compute_graph(g.graph));
    // The copied record holds pointers to tensors in s->compute_ctx, so a test looks at it before
    // the next nano_ctx call.
    if (record != nullptr) *record = g;
    return read(g.out);
  }

  // enc is the encoder output for the same T rows, as encode returns it.
  std::vector<float> adapt(const std::vector<float>& enc, int T, FunAsrNanoAdaptorGraph* record = nullptr) {
    nano_ctx(*s, 8);
    FunAsrNanoAdaptorGraph g = build_adaptor_graph(s->compute_ctx, m->weights, m->hparams, T);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !nano_alloc(*s, *m, g.graph)) return {};
    ggml_backend_tensor_set(g.in, enc.data(), 0, ggml_nbytes(g.in));
    EXPECT_TRUE(compute_graph(g.graph));
    if (record != nullptr) *record = g;
    return read(g.out);
  }

  bool compute_graph(ggml_cgraph* g) { return ggml_backend_sched_graph_compute(s->sched, g) == GGML_STATUS_SUCCESS; }

  // The returned reference stays usable when a later call adds another cache, because the deque
  // does not move its elements on emplace_back. TearDown frees every cache made here.
  KvCache& cache(int n_ctx, int n_seq = 1) {
    caches.emplace_back();
    KvCache& kv = caches.back();
    const auto& hp = m->hparams;
    EXPECT_TRUE(transcribe::kv_cache_init_batched(kv, m->devices.primary, n_ctx, hp.dec_head_dim, hp.dec_n_kv_heads,
                                                  hp.dec_n_layers, n_seq, GGML_TYPE_F32));
    return kv;
  }

  FunAsrNanoFixture fixture;
  testkit::TempFolder dir;
  GgufBuilder builder;
  ModelPtr model;
  SessionPtr session;
  FunAsrNanoSession* s = nullptr;
  FunAsrNanoModel* m = nullptr;
  // A deque and not a vector: tests hold references into it while it grows.
  std::deque<KvCache> caches;
};

// Runs both parts at several lengths with F32 and F16 matrices; half-precision weights get the
// looser bound of 5e-3. The file is loaded anew for each matrix type.
TEST_F(NanoGraphs, EncoderAndAdaptorMatchTheReference) {
  struct Case {
    ggml_type matrix;
    double tolerance;
  };
  for (const Case& c : {Case{GGML_TYPE_F32, 1e-4}, Case{GGML_TYPE_F16, 5e-3}}) {
    FunAsrNanoFixture f;
    f.matrix = c.matrix;
    open(f);
    // Rows and the audio tokens they give, with and without the low frame
    // rate.
    for (const auto& [T, tokens] : std::vector<std::pair<int, int>>{{1, 1}, {8, 1}, {9, 2}, {17, 3}}) {
      SCOPED_TRACE(testing::Message() << ggml_type_name(c.matrix) << " T=" << T);
      const std::vector<float> x = features(T);
      const std::vector<float> enc = encode(x, T);
      const std::vector<double> ref_enc = testkit::funasr_ref_encoder(builder, fixture, x, T);
      ASSERT_EQ(enc.size(), ref_enc.size());
      EXPECT_LE(relative_error(enc, ref_enc), c.tolerance);
      const std::vector<float> out = adapt(enc, T);
      // The reference adaptor continues from the reference encoder, not from enc, so this error
      // includes what the encoder contributed.
      const std::vector<double> ref = testkit::funasr_ref_adaptor(builder, fixture, ref_enc, T);
      ASSERT_EQ(out.size(), ref.size());
      EXPECT_LE(relative_error(out, ref), c.tolerance);
      // With the low frame rate the count is T / 8 rounded up: 8 rows give 1 token, 9 give 2 and
      // 17 give 3. Without it each row is one token.
      EXPECT_EQ(audio_token_count(T, true), tokens);
      EXPECT_EQ(audio_token_count(T, false), T);
    }
  }
}

// The smallest stacks that load: the main stack holds n_blocks - 1 blocks, so 2 leaves one, and
// the second stack and the adaptor blocks are empty. Taps with no block of their own must be null.
TEST_F(NanoGraphs, StacksWithoutMiddleOrSecondStack) {
  FunAsrNanoFixture f;
  f.n_blocks = 2;
  f.tp_blocks = 0;
  f.adaptor_blocks = 0;
  open(f);
  const int T = 5;
  const std::vector<float> x = features(T);
  FunAsrNanoEncoderGraph g;
  const std::vector<float> enc = encode(x, T, &g);
  // One main block: tapped only as the first; the second-stack norm reads
  // the after_norm output directly.
  ASSERT_NE(g.main_first, nullptr);
  EXPECT_STREQ(ggml_get_name(g.main_first), "enc.encoders.0.out");
  EXPECT_EQ(g.main_mid, nullptr);
  EXPECT_EQ(g.main_last, nullptr);
  EXPECT_EQ(g.tp_first, nullptr);
  // One node on the processor, else ggml's norm, product and sum.
  const ggml_tensor* tp_norm_input = transcribe::is_processor_layer_norm(g.tp_norm_out)
                                         ? g.tp_norm_out->src[0]
                                         : g.tp_norm_out->src[0]->src[0]->src[0];
  // In the three-node form the sum's first source is the product, the product's is the norm, and
  // the norm's is its input; the single node reaches that input in one step.
  EXPECT_EQ(tp_norm_input, g.after_norm_out);
  EXPECT_LE(relative_error(enc, testkit::funasr_ref_encoder(builder, fixture, x, T)), 1e-4);
  FunAsrNanoAdaptorGraph a;
  const std::vector<float> out = adapt(enc, T, &a);
  EXPECT_EQ(a.block0_out, nullptr);
  // The reference starts from the computed encoder output here, so the bound covers the adaptor
  // alone.
  std::vector<double> enc_d(enc.begin(), enc.end());
  EXPECT_LE(relative_error(out, testkit::funasr_ref_adaptor(builder, fixture, enc_d, T)), 1e-4);
}

// The middle tap sits at half the stack size: 4 / 2 = 2 and 2 / 2 = 1. In the stack of two, block
// 1 is already the middle one, so there is no separate last tap.
TEST_F(NanoGraphs, TapsOfTheDefaultStacks) {
  FunAsrNanoFixture f;
  f.n_blocks = 5;  // main stack of four: first 0, middle 2, last 3
  f.tp_blocks = 2;  // second stack of two: first 0, middle 1
  open(f);
  FunAsrNanoEncoderGraph g;
  encode(features(3), 3, &g);
  EXPECT_STREQ(ggml_get_name(g.main_mid), "enc.encoders.2.out");
  EXPECT_STREQ(ggml_get_name(g.main_last), "enc.encoders.3.out");
  EXPECT_STREQ(ggml_get_name(g.tp_mid), "enc.tp_encoders.1.out");
  EXPECT_EQ(g.tp_last, nullptr);
  EXPECT_STREQ(ggml_get_name(g.features_in), "frontend.fbank.lfr.cmvn.out");
  EXPECT_TRUE(has_op(g.graph, GGML_OP_FLASH_ATTN_EXT));

  // Capturing starts before the refused calls, since their messages are checked below. A refused
  // build returns a record whose graph is null.
  testkit::LogCapture log;
  EXPECT_EQ(build_encoder_graph(s->compute_ctx, m->weights, m->hparams, 0).graph, nullptr);
  EXPECT_EQ(build_adaptor_graph(nullptr, m->weights, m->hparams, 3).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "n_lfr_frames=0)")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=3)")) << log.dump();
}

// Compares prefill logits with the reference, then checks the step graph's outputs and which
// arguments the builders refuse.
TEST_F(NanoGraphs, DecoderUnderThisFamilysRecord) {
  open({});
  const auto& hp = m->hparams;
  const int h = hp.dec_hidden;
  // A prompt with audio rows placed after its prefix, and a text-only one.
  for (const int A : {3, 0}) {
    SCOPED_TRACE(testing::Message() << "A=" << A);
    // Four prefix ids, three placeholders for the audio rows and two suffix ids. The suffix length
    // T - 4 - A is 9 - 4 - 3 = 2 here and 6 - 4 - 0 = 2 for the text-only prompt.
    const std::vector<int32_t> ids = {270, 5, 6, 7, 0, 0, 0, 271, 10};
    std::vector<int32_t> prompt = ids;
    if (A == 0) prompt = {270, 5, 6, 7, 271, 10};
    const int T = static_cast<int>(prompt.size());
    const std::vector<float> audio = testkit::random_values(static_cast<size_t>(A) * h, 9);
    // A new cache for each prompt, so nothing of the first run can reach the second.
    KvCache& kv = cache(32);
    nano_ctx(*s);
    transcribe::ChatPrefillGraph g =
        build_decoder_graph(s->compute_ctx, m->weights, hp, kv, T, A, 4, T - 4 - A, true, true);
    ASSERT_NE(g.graph, nullptr);
    // Without audio there is no such input tensor, which is why the upload below is conditional.
    EXPECT_EQ(g.enc_out != nullptr, A > 0);
    EXPECT_STREQ(ggml_get_name(g.audio_injected), "dec.inputs_embeds.with_audio");
    EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits_raw.prefill");
    if (A > 0) {
      EXPECT_STREQ(ggml_get_name(g.enc_out), "dec.audio_in");
    }
    ASSERT_TRUE(nano_alloc(*s, *m, g.graph));
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * 4);
    if (A > 0) ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * 4);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    const std::vector<ggml_fp16_t> mask = transcribe::chat_causal_mask(T);
    // The mask is half precision, hence 2 bytes a value, against 4 for the ids, positions and
    // audio.
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    ASSERT_TRUE(compute_graph(g.graph));
    const std::vector<double> ref = testkit::funasr_ref_logits(builder, fixture, prompt, audio, 4);
    EXPECT_LE(relative_error(read(g.logits), ref), 1e-4);
  }

  // The step keeps both its arg-max and its logits.
  KvCache& kv = cache(64);
  nano_ctx(*s);
  transcribe::ChatStepGraph step = build_step_graph(s->compute_ctx, m->weights, hp, kv, 64, true);
  ASSERT_NE(step.graph, nullptr);
  ASSERT_NE(step.logits, nullptr);
  // The output flag keeps ggml's allocator from reusing a tensor's memory for later nodes, so both
  // can be read after the compute.
  EXPECT_TRUE(step.logits->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_TRUE(step.argmax->flags & GGML_TENSOR_FLAG_OUTPUT);

  // Refusals: the prefill names T_audio; the batched builders collapse
  // every refusal into one line and name nothing.
  testkit::LogCapture log;
  nano_ctx(*s);
  EXPECT_EQ(build_decoder_graph(s->compute_ctx, m->weights, hp, kv, 5, -1, 2, 2, true, true).graph, nullptr);
  // The three parts must add up to the prompt: 2 + 2 + 2 = 6 is not 5.
  EXPECT_EQ(build_decoder_graph(s->compute_ctx, m->weights, hp, kv, 5, 2, 2, 2, true, true).graph, nullptr);
  KvCache& batched = cache(64, 2);
  EXPECT_EQ(build_prefill_graph_batched(s->compute_ctx, m->weights, hp, batched, 8, 2, 2, false).graph, nullptr);
  EXPECT_EQ(build_step_graph_batched(s->compute_ctx, m->weights, hp, batched, 64, 2, false).graph, nullptr);
  // Three sequences are asked of a cache made for two.
  EXPECT_EQ(build_step_graph_batched(s->compute_ctx, m->weights, hp, batched, 64, 3, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=5, T_audio=-1)")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: prefix_len(2) + T_audio(2) + suffix_len(2) != "
                                            "T_prompt(5)"))
      << log.dump();
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "funasr_nano prefill(batched): invalid arg"), 1u) << log.dump();
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "funasr_nano step(batched): invalid arg"), 2u) << log.dump();
  nano_ctx(*s);
  transcribe::ChatPrefillBatchGraph pb = build_prefill_graph_batched(s->compute_ctx, m->weights, hp, batched, 8, 2, 2,
                                                                     true);
  ASSERT_NE(pb.graph, nullptr);
  // ggml may give an unnamed tensor a generic name while building the graph, so the check looks
  // for the missing word and not for an empty name.
  EXPECT_EQ(std::string(ggml_get_name(pb.input_ids)).find("prefill"), std::string::npos);
}

}  // namespace
