// Loading GigaAM files: both heads with their defaults and host copies,
// one table of faulty files per head (each refused with status 4, its
// message and nothing left behind), and the release hook.
#include "gigaam_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace gigaam_test;
using testkit::GgufBuilder;
using testkit::GigaamFixture;
using testkit::GigaamHead;

// Loads fixture files through the family's load hook and checks both outcomes: a filled model for
// a good file, or a null model, an error status and a logged message for a faulty one. The faults
// are tables of BadFile rows; common_cases holds those that apply to either head, each head's test
// appends its own, and expect_refused runs them one at a time. Other tests compare the host copies
// with the values stored in the file, check that a session refuses a foreign model, and check that
// release_compute frees only large buffers and leaves the session usable.
TEST(GigaamLoading, BothHeadsLoadWithTheirKeysOnly) {
  for (GigaamHead head : {GigaamHead::kCtc, GigaamHead::kRnnt}) {
    SCOPED_TRACE(head == GigaamHead::kCtc ? "ctc" : "rnnt");
    testkit::TempFolder dir;
    GigaamFixture f;
    f.head = head;
    // With no variant in the file, the loader's default name is expected below, the same one for
    // both heads.
    f.variant = false;
    ModelPtr model;
    ASSERT_EQ(load_file(testkit::gigaam_gguf(f), dir, model), 0);
    const GigaamModel* m = as_gigaam(model);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->variant, "gigaam-v3-e2e-rnnt");  // also for a CTC file
    EXPECT_EQ(m->backend_name, "CPU");
    EXPECT_EQ(m->caps.native_sample_rate, 16000);
    EXPECT_EQ(m->caps.max_timestamp_kind, 4);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
    EXPECT_TRUE(m->has_feature(TRANSCRIBE_FEATURE_LONG_FORM));
    EXPECT_TRUE(m->has_feature(3));
    EXPECT_FALSE(m->hparams.center);
    EXPECT_EQ(m->weights.blocks.size(), 2u);
    // A real transform of 400 points has 400 / 2 + 1 = 201 bins; the filter bank holds one row of
    // that length for each of the 8 bands.
    EXPECT_EQ(m->mel.n_bins, 201);
    EXPECT_EQ(m->mel.window.size(), 320u);
    EXPECT_EQ(m->mel.filterbank.size(), 201u * 8u);
    // Only the head named in the file is filled. The other head's host copies stay empty and its
    // tensor pointers null, so code must look at the head kind before using either.
    if (head == GigaamHead::kCtc) {
      EXPECT_EQ(m->head.ctc_w.size(), 16u * 12u);
      EXPECT_TRUE(m->head.joint_out_w.empty());
      EXPECT_EQ(m->weights.pred_embed, nullptr);
    } else {
      EXPECT_EQ(m->head.lstm_wx.size(), 1u);
      EXPECT_TRUE(m->head.ctc_w.empty());
      EXPECT_EQ(m->weights.ctc_w, nullptr);
    }
    EXPECT_GT(m->load_us, 0);
  }
}

TEST(GigaamLoading, HostCopiesHoldTheFileValues) {
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    testkit::TempFolder dir;
    GigaamFixture f;
    f.head = GigaamHead::kRnnt;
    // Q8_0 stores rows in blocks of 32 values, so the encoder, predictor and joint widths are all
    // raised to 32, and d_ff to a multiple of it.
    f.d_model = f.pred_hidden = f.joint_hidden = 32;
    f.d_ff = 64;
    f.pred_layers = 2;
    f.matrix = type;
    // The point-wise kernels are never quantised to Q8_0 here; they go to F16 while the other
    // matrices are quantised.
    f.pointwise = type == GGML_TYPE_Q8_0 ? GGML_TYPE_F16 : type;
    const GgufBuilder b = testkit::gigaam_gguf(f);
    ModelPtr model;
    ASSERT_EQ(load_file(b, dir, model), 0);
    const GigaamModel* m = as_gigaam(model);
    // The graph's tensor keeps the type of the file, while the host copies below are plain floats.
    EXPECT_EQ(m->weights.blocks[0].attn_q_w->type, type);
    // The comparison is exact, so the expected values are those the file holds after rounding to
    // its type, not the ones before it.
    EXPECT_EQ(m->head.pred_embed, b.stored_values("pred.embed.weight"));
    // Reading layer 1 shows that stacked predictor layers are not mixed up.
    EXPECT_EQ(m->head.lstm_wh[1], b.stored_values("pred.lstm.1.Wh"));
    EXPECT_EQ(m->head.lstm_bias[1], b.stored_values("pred.lstm.1.bias"));
    EXPECT_EQ(m->head.joint_enc_w, b.stored_values("joint.enc.weight"));
    EXPECT_EQ(m->head.joint_out_w, b.stored_values("joint.out.weight"));
    EXPECT_EQ(m->head.joint_out_b, b.stored_values("joint.out.bias"));
  }
  // The fixture's default head is CTC, which covers the remaining head weights and the filter
  // bank.
  testkit::TempFolder dir;
  GigaamFixture f;
  f.pointwise = GGML_TYPE_F16;
  const GgufBuilder b = testkit::gigaam_gguf(f);
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model), 0);
  EXPECT_EQ(as_gigaam(model)->head.ctc_w, b.stored_values("head.ctc.weight"));
  EXPECT_EQ(as_gigaam(model)->mel.filterbank, b.stored_values("frontend.mel_filterbank"));
}

