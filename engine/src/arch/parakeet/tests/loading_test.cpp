// Loading Parakeet GGUF files: the three heads, extension answers, and one
// table of refusals, each with its status and its one message.
#include "parakeet_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using namespace parakeet_test;
using testkit::GgufBuilder;
using testkit::ParakeetFixture;

// Every test writes its files into one temporary folder that lives as long as the test. The
// refusal and acceptance tables reuse it row after row.
class ParakeetLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;
};

// Loads one file per head and checks capabilities, contexts, block weights and decoder settings.
// Contexts, block weights and sample rate must come out the same for all three heads; the decoder
// fields and the long-form feature differ between them.
TEST_F(ParakeetLoading, EachHeadLoadsWithItsCapabilities) {
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    ParakeetFixture f = testkit::parakeet_fixture(head);
    // Just the ctc file gets a voice activity head, so one loop shows both answers of the
    // long-form feature.
    f.vad_head = std::string(head) == "ctc";
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::parakeet_gguf(f), dir, m), 0);
    ParakeetModel* p = as_parakeet(m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->caps.native_sample_rate, 16000);
    EXPECT_EQ(p->caps.max_timestamp_kind, 4);
    EXPECT_TRUE(p->has_feature(3));
    EXPECT_EQ(p->has_feature(TRANSCRIBE_FEATURE_LONG_FORM), f.vad_head);
    EXPECT_FALSE(p->has_feature(TRANSCRIBE_FEATURE_DIARIZATION));
    // The same variant is expected for all three heads, so it does not follow head_kind.
    EXPECT_EQ(p->variant, "tdt-0.6b-v2");
    EXPECT_EQ(p->backend_name, "CPU");
    ASSERT_EQ(p->caps.n_languages, 1);
    EXPECT_STREQ(p->caps.languages[0], "en");
    EXPECT_EQ(p->caps.supports_streaming, 0);
    EXPECT_GT(p->load_us, 0);
    // A regular file without context keys runs with local attention.
    EXPECT_EQ(p->hparams.att_context_left, 256);
    EXPECT_EQ(p->hparams.att_context_right, 256);
    ASSERT_EQ(p->weights.blocks.size(), 2u);
    // conv_bn_scale is computed by the loader from the batch norm tensors, as the zero variance
    // row further down shows, so a batch norm file must have it. Bias pointers stay null when the
    // file has no biases, and code that uses the weights must allow for that.
    EXPECT_NE(p->weights.blocks[0].conv_bn_scale, nullptr);
    EXPECT_EQ(p->weights.blocks[0].ff1_linear1_bias, nullptr);
    EXPECT_EQ(p->decoder.head_kind, p->hparams.head_kind);
    if (std::string(head) == "ctc") {
      // The blank is an extra class after the vocabulary: ids 0 to vocab - 1 are tokens and id
      // vocab is the blank, giving vocab + 1 classes.
      EXPECT_EQ(p->decoder.ctc_classes, f.vocab + 1);
      EXPECT_EQ(p->decoder.blank, f.vocab);
      // CTC gives at most one symbol per frame, so a limit on symbols per frame and a list of
      // durations have no meaning here; both stay at their empty values.
      EXPECT_EQ(p->decoder.max_symbols, 0);
      EXPECT_TRUE(p->decoder.durations.empty());
    } else {
      EXPECT_TRUE(p->decoder.predictor.built);
      EXPECT_TRUE(p->decoder.joint.built);
      EXPECT_EQ(p->decoder.blank, f.vocab);
      EXPECT_EQ(p->decoder.max_symbols, 10);
      // The tdt fixture lists five durations, matched by five extra joint outputs; an rnnt joint
      // has none, so its list must stay empty.
      EXPECT_EQ(p->decoder.durations.size(), std::string(head) == "tdt" ? 5u : 0u);
    }
    SessionPtr other = open_session(p);
    EXPECT_NE(other, nullptr);
  }
}

// A variant written in the file must reach the model unchanged. The second half passes
// init_context a model of another class.
TEST_F(ParakeetLoading, VariantKeyAndForeignModel) {
  GgufBuilder b = testkit::parakeet_gguf(testkit::parakeet_fixture("ctc"));
  b.str("stt.variant", "ctc-110m");
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  EXPECT_EQ(m->variant, "ctc-110m");
  // Shares the base class with ParakeetModel and nothing else, so init_context has to tell the
  // wrong type from the object itself. It answers with status 1, not the 4 of a refused file, and
  // the session pointer stays null, so the caller has nothing to free.
  struct Foreign : transcribe_model {};
  Foreign foreign;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::parakeet::init_context(&foreign, nullptr, &s), 1);
  EXPECT_EQ(s, nullptr);
}

