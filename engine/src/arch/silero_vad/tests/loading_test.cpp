// Loading voice-activity models: GGUF files with every refusal, legacy .bin
// files with every structural fault, the derived weights, and what the C
// interface says of such a model.
#include "silero_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace silero_test;
using testkit::GgufBuilder;

// Runs the voice-activity loader against fixture files that the test kit builds from a small
// geometry, a standard one and seeded random weights. A test builds a GGUF file or legacy bytes,
// writes them into the fixture's own temporary folder, loads them through the engine's entry and
// then reads the resulting model or the captured log. Acceptance tests compare derived sizes and
// tensors with values worked out by hand or recomputed here. Refusal tests start from a valid
// file, break one thing, and look for status 4, an empty model pointer and the expected message.
class SileroLoading : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The test that expects the backend name "CPU"
  // relies on this CPU-only set-up.
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;
};

// Copies a tensor out through its backend, so it works wherever the data lives. The byte count is
// elements times sizeof(float), so the tensor has to be F32; the derived weights and the widened
// legacy weights read here are.
std::vector<float> read_tensor(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return out;
}

TEST_F(SileroLoading, TinyGgufLoadsWithItsDerivedFields) {
  const auto g = testkit::tiny_silero_geometry();
  ModelPtr m;
  ASSERT_EQ(load_gguf(testkit::silero_gguf(g, testkit::silero_random_weights(g, 1)), dir, m), 0);
  const Model* s = as_silero(m);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->roles, TRANSCRIBE_ROLE_VAD);
  EXPECT_TRUE(transcribe_model_supports(m.get(), 3));
  EXPECT_STREQ(transcribe_model_arch(m.get()), "silero_vad");
  EXPECT_STREQ(transcribe_model_variant(m.get()), "silero-vad-v6.2");
  EXPECT_STREQ(transcribe_model_backend_name(m.get()), "CPU");
  EXPECT_GT(s->load_us, 0);
  const auto& hp = s->hparams;
  // With n_fft 16 the spectrum has 16 / 2 + 1 = 9 bins, and rounding up to a multiple of 8 gives
  // the padded 16.
  EXPECT_EQ(hp.n_freq, 9);
  EXPECT_EQ(hp.n_freq_padded, 16);
  // The window is context plus frame, 40 samples here; the reflected tail of 8 makes the padded
  // window 48.
  EXPECT_EQ(hp.window, 40);
  EXPECT_EQ(hp.padded_window, 48);
  // The first length is the number of STFT steps. The others follow from a kernel of 3 with
  // padding 1, that is (n - 1) / stride + 1: strides 1, 2, 2, 2 turn 5 into 5, 3, 2 and finally 1.
  EXPECT_EQ(std::vector<int32_t>(hp.stage_lengths, hp.stage_lengths + 5), (std::vector<int32_t>{5, 5, 3, 2, 1}));

  // A recognition session is refused: the model serves voice activity only.
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(m.get(), nullptr, &session), 20);
  EXPECT_EQ(session, nullptr);

  // A variant stored in the file must reach the model unchanged. This load writes over the first
  // file, since load_gguf uses one fixed name in the folder.
  GgufBuilder b = testkit::silero_gguf(g, testkit::silero_random_weights(g, 1));
  b.str("stt.variant", "silero-vad-custom");
  ASSERT_EQ(load_gguf(b, dir, m), 0);
  EXPECT_STREQ(transcribe_model_variant(m.get()), "silero-vad-custom");
}