// One faulty file: a label for the test trace, the change made to a good file before it is
// written, and the text the error log must contain. Some messages are just a fragment, such as a
// tensor name, so the search must accept a part of a line.
struct BadFile {
  const char* what;
  std::function<void(GgufBuilder&)> mutate;
  std::string message;
};

void expect_refused(const GigaamFixture& f, const std::vector<BadFile>& cases) {
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempFolder dir;
    // A new capture for each case keeps a message from an earlier case from counting for this one.
    testkit::LogCapture log;
    // The good file is built anew each time, so the changes do not add up and each refusal has a
    // single cause.
    GgufBuilder b = testkit::gigaam_gguf(f);
    c.mutate(b);
    ModelPtr model;
    EXPECT_EQ(load_file(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused load must not hand over a half-built model.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

const std::string E = "stt.gigaam.encoder.", F = "stt.frontend.";

// Drops a tensor and adds an unused one, so the tensor count still passes.
void drop(GgufBuilder& b, const std::string& name) {
  b.drop_tensor(name);
  // Without the filler the load would stop at the tensor count, and the message would not name the
  // dropped tensor.
  b.tensor("unused.filler", GGML_TYPE_F32, {1});
}

// Cases that hold for both heads, so none may depend on a tensor or key that only one head has.
// The expected messages contain the fixture's own numbers (d_model 16, 2 heads, 8 bands, n_fft
// 400); changing those defaults means changing the texts too.
std::vector<BadFile> common_cases() {
  // Several cases sit just past a limit: a window of 401 against n_fft 400, or 0x80000000, one
  // above the largest signed 32-bit value. Zero heads must be caught before the remainder is
  // taken, as it would divide by zero. The odd head size, 6 / 2 = 3, changes the head's width
  // together with the encoder's, or a CTC file could be refused for the mismatch instead. The huge
  // block count must fail on the number of tensors, before anything is sized by it.
  return {
      {"upper case head", [](GgufBuilder& b) { b.str("stt.gigaam.head_kind", "CTC"); },
       "gigaam: unsupported stt.gigaam.head_kind=CTC"},
      {"hyphenated head", [](GgufBuilder& b) { b.str("stt.gigaam.head_kind", "rnn-t"); },
       "gigaam: unsupported stt.gigaam.head_kind=rnn-t"},
      {"heads 3", [](GgufBuilder& b) { b.u32(E + "n_heads", 3); },
       "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
      {"heads 0", [](GgufBuilder& b) { b.u32(E + "n_heads", 0); },
       "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
      {"attention", [](GgufBuilder& b) { b.str(E + "self_attention_model", "rel_pos"); },
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"conv norm", [](GgufBuilder& b) { b.str(E + "conv_norm_type", "batch_norm"); },
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"missing key", [](GgufBuilder& b) { b.drop_key(F + "mel_norm"); },
       "gigaam: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
      {"mistyped key", [](GgufBuilder& b) { b.retype_key(F + "dither", GGUF_TYPE_UINT32); },
       "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"center as integer", [](GgufBuilder& b) { b.u32(F + "center", 1); },
       "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
      {"feat_in", [](GgufBuilder& b) { b.u32(E + "feat_in", 9); },
       "gigaam: encoder feat_in (9) != frontend num_mels (8)"},
      {"even subsampling kernel", [](GgufBuilder& b) { b.u32(E + "subs_kernel_size", 4); },
       "gigaam: subs_kernel_size 4 must be odd"},
      {"window > n_fft", [](GgufBuilder& b) { b.u32(F + "win_length", 401); },
       "gigaam: frontend geometry invalid (n_fft 400, win_length 401, hop_length 160, num_mels 8)"},
      {"hop 0", [](GgufBuilder& b) { b.u32(F + "hop_length", 0); },
       "gigaam: frontend geometry invalid (n_fft 400, win_length 320, hop_length 0, num_mels 8)"},
      {"window 0", [](GgufBuilder& b) { b.u32(F + "win_length", 0); }, "gigaam: frontend geometry invalid"},
      {"d_ff 0", [](GgufBuilder& b) { b.u32(E + "d_ff", 0); }, "gigaam: model widths must be positive"},
      {"even conv kernel", [](GgufBuilder& b) { b.u32(E + "conv_kernel", 4); }, "gigaam: conv_kernel 4 must be odd"},
      {"conv kernel 0", [](GgufBuilder& b) { b.u32(E + "conv_kernel", 0); }, "gigaam: model widths must be positive"},
      {"odd head size", [](GgufBuilder& b) { b.u32(E + "d_model", 6); b.u32("stt.gigaam.head.feat_in", 6); },
       "gigaam: head size 3 (d_model 6 / n_heads 2) must be even"},
      {"huge block count", [](GgufBuilder& b) { b.u32(E + "n_layers", 1u << 30); },
       "need more tensors than the file holds"},
      {"dimension above i32", [](GgufBuilder& b) { b.u32(E + "d_ff", 0x80000000u); },
       "exceeds 2147483647"},
      {"missing block tensor", [](GgufBuilder& b) { drop(b, "enc.blocks.1.attn.linear_v.bias"); },
       "enc.blocks.1.attn.linear_v.bias"},
      {"point-wise kernel BF16", [](GgufBuilder& b) { b.set_type("enc.blocks.0.conv.pointwise1.weight", GGML_TYPE_BF16); },
       "enc.blocks.0.conv.pointwise1.weight"},
      {"misshapen depth-wise", [](GgufBuilder& b) { b.set_extent("enc.blocks.0.conv.depthwise.weight", 0, 5); },
       "enc.blocks.0.conv.depthwise.weight"},
      {"window tensor", [](GgufBuilder& b) { b.set_extent("frontend.window", 0, 400); }, "frontend.window"},
      {"filter bank", [](GgufBuilder& b) { drop(b, "frontend.mel_filterbank"); }, "frontend.mel_filterbank"},
      {"pre-encode", [](GgufBuilder& b) { b.add_dim("enc.pre_encode.conv.2.bias", 2); }, "enc.pre_encode.conv.2.bias"},
  };
}

// The head's width must equal the encoder's, here 32 against 16, and its tensors must fit the
// class count: a bias of 11 is one short of 12.
TEST(GigaamLoading, FaultyCtcFilesAreRefused) {
  std::vector<BadFile> cases = common_cases();
  const std::vector<BadFile> ctc = {
      {"head width", [](GgufBuilder& b) { b.u32("stt.gigaam.head.feat_in", 32); },
       "gigaam: ctc head.feat_in (32) != encoder.d_model (16)"},
      {"no classes", [](GgufBuilder& b) { b.drop_key("stt.gigaam.head.num_classes"); },
       "gigaam: required KV \"stt.gigaam.head.num_classes\" missing or wrong type"},
      {"classes 0", [](GgufBuilder& b) { b.u32("stt.gigaam.head.num_classes", 0); },
       "gigaam: model widths must be positive"},
      {"head bias", [](GgufBuilder& b) { b.set_extent("head.ctc.bias", 0, 11); }, "head.ctc.bias"},
      {"no head weight", [](GgufBuilder& b) { drop(b, "head.ctc.weight"); }, "head.ctc.weight"},
  };
  cases.insert(cases.end(), ctc.begin(), ctc.end());
  expect_refused(GigaamFixture{}, cases);
}

// The predictor's vocabulary and the joint's class count must agree, so 13 against 12 is refused.
// The layer count is checked at both ends: at least one layer, and no more than the stored tensors
// can fill, even for a count near 2^30.
TEST(GigaamLoading, FaultyRnntFilesAreRefused) {
  GigaamFixture f;
  f.head = GigaamHead::kRnnt;
  std::vector<BadFile> cases = common_cases();
  const std::vector<BadFile> rnnt = {
      {"vocab", [](GgufBuilder& b) { b.u32("stt.gigaam.predictor.vocab", 13); },
       "gigaam: pred_vocab (13) != joint_n_classes (12)"},
      {"no activation", [](GgufBuilder& b) { b.drop_key("stt.gigaam.joint.activation"); },
       "gigaam: required KV \"stt.gigaam.joint.activation\" missing or wrong type"},
      {"no predictor layers", [](GgufBuilder& b) { b.u32("stt.gigaam.predictor.n_layers", 0); },
       "gigaam: predictor n_layers must be at least 1"},
      {"huge predictor", [](GgufBuilder& b) { b.u32("stt.gigaam.predictor.n_layers", 0xFFFFFFF0u >> 2); },
       "need more tensors than the file holds"},
      {"joint width 0", [](GgufBuilder& b) { b.u32("stt.gigaam.joint.hidden", 0); },
       "gigaam: model widths must be positive"},
      {"second layer counted, not stored", [](GgufBuilder& b) { b.u32("stt.gigaam.predictor.n_layers", 2); },
       "need more tensors than the file holds"},
      {"second layer absent", [](GgufBuilder& b) {
         // The file says two layers but holds one. Three unused tensors make up for the missing
         // Wx, Wh and bias, so the count passes and the refusal comes from looking up
         // pred.lstm.1.Wx. The case before this one has no fillers and stops at the count.
         b.u32("stt.gigaam.predictor.n_layers", 2);
         for (const char* n : {"unused.a", "unused.b", "unused.c"}) b.tensor(n, GGML_TYPE_F32, {1});
       },
       "pred.lstm.1.Wx"},
      {"lstm rows", [](GgufBuilder& b) { b.set_extent("pred.lstm.0.Wh", 1, 31); }, "pred.lstm.0.Wh"},
      {"joint out", [](GgufBuilder& b) { b.set_type("joint.out.bias", GGML_TYPE_F16); }, "joint.out.bias"},
      {"embedding", [](GgufBuilder& b) { drop(b, "pred.embed.weight"); }, "pred.embed.weight"},
  };
  cases.insert(cases.end(), rnnt.begin(), rnnt.end());
  expect_refused(f, cases);
}

TEST(GigaamLoading, QuantisedAttentionLoadsAndSessionNeedsItsFamily) {
  testkit::TempFolder dir;
  GigaamFixture f;
  f.d_model = 32;
  f.d_ff = 64;
  f.matrix = GGML_TYPE_Q8_0;
  f.pointwise = GGML_TYPE_F16;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::gigaam_gguf(f), dir, model), 0);
  EXPECT_EQ(as_gigaam(model)->weights.blocks[1].attn_q_w->type, GGML_TYPE_Q8_0);
  // A plain base model is not a GigaamModel, so init_context must refuse it and leave the session
  // pointer null.
  transcribe_model other;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::gigaam::init_context(&other, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

TEST(GigaamLoading, ReleaseTrimsOnlyLargeBuffersAndRunsGoOn) {
  Scripted m(testkit::gigaam_scripted_gguf(GigaamHead::kCtc));
  ASSERT_TRUE(m.ok());
  GigaamSession* s = m.gigaam();
  const std::vector<float> pcm = tone(8000);
  // The limit itself is still kept; one float more is released.
  for (size_t cap : {transcribe::gigaam::kTrimFloats, transcribe::gigaam::kTrimFloats + 1}) {
    SCOPED_TRACE(cap);
    ASSERT_EQ(m.run(pcm), 0);
    s->mel_buf.reserve(cap);
    // reserve never shrinks a vector, so starting from a fresh one makes the capacity depend on
    // this reserve alone and not on what the run left behind.
    s->window_buf = std::vector<float>();
    s->window_buf.reserve(cap);
    s->enc_buf.reserve(cap);
    // reserve promises at least the size asked for, so the real capacities are read back for the
    // comparison.
    const size_t mel_cap = s->mel_buf.capacity(), win_cap = s->window_buf.capacity();
    s->release_compute();
    // Cleared in both cases, whether or not the buffers are large enough to be freed.
    EXPECT_EQ(s->last_output, nullptr);
    if (cap == transcribe::gigaam::kTrimFloats) {
      EXPECT_EQ(s->mel_buf.capacity(), mel_cap);
      EXPECT_EQ(s->window_buf.capacity(), win_cap);
    } else {
      // Capacity and not size is checked, because clearing a vector would empty it and still hold
      // the memory.
      EXPECT_EQ(s->mel_buf.capacity(), 0u);
      EXPECT_EQ(s->window_buf.capacity(), 0u);
      EXPECT_EQ(s->enc_buf.capacity(), 0u);
    }
    // The session must build up again whatever was released, and the text must come out the same
    // after either case.
    ASSERT_EQ(m.run(pcm), 0);
    EXPECT_STREQ(transcribe_result_text(m.session), "привет мир");
  }
}

}  // namespace