// The answer of supports_ext follows the attention style of the loaded file. A chunked_limited
// file takes the stream tag, a chunked_limited_with_rc file the buffered tag, and a regular file
// neither.
TEST_F(ParakeetLoading, ExtensionsFollowTheAttentionStyle) {
  struct Case {
    const char* name;
    std::function<void(ParakeetFixture&)> edit;
    bool pkst, pkbs;
  };
  const Case cases[] = {
      {"regular", [](ParakeetFixture&) {}, false, false},
      {"chunked_limited", [](ParakeetFixture& f) { f.style = "chunked_limited"; f.enc.causal = true; f.att_left = 70; f.att_right = 13; }, true, false},
      {"chunked_limited without contexts", [](ParakeetFixture& f) { f.style = "chunked_limited"; f.enc.causal = true; }, true, false},
      {"buffered", [](ParakeetFixture& f) {
         // This style needs all three menus non-empty; the refusal table leaves out the right one
         // and expects an error.
         f.style = "chunked_limited_with_rc";
         f.chunk_left = {70};
         f.chunk_chunk = {13};
         f.chunk_right = {13};
       }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParakeetFixture f = testkit::parakeet_fixture("rnnt");
    c.edit(f);
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::parakeet_gguf(f), dir, m), 0);
    const uint32_t pkst = TRANSCRIBE_PARAKEET_STREAM_EXT_TAG, pkbs = TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG;
    EXPECT_EQ(transcribe::parakeet::supports_ext(m.get(), 1, pkst), c.pkst);
    EXPECT_EQ(transcribe::parakeet::supports_ext(m.get(), 1, pkbs), c.pkbs);
    // Both tags are accepted under kind 1 alone among the kinds tried. Asked under 0 or 2, a tag
    // must be turned down even where the style would allow it.
    for (int kind : {0, 2}) {
      EXPECT_FALSE(transcribe::parakeet::supports_ext(m.get(), kind, pkst));
      EXPECT_FALSE(transcribe::parakeet::supports_ext(m.get(), kind, pkbs));
    }
    // Tag and capability are separate answers: without contexts the file still takes the stream
    // tag but does not announce streaming. Its left context stays at -1, where a regular file
    // would be switched to 256 frames.
    if (std::string(c.name) == "chunked_limited without contexts") {
      EXPECT_EQ(m->caps.supports_streaming, 0);
      EXPECT_EQ(as_parakeet(m)->hparams.att_context_left, -1);
    }
  }
  // A null model may be asked about and the answer is no.
  EXPECT_FALSE(transcribe::parakeet::supports_ext(nullptr, 1, TRANSCRIBE_PARAKEET_STREAM_EXT_TAG));
}

// One file that must not load. The fixture edit changes the description the file is generated
// from; the file edit changes the finished builder, so a single key or tensor can contradict the
// rest. Both run for every row, in that order. The message is looked for in the error log, and the
// status is what load_file must return.
struct Refusal {
  const char* name;
  std::function<void(ParakeetFixture&)> fixture;
  std::function<void(GgufBuilder&)> file;
  const char* message;
  int status = 4;
};

// Rows that need one kind of edit pass this or no_file for the other. An empty std::function would
// throw when called, and the loops call both without asking.
void no_fixture(ParakeetFixture&) {}
void no_file(GgufBuilder&) {}