TEST_F(SileroLoading, StandardGeometryDerivedFields) {
  const auto g = testkit::standard_silero_geometry();
  ModelPtr m;
  ASSERT_EQ(load_gguf(testkit::silero_gguf(g, testkit::silero_random_weights(g, 2)), dir, m), 0);
  const auto& hp = as_silero(m)->hparams;
  // The same rules at full size: 256 / 2 + 1 = 129 bins, rounded up to 136; 576 samples of context
  // and frame plus 64 reflected give 640.
  EXPECT_EQ(hp.n_freq, 129);
  EXPECT_EQ(hp.n_freq_padded, 136);
  EXPECT_EQ(hp.window, 576);
  EXPECT_EQ(hp.padded_window, 640);
  // Four STFT steps shrink as 4, 4, 2, 1, 1. A stage that already has one step keeps one whatever
  // its stride is, because (1 - 1) / stride + 1 is 1.
  EXPECT_EQ(std::vector<int32_t>(hp.stage_lengths, hp.stage_lengths + 5), (std::vector<int32_t>{4, 4, 2, 1, 1}));
  // The role's table reports the frame alone, so the 64 samples of context in the 576 window are
  // not counted.
  EXPECT_EQ(transcribe::silero_vad::kVadOps.frame_samples(m.get()), 512);
}

// Pairs one change to a valid file with the message it must cause. A case must break its own rule
// and still pass the checks that come before it, otherwise another message would be logged and the
// case would fail.
TEST_F(SileroLoading, GgufRefusals) {
  const auto g = testkit::tiny_silero_geometry();
  const auto w = testkit::silero_random_weights(g, 3);
  struct Case {
    const char* what;
    // Edits the builder in place. Setting a key again replaces its value or its type, which is how
    // the signed and the uint32 cases get a wrong type under a right name.
    std::function<void(GgufBuilder&)> mutate;
    const char* message;
  };
  const Case cases[] = {
      {"sample rate 8000", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); },
       "silero_vad: invalid hparams: stt.frontend.sample_rate must be 16000"},
      {"signed key", [](GgufBuilder& b) { b.i32("stt.frontend.n_fft", 16); },
       "silero_vad: required KV \"stt.frontend.n_fft\" missing or wrong type"},
      {"missing key", [](GgufBuilder& b) { b.drop_key("stt.silero_vad.lstm_hidden"); },
       "silero_vad: required KV \"stt.silero_vad.lstm_hidden\" missing or wrong type"},
      {"4 channels", [](GgufBuilder& b) { b.arr_i32("stt.silero_vad.encoder_channels", {9, 8, 8, 8}); },
       "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
      {"6 channels", [](GgufBuilder& b) { b.arr_i32("stt.silero_vad.encoder_channels", {9, 8, 8, 8, 8, 8}); },
       "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
      {"uint32 strides", [](GgufBuilder& b) { b.arr_u32("stt.silero_vad.encoder_strides", {1, 2, 2, 2}); },
       "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
      {"odd n_fft", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 15); },
       "n_fft must be even and positive, 0 < hop_length <= n_fft"},
      {"hop above n_fft", [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 17); },
       "n_fft must be even and positive, 0 < hop_length <= n_fft"},
      {"context above frame", [](GgufBuilder& b) { b.u32("stt.silero_vad.context_samples", 33); },
       "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
      {"reflect equal to the window", [](GgufBuilder& b) { b.u32("stt.silero_vad.reflect_pad", 40); },
       "reflect_pad must be in [0, context + frame)"},
      {"padded shorter than n_fft",
       [](GgufBuilder& b) {
         // An n_fft of 64 exceeds the padded window of 48, while a hop of 8 keeps the hop rule
         // satisfied. The first channel count stays 9 where 64 / 2 + 1 = 33 would be due, so this
         // case also expects the padded-frame rule to be reported in spite of that mismatch.
         b.u32("stt.frontend.n_fft", 64);
         b.u32("stt.frontend.hop_length", 8);
       },
       "padded frame shorter than n_fft"},
      {"hidden 100", [](GgufBuilder& b) { b.u32("stt.silero_vad.lstm_hidden", 100); },
       "lstm_hidden must be a positive multiple of 8"},
      {"hidden 4104", [](GgufBuilder& b) { b.u32("stt.silero_vad.lstm_hidden", 4104); },
       "lstm_hidden must be a positive multiple of 8"},
      {"channels[0]", [](GgufBuilder& b) { b.arr_i32("stt.silero_vad.encoder_channels", {8, 8, 8, 8, 8}); },
       "encoder_channels[0] must equal n_fft / 2 + 1"},
      {"zero channels", [](GgufBuilder& b) { b.arr_i32("stt.silero_vad.encoder_channels", {9, 8, 0, 8, 8}); },
       "encoder channels and strides must be positive"},
      {"zero stride", [](GgufBuilder& b) { b.arr_i32("stt.silero_vad.encoder_strides", {1, 0, 2, 2}); },
       "encoder channels and strides must be positive"},
      {"strides ending on two steps", [](GgufBuilder& b) { b.arr_i32("stt.silero_vad.encoder_strides", {1, 1, 2, 1}); },
       "the encoder must end on a single time step"},
      // Within every bound, but the unrolled stages would need gigabytes.
      {"derived sizes",
       [](GgufBuilder& b) {
         // The padded window becomes 16000 + 16000 + 16000 = 48000 samples, and a hop of 1 gives
         // 48000 - 16 + 1 = 47985 steps. The strides reduce that to 47985, 47, 1 and 1, so the
         // single-step rule holds and the size limit is what refuses the file. The first dense
         // stage alone would hold 16 * 47985 * 47985 * 4096 values.
         b.u32("stt.vad.frame_samples", 16000);
         b.u32("stt.silero_vad.context_samples", 16000);
         b.u32("stt.silero_vad.reflect_pad", 16000);
         b.u32("stt.frontend.hop_length", 1);
         b.arr_i32("stt.silero_vad.encoder_channels", {9, 4096, 4096, 4096, 4096});
         b.arr_i32("stt.silero_vad.encoder_strides", {1, 1024, 1024, 1024});
       },
       "silero_vad: invalid hparams: derived sizes exceed 256 MiB"},
      {"missing tensor", [](GgufBuilder& b) { b.drop_tensor("lstm.weight_hh"); },
       "silero_vad: missing tensor \"lstm.weight_hh\""},
      {"wrong extent", [](GgufBuilder& b) { b.set_extent("enc.1.conv.weight", 1, 9); },
       "silero_vad: tensor \"enc.1.conv.weight\" shape mismatch"},
      {"F16 tensor", [](GgufBuilder& b) { b.set_type("head.weight", GGML_TYPE_F16); },
       "silero_vad: tensor \"head.weight\" type mismatch"},
  };
  // The builder is made afresh for each case, so no mutation leaks into the next one. The log
  // capture is fresh too, which ties a message to the case that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogCapture log;
    GgufBuilder b = testkit::silero_gguf(g, w);
    c.mutate(b);
    ModelPtr m;
    EXPECT_EQ(load_gguf(b, dir, m), 4) << log.dump();
    // A refused load must not hand out a partly built model.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(3, c.message)) << log.dump();
  }
  // The edges that are still accepted.
  GgufBuilder b = testkit::silero_gguf(g, w);
  // The rule is reflect_pad < context + frame, so 39 is the largest value accepted for a window of
  // 40; the table above refuses 40.
  b.u32("stt.silero_vad.reflect_pad", 39);
  transcribe::silero_vad::SileroHParams hp;
  {
    // Reads the header and runs the key checks alone, without binding tensors. The inner scope
    // closes this load context before the second file is opened.
    const auto path = b.write(dir.file("edge.gguf"));
    transcribe::LoadContext ctx;
    ASSERT_EQ(transcribe::open_model_gguf(ctx, path.c_str()), 0);
    EXPECT_EQ(transcribe::silero_vad::load_hparams(ctx.gguf.get(), hp), 0);
  }
  // Puts the reflection back to 8, so the second file tests the hidden size and nothing else.
  b.u32("stt.silero_vad.reflect_pad", 8);
  // 4096 is the upper bound: the table refuses 4104 although it is a multiple of 8. The tensors in
  // this file are still sized for 8 hidden units, so a full load would fail on their shapes, and
  // load_hparams is called directly instead.
  b.u32("stt.silero_vad.lstm_hidden", 4096);
  const auto path = b.write(dir.file("edge2.gguf"));
  transcribe::LoadContext ctx;
  ASSERT_EQ(transcribe::open_model_gguf(ctx, path.c_str()), 0);
  EXPECT_EQ(transcribe::silero_vad::load_hparams(ctx.gguf.get(), hp), 0);
}