// A refused file must give its status, no model and exactly one error line. Rows therefore change
// little from a fixture that loads: a second fault could be reported first and hide the check the
// row is there for. When the order of checks in the loader changes, rows whose values break more
// than one rule may need a new message.
TEST_F(ParakeetLoading, RefusalsGiveTheirStatusAndMessage) {
  const std::string kMax = "2147483647";
  // Several rows sit just past a limit: prompt index 4 with 4 prompts, where 3 is the last valid
  // one; a left context of 10001 against 10000; a segment of 121 seconds, where 120 loads.
  // Convolution contexts must add up to kernel - 1: for kernel 3 that is 2, so (2, 1) with its sum
  // of 3 is refused. The tiny scan block row also shrinks the segment lengths to 0.1 and 0.3
  // seconds, so that a block of 0.4 still exceeds them and fails on its own floor of 0.5.
  const Refusal cases[] = {
      {"missing n_layers", no_fixture, [](GgufBuilder& b) { b.drop_key("stt.parakeet.encoder.n_layers"); },
       "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {"signed d_model", no_fixture, [](GgufBuilder& b) { b.i32("stt.parakeet.encoder.d_model", 16); },
       "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
      {"empty context menu", no_fixture, [](GgufBuilder& b) { b.arr_i32("stt.parakeet.encoder.att_context_size_choices", {}); },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
      {"inconsistent menu", [](ParakeetFixture& f) { f.att_left = 70; f.att_right = 6; f.context_menu = std::vector<int32_t>{70, 13, 70, 6}; }, no_file,
       "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (70, 6); GGUF is inconsistent"},
      {"unsigned menu", no_fixture, [](GgufBuilder& b) { b.arr_u32("stt.parakeet.encoder.att_context_size_choices", {256, 256}); },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
      {"chunk menu type", no_fixture, [](GgufBuilder& b) { b.arr_u32("stt.parakeet.encoder.att_chunk_left_choices", {1}); },
       "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
      {"unknown style", [](ParakeetFixture& f) { f.style = "full"; }, no_file,
       "parakeet: unsupported att_context_style \"full\" (allowed: regular, chunked_limited, chunked_limited_with_rc)"},
      {"buffered without right menu", [](ParakeetFixture& f) { f.style = "chunked_limited_with_rc"; f.chunk_left = {70}; f.chunk_chunk = {13}; }, no_file,
       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 1/1/0 entries"},
      {"conv norm", no_fixture, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.conv_norm_type", "group_norm"); },
       "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
      {"head kind", no_fixture, [](GgufBuilder& b) { b.str("stt.parakeet.head_kind", "las"); },
       "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
      {"tdt durations missing", no_fixture, [](GgufBuilder& b) { b.drop_key("stt.parakeet.tdt.durations"); },
       "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
      {"signed max_symbols", no_fixture, [](GgufBuilder& b) { b.i32("stt.parakeet.tdt.max_symbols", 5); },
       "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
      {"predictor key", no_fixture, [](GgufBuilder& b) { b.drop_key("stt.parakeet.joint.activation"); },
       "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
      {"dither type", no_fixture, [](GgufBuilder& b) { b.u32("stt.frontend.dither", 0); },
       "parakeet: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"prompt locales missing", [](ParakeetFixture& f) { f.num_prompts = 4; }, [](GgufBuilder& b) { b.drop_key("stt.parakeet.prompt.dictionary.locales"); },
       "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
      {"prompt indices type", [](ParakeetFixture& f) { f.num_prompts = 4; }, [](GgufBuilder& b) { b.arr_u32("stt.parakeet.prompt.dictionary.indices", {0, 1}); },
       "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
      {"prompt lengths", [](ParakeetFixture& f) { f.num_prompts = 4; }, [](GgufBuilder& b) { b.arr_i32("stt.parakeet.prompt.dictionary.indices", {0}); },
       "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
      {"prompt activation", [](ParakeetFixture& f) { f.num_prompts = 4; }, [](GgufBuilder& b) { b.str("stt.parakeet.prompt.activation", "gelu"); },
       "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
      {"prompt hidden", [](ParakeetFixture& f) { f.num_prompts = 4; }, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.hidden", 0); },
       "parakeet: prompt.hidden must be > 0 (got 0)"},
      {"prompt index range", [](ParakeetFixture& f) { f.num_prompts = 4; }, [](GgufBuilder& b) { b.arr_i32("stt.parakeet.prompt.dictionary.indices", {0, 4}); },
       "parakeet: prompt dictionary index 4 out of range [0, 4)"},
      {"prompt auto id", [](ParakeetFixture& f) { f.num_prompts = 4; }, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.auto_id", 4); },
       "parakeet: prompt.auto_id 4 out of range [0, 4)"},
      {"length masking", no_fixture, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.length_masking", "full"); },
       "parakeet: unsupported encoder.length_masking \"full\""},
      {"symbol budget", no_fixture, [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "none"); },
       "parakeet: unsupported tdt.symbol_budget \"none\""},
      {"vad kernel even", [](ParakeetFixture& f) { f.vad_head = true; f.vad_kernel = 4; }, no_file,
       "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)"},
      {"max segment beyond scan block", [](ParakeetFixture& f) { f.vad_head = true; f.max_segment_seconds = 121.0f; }, no_file,
       "parakeet: unsupported vad/segmenter config"},
      {"min segment equals max", [](ParakeetFixture& f) { f.vad_head = true; f.min_segment_seconds = 30.0f; }, no_file,
       "parakeet: unsupported vad/segmenter config"},
      {"vad on chunked", [](ParakeetFixture& f) { f.vad_head = true; f.style = "chunked_limited"; f.enc.causal = true; }, no_file,
       "parakeet: tirvane masking / VAD head require regular attention"},
      {"global budget on rnnt", [](ParakeetFixture& f) { f.head = "rnnt"; f.symbol_budget = "global"; }, no_file,
       "parakeet: tdt.symbol_budget=global requires a TDT head"},
      {"speaker kernel type", [](ParakeetFixture& f) { f.speaker_kernels = true; }, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.spk_kernel_type", "conv"); },
       "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
      {"speaker kernel layer", [](ParakeetFixture& f) { f.speaker_kernels = true; }, [](GgufBuilder& b) { b.arr_i32("stt.parakeet.encoder.spk_kernel_layers", {1}); },
       "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
      {"heads do not divide", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.n_heads", 3); },
       "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
      {"zero channels", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.subsampling_channels", 0); },
       "parakeet: encoder hparams must be positive"},
      {"predictor vocab 1", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.predictor.vocab", 1); },
       "parakeet: predictor hparams must be positive"},
      {"joint activation", [](ParakeetFixture& f) { f.joint_activation = "gelu"; }, no_file,
       "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
      {"durations empty", no_fixture, [](GgufBuilder& b) { b.arr_i32("stt.parakeet.tdt.durations", {}); },
       "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
      {"durations count", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.joint.num_extra_outputs", 4); },
       "parakeet: stt.parakeet.tdt.durations length (5) must equal joint.num_extra_outputs (4)"},
      {"negative duration", no_fixture, [](GgufBuilder& b) { b.arr_i32("stt.parakeet.tdt.durations", {0, 1, -2, 3, 4}); },
       "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
      {"rnnt extra outputs", [](ParakeetFixture& f) { f.head = "rnnt"; }, [](GgufBuilder& b) { b.u32("stt.parakeet.joint.num_extra_outputs", 2); },
       "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
      {"zero hop", no_fixture, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "parakeet: frontend dimensions must be positive"},
      {"window beyond fft", no_fixture, [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 600); },
       "parakeet: frontend win_length (600) > n_fft (512)"},
      {"empty band", no_fixture, [](GgufBuilder& b) { b.f32("stt.frontend.f_max", 0.0f); },
       "parakeet: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
      {"negative dither", no_fixture, [](GgufBuilder& b) { b.f32("stt.frontend.dither", -1.0f); },
       "parakeet: frontend dither must be >= 0 (got -1.000000)"},
      {"front end type", no_fixture, [](GgufBuilder& b) { b.str("stt.frontend.type", "raw"); },
       "parakeet: unsupported frontend type \"raw\" (only \"mel\")"},
      {"window name", no_fixture, [](GgufBuilder& b) { b.str("stt.frontend.window", "hamming"); },
       "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"normalisation", no_fixture, [](GgufBuilder& b) { b.str("stt.frontend.normalize", "global"); },
       "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
      {"fft not a power of two", no_fixture, [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 400); },
       "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
      // Checks that keep later arithmetic sound.
      {"layer count beyond the file", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.n_layers", 2147483647u); },
       "parakeet: 2147483647 encoder and 1 predictor layers need more tensors than the file holds"},
      {"even kernel", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.conv_kernel", 4); },
       "parakeet: conv_kernel 4 with conv context (-1, -1) changes the frame count"},
      {"contexts not summing", [](ParakeetFixture& f) { f.conv_left = 2; f.conv_right = 1; }, no_file,
       "parakeet: conv_kernel 3 with conv context (2, 1) changes the frame count"},
      {"huge left context", [](ParakeetFixture& f) { f.att_left = 10001; f.att_right = 0; }, no_file,
       "parakeet: att_context_left 10001 exceeds the limit of 10000 frames"},
      {"huge chunk menu", [](ParakeetFixture& f) { f.style = "chunked_limited_with_rc"; f.chunk_left = {70}; f.chunk_chunk = {20000}; f.chunk_right = {13}; }, no_file,
       "parakeet: att_chunk_chunk_choices 20000 exceeds the limit of 10000 frames"},
      {"infinite threshold", [](ParakeetFixture& f) { f.vad_head = true; }, [](GgufBuilder& b) { b.f32("stt.parakeet.vad.speech_threshold", std::numeric_limits<float>::infinity()); },
       "parakeet: vad.speech_threshold is not finite"},
      {"tiny scan block", [](ParakeetFixture& f) { f.vad_head = true; f.max_segment_seconds = 0.3f; f.min_segment_seconds = 0.1f; f.scan_block_seconds = 0.4f; }, no_file,
       "parakeet: segmenter.scan_block_seconds 0.4 is below 0.5"},
      {"diarizer flag type", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.diarizer.embedded", 1); },
       "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
      {"diarizer prefix type", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.diarizer.tensor_prefix", 1); },
       "parakeet: optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type"},
      // Tensors.
      {"rank too high", no_fixture, [](GgufBuilder& b) { b.add_dim("enc.blocks.0.attn.linear_q.weight", 2); },
       "parakeet: tensor \"enc.blocks.0.attn.linear_q.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
      {"missing statistic", no_fixture, [](GgufBuilder& b) { b.drop_tensor("enc.blocks.1.conv.bn.running_var"); },
       "parakeet: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
      {"kernel type", no_fixture, [](GgufBuilder& b) { b.set_type("enc.blocks.0.conv.depthwise.weight", GGML_TYPE_BF16); },
       "parakeet: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch"},
      {"ctc one class", [](ParakeetFixture& f) { f.head = "ctc"; }, [](GgufBuilder& b) { b.set_extent("head.ctc.weight", 2, 1); },
       "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
      {"ctc weight missing", [](ParakeetFixture& f) { f.head = "ctc"; }, [](GgufBuilder& b) { b.drop_tensor("head.ctc.weight"); },
       "parakeet: missing tensor \"head.ctc.weight\""},
      {"causal width read as regular", [](ParakeetFixture& f) { f.enc.causal = true; }, no_file,
       "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got 12"},
      {"joint out shape", no_fixture, [](GgufBuilder& b) { b.set_extent("joint.out.weight", 1, 20); },
       "parakeet: tensor \"joint.out.weight\" shape mismatch"},
  };
  // Every row starts from a fresh fixture, so no edit carries over to the next. The expectations
  // do not stop the loop: one failing row leaves the others to report.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ParakeetFixture f = testkit::parakeet_fixture();
    c.fixture(f);
    GgufBuilder b = testkit::parakeet_gguf(f);
    c.file(b);
    // Capturing starts after the builder is finished, so the counts cover the load alone.
    testkit::LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_file(b, dir, m), c.status);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, c.message), 1u) << log.dump();
    // The empty string matches any line. Together with the count above, it says that the expected
    // message is the one error logged, so a loader that reports a fault twice or carries on to a
    // second one fails here. Messages may be given in part, as in the rows that stop after the
    // words vad/segmenter config.
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, ""), 1u) << log.dump();
  }
}

// Files near the edge of what the loader takes. They must load, and the row's check then looks at
// the fields the edit was meant to influence.
TEST_F(ParakeetLoading, AcceptedEdgeCases) {
  // The two edits work as in the refusal table; check gets the loaded model. An assertion that
  // fails inside check leaves just that lambda, and the loop goes on.
  struct Case {
    const char* name;
    std::function<void(ParakeetFixture&)> fixture;
    std::function<void(GgufBuilder&)> file;
    std::function<void(const ParakeetModel&)> check;
  };
  const Case cases[] = {
      {"menu of pairs", [](ParakeetFixture& f) { f.att_left = 70; f.att_right = 13; f.context_menu = std::vector<int32_t>{70, 13, 70, 6}; }, no_file,
       [](const ParakeetModel& m) {
         // The flat list 70, 13, 70, 6 is read as the pairs (70, 13) and (70, 6). The first must
         // equal the left and right contexts, which is why the fixture sets 70 and 13; the refusal
         // table has the mismatch.
         ASSERT_EQ(m.hparams.att_context_size_choices.size(), 2u);
         EXPECT_EQ(m.hparams.att_context_size_choices[1], (std::pair<int32_t, int32_t>{70, 6}));
       }},
      {"transformers masking keeps unlimited contexts", [](ParakeetFixture& f) { f.length_masking = "transformers"; }, no_file,
       [](const ParakeetModel& m) {
         // A regular file without contexts otherwise ends up at 256 on both sides. With
         // transformers masking the -1 survives, so the left context stays unlimited, and length
         // masking is switched on with it.
         EXPECT_EQ(m.hparams.att_context_left, -1);
         EXPECT_TRUE(m.hparams.use_length_masking);
         EXPECT_TRUE(m.hparams.transformers_masking);
       }},
      {"rnnt ignores durations and max_symbols", [](ParakeetFixture& f) { f.head = "rnnt"; }, [](GgufBuilder& b) {
         // Both keys would matter to a tdt head: a list of one duration and a limit of 3 symbols.
         // For rnnt neither takes effect, so the list stays empty and the limit stays 10.
         b.arr_i32("stt.parakeet.tdt.durations", {1});
         b.u32("stt.parakeet.tdt.max_symbols", 3);
       },
       [](const ParakeetModel& m) {
         EXPECT_TRUE(m.hparams.tdt_durations.empty());
         EXPECT_EQ(m.hparams.max_symbols, 10);
       }},
      {"ctc with stray transducer tensors", [](ParakeetFixture& f) { f.head = "ctc"; }, [](GgufBuilder& b) {
         // A ctc head has no predictor or joint, so these two tensors must be passed over: the
         // file loads and pred_embed stays null even though a tensor of that name is present.
         b.tensor("pred.embed.weight", GGML_TYPE_F32, {4, 4});
         b.tensor("joint.out.weight", GGML_TYPE_F32, {4, 3});
       },
       [](const ParakeetModel& m) { EXPECT_EQ(m.weights.pred_embed, nullptr); }},
      {"layer norm binds no statistics", [](ParakeetFixture& f) { f.enc.batch_norm = false; }, no_file,
       [](const ParakeetModel& m) {
         // Layer norm keeps no running statistics, so there is nothing to fold: the weight is
         // still bound, while the scale and bn_ctx stay null.
         EXPECT_EQ(m.weights.blocks[0].conv_bn_running_mean, nullptr);
         EXPECT_EQ(m.weights.blocks[0].conv_bn_scale, nullptr);
         EXPECT_NE(m.weights.blocks[0].conv_bn_weight, nullptr);
         EXPECT_EQ(m.bn_ctx, nullptr);
       }},
      {"tensor with trailing unit dimensions", no_fixture, [](GgufBuilder& b) { b.add_dim("enc.blocks.0.attn.linear_q.weight", 1); },
       [](const ParakeetModel& m) { EXPECT_NE(m.weights.blocks[0].attn_linear_q_weight, nullptr); }},
      {"biases bound", [](ParakeetFixture& f) { f.enc.biases = true; }, no_file,
       [](const ParakeetModel& m) { EXPECT_NE(m.weights.blocks[1].ff2_linear2_bias, nullptr); }},
      {"spk kernel list empty", no_fixture, [](GgufBuilder& b) { b.arr_i32("stt.parakeet.encoder.spk_kernel_layers", {}); },
       [](const ParakeetModel& m) { EXPECT_FALSE(m.hparams.has_spk_kernel); }},
      {"spk kernel twice on layer 0", [](ParakeetFixture& f) { f.speaker_kernels = true; }, [](GgufBuilder& b) { b.arr_i32("stt.parakeet.encoder.spk_kernel_layers", {0, 0}); },
       [](const ParakeetModel& m) { EXPECT_EQ(m.weights.spk_kernels.size(), 2u); }},
      {"window equal to fft", no_fixture, [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 512); },
       [](const ParakeetModel& m) { EXPECT_EQ(m.hparams.win_length, 512); }},
      {"max segment equal to scan block", [](ParakeetFixture& f) { f.vad_head = true; f.max_segment_seconds = 120.0f; }, no_file,
       [](const ParakeetModel& m) { EXPECT_TRUE(m.hparams.has_vad_head); }},
      {"prompt auto id absent", [](ParakeetFixture& f) { f.num_prompts = 4; }, no_file,
       [](const ParakeetModel& m) {
         EXPECT_TRUE(m.hparams.has_prompt);
         // -1 marks the absence of an automatic prompt; 0 could not, being a valid prompt index.
         EXPECT_EQ(m.hparams.prompt_auto_id, -1);
       }},
      {"no prompts", no_fixture, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.num_prompts", 0); b.u32("stt.parakeet.prompt.hidden", 0); },
       [](const ParakeetModel& m) { EXPECT_FALSE(m.hparams.has_prompt); }},
      {"diarizer flag false loads the recognizer alone", no_fixture, [](GgufBuilder& b) { b.boolean("stt.parakeet.diarizer.embedded", false); },
       [](const ParakeetModel& m) {
         // A flag that is present but false must leave the diarizer, its front end and the feature
         // unset. The refusal table covers the same key with an integer type.
         EXPECT_FALSE(m.diarizer_embedded);
         EXPECT_EQ(m.diarizer, nullptr);
         EXPECT_FALSE(m.diarizer_frontend.has_value());
         EXPECT_FALSE(m.has_feature(TRANSCRIBE_FEATURE_DIARIZATION));
       }},
      {"zero variance folds", no_fixture, [](GgufBuilder& b) {
         // Folding turns weight and variance into scale = weight / sqrt(variance + 1e-5). Weights
         // of 1 leave the variance as the one influence: variance 0 gives about 316.23, kept
         // finite by the 1e-5, and variance 1 gives about 0.999995.
         std::vector<float> var(16, 1.0f);
         var[0] = 0.0f;
         b.tensor_values("enc.blocks.0.conv.bn.running_var", GGML_TYPE_F32, {16}, var);
         std::vector<float> ones(16, 1.0f), zeros(16, 0.0f);
         b.tensor_values("enc.blocks.0.conv.bn.weight", GGML_TYPE_F32, {16}, ones);
         b.tensor_values("enc.blocks.0.conv.bn.running_mean", GGML_TYPE_F32, {16}, zeros);
       },
       [](const ParakeetModel& m) {
         std::vector<float> scale(16);
         ggml_backend_tensor_get(m.weights.blocks[0].conv_bn_scale, scale.data(), 0, 64);
         EXPECT_FLOAT_EQ(scale[0], 1.0f / std::sqrt(1e-5f));
         EXPECT_FLOAT_EQ(scale[1], 1.0f / std::sqrt(1.0f + 1e-5f));
       }},
      {"q8_0 matrices", [](ParakeetFixture& f) { f = testkit::parakeet_fixture("tdt", GGML_TYPE_Q8_0); }, no_file,
       [](const ParakeetModel& m) { EXPECT_EQ(m.weights.blocks[0].ff1_linear1_weight->type, GGML_TYPE_Q8_0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParakeetFixture f = testkit::parakeet_fixture();
    c.fixture(f);
    GgufBuilder b = testkit::parakeet_gguf(f);
    c.file(b);
    ModelPtr m;
    // Stops the whole table, unlike the expectations in the refusal loop, because the next line
    // dereferences the model.
    ASSERT_EQ(load_file(b, dir, m), 0);
    c.check(*as_parakeet(m));
  }
}

// Checks the messages of loads that succeed. Each block has its own capture and model, so counts
// start from zero and lines from one load are not counted in another.
TEST_F(ParakeetLoading, InfoAndWarningLines) {
  {
    testkit::LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::parakeet_gguf(testkit::parakeet_fixture()), dir, m), 0);
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [256, 256]"), 1u);
    // The default fixture must not warn about its sample rate; the next block changes the rate and
    // expects the warning, with the load still succeeding.
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "sample_rate"), 0u);
  }
  {
    ParakeetFixture f = testkit::parakeet_fixture();
    f.sample_rate = 8000;
    testkit::LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::parakeet_gguf(f), dir, m), 0);
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "parakeet: stt.frontend.sample_rate is 8000"), 1u);
  }
  {
    ParakeetFixture f = testkit::parakeet_fixture();
    // Two blocks with two pointwise convolutions each make the 4 promoted weights, which end up as
    // F32. The type is checked on the second block, so promoting the first alone would not pass.
    f.enc.kernel_type = GGML_TYPE_F16;
    testkit::LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::parakeet_gguf(f), dir, m), 0);
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_INFO, "parakeet: promoted 4 conv pointwise weights from F16"), 1u) << log.dump();
    EXPECT_EQ(as_parakeet(m)->weights.blocks[1].conv_pointwise2_weight->type, GGML_TYPE_F32);
  }
}

}  // namespace