// Recomputes from the stored weights what the loader derives from them: the padded basis, the
// unrolled encoder stages, the joined LSTM bias, the transposed recurrent matrix and the host
// copies of the head.
TEST_F(SileroLoading, DerivedWeightsMatchTheStoredOnes) {
  const auto g = testkit::tiny_silero_geometry();
  const auto w = testkit::silero_random_weights(g, 4);
  ModelPtr m;
  ASSERT_EQ(load_gguf(testkit::silero_gguf(g, w), dir, m), 0);
  const Model* s = as_silero(m);
  const auto& hp = s->hparams;

  // Padded basis: real rows from 0, imaginary rows from 16, zeros between.
  const auto basis = read_tensor(s->basis_padded);
  // The basis has 32 rows of 16 taps: two blocks of 16 rows, each with 9 used rows and 7 rows of
  // zeros.
  const size_t n_fft = 16;
  for (size_t r = 0; r < 32; ++r) {
    for (size_t k = 0; k < n_fft; ++k) {
      float want = 0.0f;
      if (r < 9) want = w.basis[r * n_fft + k];
      // The stored basis has no gap between its halves, so padded row 16 is stored row 9 and
      // padded row 24 is stored row 17.
      if (r >= 16 && r < 25) want = w.basis[(9 + r - 16) * n_fft + k];
      ASSERT_EQ(basis[r * n_fft + k], want) << r << "," << k;
    }
  }

  // Each dense stage applied to a random input equals the strided
  // convolution it unrolls.
  uint32_t state = 99;
  for (int k = 0; k < 4; ++k) {
    const int64_t cin = hp.encoder_channels[k];
    // The first stage alone reads the padded spectrum, 16 channels instead of 9. Later stages read
    // the channel count of the stage before them.
    const int64_t cin_p = k == 0 ? hp.n_freq_padded : cin;
    const int64_t cout = hp.encoder_channels[k + 1];
    const int64_t lin = hp.stage_lengths[k];
    const int64_t lout = hp.stage_lengths[k + 1];
    // Laid out step by step with the channels of one step side by side. The padding channels keep
    // the zero set here, so they add nothing to the dense product.
    std::vector<double> x(static_cast<size_t>(cin_p * lin), 0.0);
    for (int64_t t = 0; t < lin; ++t)
      for (int64_t c = 0; c < cin; ++c) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 lie in [0, 1), so the inputs lie in [-0.5, 0.5).
        x[static_cast<size_t>(t * cin_p + c)] = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
      }
    const auto dense = read_tensor(s->enc_dense[k]);
    const auto bias = read_tensor(s->enc_dense_bias[k]);
    // A row covers the whole input, cin_p * lin values (16 * 5 = 80 in the first stage), and there
    // is one row for each output channel at each output step.
    ASSERT_EQ(dense.size(), static_cast<size_t>(cin_p * lin * lout * cout));
    for (int64_t j = 0; j < lout; ++j) {
      for (int64_t o = 0; o < cout; ++o) {
        // The bias is stored once per output step as well, so it is indexed like the rows; the
        // convolution below has one bias per channel.
        double got = bias[static_cast<size_t>(j * cout + o)];
        for (int64_t i = 0; i < cin_p * lin; ++i)
          got += dense[static_cast<size_t>((j * cout + o) * cin_p * lin + i)] * x[static_cast<size_t>(i)];
        double want = w.enc_b[static_cast<size_t>(k)][static_cast<size_t>(o)];
        for (int64_t tap = 0; tap < 3; ++tap) {
          // Kernel 3 with padding 1: output step j reads the inputs j * stride - 1 to j * stride +
          // 1.
          const int64_t t = j * hp.encoder_strides[k] + tap - 1;
          // Taps that fall on the padding contribute nothing. In the second stage, with stride 2
          // and 5 input steps, output 2 would read steps 3, 4 and 5, and step 5 is skipped.
          if (t < 0 || t >= lin) continue;
          for (int64_t c = 0; c < cin; ++c)
            want += w.enc_w[static_cast<size_t>(k)][static_cast<size_t>((o * cin + c) * 3 + tap)] *
                    x[static_cast<size_t>(t * cin_p + c)];
        }
        EXPECT_NEAR(got, want, 1e-5) << "stage " << k;
      }
    }
  }

  // The input and the recurrent bias enter the LSTM gates as a sum, so the model keeps one vector
  // in place of two.
  const auto combined = read_tensor(s->lstm_bias);
  for (size_t i = 0; i < combined.size(); ++i) EXPECT_FLOAT_EQ(combined[i], w.b_ih[i] + w.b_hh[i]);
  // Eight hidden units and 4 * 8 = 32 gate values. The stored matrix runs by gate value, the
  // model's copy by hidden unit, so the 32 weights that one hidden unit feeds lie next to each
  // other. It is a plain transpose, hence the exact comparison.
  const size_t H = 8, G = 32;
  for (size_t i = 0; i < H; ++i)
    for (size_t gi = 0; gi < G; ++gi) EXPECT_EQ(s->whh_t[i * G + gi], w.w_hh[gi * H + i]);
  EXPECT_EQ(s->head_w, w.head_w);
  EXPECT_EQ(s->head_b, w.head_b[0]);
}

// Loads the older format at the standard geometry in four forms: two accepted versions, records in
// another order, and half-precision records. The tensors, variant and metadata must come out as if
// the form made no difference.
TEST_F(SileroLoading, LegacyFilesLoad) {
  const auto g = testkit::standard_silero_geometry();
  const auto w = testkit::silero_random_weights(g, 5);
  struct Case {
    const char* what;
    testkit::SileroLegacyOptions options;
    const char* variant;
    const char* version;
  };
  testkit::SileroLegacyOptions v5;
  v5.version = {5, 1, 2};
  testkit::SileroLegacyOptions shuffled;
  // A permutation of the fifteen record numbers 0 to 14, so the reader has to find records by
  // something other than their position.
  shuffled.order = {14, 3, 9, 0, 13, 1, 8, 2, 12, 4, 11, 5, 10, 6, 7};
  testkit::SileroLegacyOptions half;
  half.f16 = true;
  const Case cases[] = {{"6.2.0", {}, "silero-vad-v6.2.0", "6.2.0"},
                        {"5.1.2", v5, "silero-vad-v5.1.2", "5.1.2"},
                        {"any order", shuffled, "silero-vad-v6.2.0", "6.2.0"},
                        {"F16 records", half, "silero-vad-v6.2.0", "6.2.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_legacy(testkit::silero_legacy_bytes(w, c.options), dir, m), 0) << log.dump();
    const Model* s = as_silero(m);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->roles, TRANSCRIBE_ROLE_VAD);
    EXPECT_STREQ(transcribe_model_variant(m.get()), c.variant);
    // Compared as a whole map, so an additional key in the metadata would fail the test as surely
    // as a missing one.
    const std::map<std::string, std::string> want = {
        {"general.architecture", "silero_vad"}, {"general.version", c.version}, {"stt.variant", c.variant}};
    EXPECT_EQ(s->metadata, want);
    EXPECT_EQ(s->hparams.n_freq_padded, 136);
    EXPECT_EQ(s->hparams.padded_window, 640);
    // F16 records are widened: the values are the stored halves.
    const std::vector<float> w_ih = read_tensor(s->weights.lstm_w_ih);
    // Compares one value in 97, which spreads the checks over the whole matrix without looking at
    // all of it.
    for (size_t i = 0; i < w_ih.size(); i += 97) {
      // The expected value makes the same trip through half precision as the record did. The
      // original float would differ by the rounding.
      const float want_value = c.options.f16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(w.w_ih[i])) : w.w_ih[i];
      ASSERT_EQ(w_ih[i], want_value);
    }
    // The basis is compared with the original floats, which half-precision records cannot
    // reproduce exactly.
    if (!c.options.f16) { EXPECT_EQ(read_tensor(s->weights.stft_basis), w.basis); }
  }
}

// Gives the loader damaged legacy files and expects the same answer for each fault: status 4, no
// model, and one general message whatever the cause.
TEST_F(SileroLoading, LegacyRefusals) {
  const auto w = testkit::silero_random_weights(testkit::standard_silero_geometry(), 6);
  std::vector<std::pair<std::string, testkit::SileroLegacyOptions>> cases;
  // Starts each case from default options, which describe a file that loads, and changes one thing
  // in them.
  auto add = [&](std::string what, std::function<void(testkit::SileroLegacyOptions&)> set) {
    testkit::SileroLegacyOptions o;
    set(o);
    cases.emplace_back(std::move(what), o);
  };
  add("6.1.0", [](auto& o) { o.version = {6, 1, 0}; });
  add("geometry value", [](auto& o) { o.changed_geometry = 7; });
  add("sixteenth record", [](auto& o) { o.extra_record = true; });
  add("repeated record", [](auto& o) { o.repeated_record = true; });
  add("NaN", [](auto& o) { o.nan = true; });
  add("unknown name", [](auto& o) { o.unknown_name = true; });
  add("wrong dimension", [](auto& o) { o.wrong_dim = true; });
  // Lists records 0 to 13, so the fifteenth is absent although the rest are in order.
  add("missing record", [](auto& o) { o.order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}; });
  for (int stray = 1; stray <= 3; ++stray) add(std::to_string(stray) + " stray bytes", [stray](auto& o) { o.stray_bytes = stray; });
  for (int64_t cut : testkit::silero_legacy_cut_points())
    add("cut at " + std::to_string(cut), [cut](auto& o) { o.truncate_at = cut; });
  add("cut inside the last data", [](auto& o) { o.truncate_at = 1000000; });
  for (const auto& [what, options] : cases) {
    SCOPED_TRACE(what);
    std::string bytes = testkit::silero_legacy_bytes(w, options);
    // This case loses ten more bytes after the builder has applied its options.
    if (what == "cut inside the last data") bytes.resize(bytes.size() - 10);
    // A file cut inside its first fourteen bytes no longer reads as a
    // legacy Silero file: the loader's sniffing refuses it otherwise.
    if (bytes.size() < 18) continue;
    testkit::LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_legacy(bytes, dir, m), 4) << log.dump();
    EXPECT_EQ(m, nullptr);
    // Counts the message instead of looking for it: a reader that reported the same fault at two
    // levels would fail here.
    EXPECT_EQ(log.count(3, "silero_vad: invalid or unsupported Silero .bin"), 1u) << log.dump();
  }
  // Straight to the reader: even cuts inside the magic get the one message
  // and leave the out pointer alone.
  for (int64_t cut : {0, 2, 6, 12}) {
    testkit::SileroLegacyOptions o;
    o.truncate_at = cut;
    const auto path = dir.file("cut.bin");
    testkit::raw::write_file(path, testkit::silero_legacy_bytes(w, o));
    testkit::LogCapture log;
    transcribe_model* out = nullptr;
    EXPECT_EQ(transcribe::silero_vad_load_legacy_bin(path.c_str(), nullptr, &out), 4);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(log.has(3, "silero_vad: invalid or unsupported Silero .bin"));
  }
}

// Compares the addresses of the hooks and expects null for the roles this family does not serve. A
// hook added to the descriptor later has to be reflected here.
TEST_F(SileroLoading, RegistryEntryHasOnlyTheLoadHookAndTheTable) {
  const transcribe_arch* arch = transcribe::find_arch("silero_vad");
  ASSERT_NE(arch, nullptr);
  EXPECT_EQ(arch->load, &transcribe::silero_vad::load);
  EXPECT_EQ(arch->vad_ops, &transcribe::silero_vad::kVadOps);
  EXPECT_EQ(arch->init_context, nullptr);
  EXPECT_EQ(arch->run, nullptr);
  EXPECT_EQ(arch->langid_ops, nullptr);
  EXPECT_EQ(arch->diarize_ops, nullptr);
}

}  // namespace
