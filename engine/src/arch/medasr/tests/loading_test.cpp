// Loading MedASR files: one table of broken files (status, message, nothing
// kept), the files that load and what they set, the BatchNorm fold, the
// front end built from the stored window and filter bank, and the session.
#include "medasr_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/medasr_reference.hpp"
#include "registry.hpp"

#include <functional>

namespace {

using namespace medasr_test;
using testkit::GgufBuilder;
using testkit::MedAsrFixture;

// Turns a MedAsrFixture into a GGUF builder, writes it to a temporary folder, loads it through
// load_file and checks the status, the log or the MedAsrModel that comes back. Expected values
// come from the fixture, from the builder's stored tensors or from a front end set by hand. A
// BadFile row can put its fault in at two points: in the fixture, before the file is generated
// from it, or in the finished builder, where the rest of the file stays as it was. The last two
// tests go on to sessions opened on a loaded model.
struct BadFile {
  const char* what;
  std::function<void(MedAsrFixture&)> fixture;  // applied before the file is made
  std::function<void(GgufBuilder&)> mutate;     // applied to the file
  // A fragment is enough: the stride 1 row stops before the tail that the row above it spells out,
  // and the matrix type row leaves out the tensor name.
  const char* message;
};

TEST(MedAsrLoading, BrokenFilesFailWithTheirMessage) {
  const std::string E = "stt.medasr.encoder.";
  // Shared by every row that trips the common size check, so each of those rows changes a single
  // key. Hidden 18 still divides by the fixture's two heads but gives a head width of 9, which is
  // odd. A layer count of 0xFFFFFFFF does not fit a 32-bit int and lands here too, while 100000000
  // fits and must be caught by the tensor count instead.
  const char* sizes = "medasr: encoder and frontend sizes must be positive (and the head width even)";
  // A null function in a row means that this stage changes nothing.
  const std::vector<BadFile> cases = {
      {"three subsampling layers", nullptr, [&](GgufBuilder& b) { b.u32(E + "sub_n_layers", 3); },
       "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
      {"stride 1", nullptr, [&](GgufBuilder& b) { b.u32(E + "sub_stride", 1); },
       "medasr: unsupported subsampling shape (n_layers=2, stride=1)"},
      {"rope Default", nullptr, [&](GgufBuilder& b) { b.str(E + "rope_type", "Default"); },
       "medasr: unsupported rope_type=Default (expected default)"},
      {"rope neox", nullptr, [&](GgufBuilder& b) { b.str(E + "rope_type", "neox"); },
       "medasr: unsupported rope_type=neox (expected default)"},
      {"rope empty", nullptr, [&](GgufBuilder& b) { b.str(E + "rope_type", ""); },
       "medasr: unsupported rope_type= (expected default)"},
      {"512 over 6 heads", nullptr,
       [&](GgufBuilder& b) {
         // The tensors keep the fixture's width of 16, so the row also needs the head check to be
         // reached before a shape mismatch ends the load.
         b.u32(E + "hidden", 512);
         // 6 * 85 = 510, so 512 leaves a remainder of 2.
         b.u32(E + "n_heads", 6);
       },
       "medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
      {"no heads", nullptr, [&](GgufBuilder& b) { b.u32(E + "n_heads", 0); },
       "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
      {"attn_k shape", nullptr, [](GgufBuilder& b) { b.set_extent("enc.blocks.1.attn_k.weight", 1, 8); },
       "medasr: tensor \"enc.blocks.1.attn_k.weight\" shape mismatch: expected ne[1]=16, got 8"},
      {"missing tensor", nullptr, [](GgufBuilder& b) { b.drop_tensor("ctc.proj.bias"); },
       "medasr: missing tensor \"ctc.proj.bias\""},
      {"missing statistics", nullptr, [](GgufBuilder& b) { b.drop_tensor("enc.blocks.0.conv_bn.running_var"); },
       "medasr: missing tensor \"enc.blocks.0.conv_bn.running_var\""},
      {"kernel type", nullptr, [](GgufBuilder& b) { b.set_type("enc.blocks.0.conv_depthwise.weight", GGML_TYPE_BF16); },
       "medasr: tensor \"enc.blocks.0.conv_depthwise.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"vector type", nullptr, [](GgufBuilder& b) { b.set_type("enc.out_norm.weight", GGML_TYPE_F16); },
       "medasr: tensor \"enc.out_norm.weight\" type mismatch: expected one of {f32}, got f16"},
      {"matrix type", nullptr, [](GgufBuilder& b) { b.set_type("enc.blocks.0.attn_q.weight", GGML_TYPE_I8); },
       "type mismatch: expected one of {f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got i8"},
      {"rank", nullptr, [](GgufBuilder& b) { b.add_dim("frontend.window", 2); },
       "medasr: tensor \"frontend.window\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"missing key", nullptr, [](GgufBuilder& b) { b.drop_key("stt.frontend.mel_upper_hz"); },
       "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
      {"key type", nullptr, [&](GgufBuilder& b) { b.retype_key(E + "hidden", GGUF_TYPE_FLOAT32); },
       "medasr: required KV \"stt.medasr.encoder.hidden\" missing or wrong type"},
      {"string key type", nullptr, [&](GgufBuilder& b) { b.retype_key(E + "hidden_act", GGUF_TYPE_UINT32); },
       "medasr: required KV \"stt.medasr.encoder.hidden_act\" missing or wrong type"},
      {"negative variance", [](MedAsrFixture& f) { f.batch_norm = testkit::MedAsrBatchNorm::kNegativeVariance; },
       nullptr, "medasr fuse_batch_norm: layer 0 channel 8 folds to a non-finite scale or shift"},
      {"mel bins", nullptr, [&](GgufBuilder& b) { b.u32(E + "num_mel_bins", 10); },
       "medasr: encoder num_mel_bins (10) != frontend num_mels (8)"},
      {"odd fft", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 401); }, sizes},
      {"window longer than fft", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 512); }, sizes},
      {"no hop", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); }, sizes},
      {"no rate", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 0); }, sizes},
      {"no width", nullptr, [&](GgufBuilder& b) { b.u32(E + "hidden", 0); }, sizes},
      {"odd head width", nullptr, [&](GgufBuilder& b) { b.u32(E + "hidden", 18); }, sizes},
      {"no feed-forward", nullptr, [&](GgufBuilder& b) { b.u32(E + "intermediate", 0); }, sizes},
      {"no kernel", nullptr, [&](GgufBuilder& b) { b.u32(E + "conv_kernel", 0); }, sizes},
      {"no sub kernel", nullptr, [&](GgufBuilder& b) { b.u32(E + "sub_kernel", 0); }, sizes},
      {"no sub channels", nullptr, [&](GgufBuilder& b) { b.u32(E + "sub_channels", 0); }, sizes},
      {"no classes", nullptr, [](GgufBuilder& b) { b.u32("stt.medasr.ctc.vocab_size", 0); }, sizes},
      {"layers beyond int", nullptr, [&](GgufBuilder& b) { b.u32(E + "n_layers", 0xFFFFFFFFu); }, sizes},
      {"layers beyond the file", nullptr, [&](GgufBuilder& b) { b.u32(E + "n_layers", 100000000u); },
       "medasr: 100000000 encoder blocks need more tensors than the file holds"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row, so that no fault carries over into the next one.
    MedAsrFixture f;
    // Has to come before medasr_gguf, which reads the fixture; a later change to f would not reach
    // the builder.
    if (c.fixture) c.fixture(f);
    GgufBuilder b = testkit::medasr_gguf(f);
    if (c.mutate) c.mutate(b);
    testkit::TempFolder dir;
    // Must exist before the load, since the messages are written during it.
    testkit::LogCapture log;
    ModelPtr m;
    // The status is the same for every row, so only the message below tells which check refused
    // the file.
    EXPECT_EQ(load_file(b, dir, m), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

TEST(MedAsrLoading, LoadsSetTheModel) {
  struct Case {
    const char* what;
    std::function<void(MedAsrFixture&)> fixture;
    const char* variant;
    // Frame length times rotary range: 40 ms * 512 frames = 20480 ms. A range of 0 gives a limit
    // of 0.
    int64_t max_audio_ms;
  };
  const std::vector<Case> cases = {
      {"defaults", nullptr, "medasr", 40 * 512},
      {"variant", [](MedAsrFixture& f) { f.variant = "medasr-small"; }, "medasr-small", 40 * 512},
      {"no rotary range", [](MedAsrFixture& f) { f.max_pos_emb = 0; }, "medasr", 0},
      {"fewer key heads", [](MedAsrFixture& f) { f.n_kv_heads = 1; }, "medasr", 40 * 512},
      {"even kernel", [](MedAsrFixture& f) { f.conv_kernel = 8; }, "medasr", 40 * 512},
      {"quantized", [](MedAsrFixture& f) {
         // A Q8_0 block holds 32 values and a row must fill whole blocks, which the default width
         // of 16 would not.
         f.hidden = 32;
         f.matrix = GGML_TYPE_Q8_0;
         // The depthwise kernel accepts only f32 and f16, as the kernel type row above shows, so
         // it cannot follow the matrices to Q8_0.
         f.kernel = GGML_TYPE_F16;
       }, "medasr", 40 * 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedAsrFixture f;
    if (c.fixture) c.fixture(f);
    testkit::TempFolder dir;
    ModelPtr m;
    // A failed ASSERT leaves the whole test, so the cases after it do not run.
    ASSERT_EQ(load_file(testkit::medasr_gguf(f), dir, m), 0);
    MedAsrModel* ma = as_medasr(m);
    ASSERT_NE(ma, nullptr);
    EXPECT_EQ(ma->variant, c.variant);
    EXPECT_EQ(ma->caps.max_audio_ms, c.max_audio_ms);
    EXPECT_EQ(ma->caps.max_timestamp_kind, 4);
    EXPECT_EQ(ma->caps.native_sample_rate, 16000);
    EXPECT_FALSE(ma->caps.supports_streaming);
    EXPECT_TRUE(ma->has_feature(3));
    // 160 samples at 16000 Hz are 10 ms, and two stride-2 layers make one encoder frame out of
    // four of those.
    EXPECT_EQ(transcribe::medasr::encoder_frame_ms(ma->hparams), 40);
    EXPECT_EQ(ma->weights.blocks.size(), static_cast<size_t>(f.n_layers));
    // The raw statistics are gone once they are folded; the fold test below therefore takes them
    // from the builder.
    EXPECT_TRUE(ma->weights.raw_bn.empty());
    EXPECT_EQ(ma->backend_name, "CPU");
    EXPECT_TRUE(ma->frontend.has_value());
  }
}

// The duration is hop * 1000 / rate * stride^layers. For hop 256 at 16000 Hz that is 16 ms * 4 =
// 64; for hop 160 at 8000 Hz it is 20 ms * 4 = 80. A zero hop or rate must give 0, so the rate has
// to be tested before it is used as a divisor.
TEST(MedAsrLoading, FrameDurationFollowsHopRateAndSubsampling) {
  transcribe::medasr::MedAsrHParams hp;
  hp.sub_stride = 2;
  hp.sub_n_layers = 2;
  const struct {
    int hop, rate;
    int64_t ms;
  } cases[] = {{160, 16000, 40}, {256, 16000, 64}, {160, 8000, 80}, {0, 16000, 0}, {160, 0, 0}};
  for (const auto& c : cases) {
    hp.hop_length = c.hop;
    hp.sample_rate = c.rate;
    EXPECT_EQ(transcribe::medasr::encoder_frame_ms(hp), c.ms) << c.hop << " " << c.rate;
  }
  hp.hop_length = 160;
  // The last row left the rate at 0, which would give 0 ms whatever the stride and hide the
  // fallback.
  hp.sample_rate = 16000;
  hp.sub_stride = 0;  // the factor falls back to 4
  EXPECT_EQ(transcribe::medasr::encoder_frame_ms(hp), 40);
}

// Not a row of the table above, because the status differs: a model without layers is an invalid
// argument, not a GGUF load error.
TEST(MedAsrLoading, NoLayersFailsTheFold) {
  MedAsrFixture f;
  // Set in the fixture, so the file is generated for zero layers instead of having its count
  // contradicted afterwards.
  f.n_layers = 0;
  testkit::TempFolder dir;
  ModelPtr m;
  EXPECT_EQ(load_file(testkit::medasr_gguf(f), dir, m), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m, nullptr);
}

TEST(MedAsrLoading, FoldIsTheF32FormulaOfTheStoredStatistics) {
  MedAsrFixture f;
  // Random statistics make scale and shift differ from the identity, so a skipped fold cannot
  // pass.
  f.batch_norm = testkit::MedAsrBatchNorm::kRandom;
  const GgufBuilder b = testkit::medasr_gguf(f);
  const testkit::MedAsrKitWeights w = testkit::medasr_stored_weights(b, f);
  testkit::TempFolder dir;
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  const MedAsrModel* ma = as_medasr(m);
  // Guards the indexing in the loop, which relies on the fixture's two layers.
  ASSERT_EQ(ma->weights.bn_scale.size(), 2u);
  for (int l = 0; l < 2; ++l) {
    std::vector<float> scale, shift;
    testkit::medasr_ref_fold(w.blocks[static_cast<size_t>(l)], scale, shift);
    // Exact equality, with no tolerance: the loader has to round as medasr_ref_fold does, so
    // reordering the arithmetic or using wider intermediates can break this.
    EXPECT_EQ(ma->weights.bn_scale[static_cast<size_t>(l)], scale);
    EXPECT_EQ(ma->weights.bn_shift[static_cast<size_t>(l)], shift);
    // Not the identity: the statistics take part.
    EXPECT_NE(scale[0], 1.0f);
  }
}

TEST(MedAsrLoading, FrontEndUsesTheStoredTablesBandByBand) {
  MedAsrFixture f;
  const GgufBuilder b = testkit::medasr_gguf(f);
  const std::vector<float> file_bank = b.stored_values("frontend.mel_filterbank");
  testkit::TempFolder dir;
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  const MedAsrModel* ma = as_medasr(m);
  const transcribe::MelConfig& c = ma->frontend->config;
  // 201 bins are n_fft / 2 + 1 for an FFT of 400.
  const size_t M = 8, K = 201;
  ASSERT_EQ(c.mel_filterbank.size(), M * K);
  // The file stores the bank bin by bin and the config band by band, so loading transposes it.
  // Band 1, bin 3 sits at 1 * 201 + 3 = 204 in the config and at 3 * 8 + 1 = 25 in the file. The
  // loop's m hides the model pointer of the same name.
  for (size_t m = 0; m < M; ++m)
    for (size_t k = 0; k < K; ++k) ASSERT_EQ(c.mel_filterbank[m * K + k], file_bank[k * M + m]) << m << " " << k;
  EXPECT_EQ(c.window_values, b.stored_values("frontend.window"));

  // The same features as a front end configured by hand.
  transcribe::MelConfig hand;
  hand.sample_rate = 16000;
  hand.n_mels = 8;
  hand.n_fft = 400;
  hand.win_length = 400;
  hand.hop_length = 160;
  hand.pre_emphasis = 0.0f;
  hand.f_min = 0.0f;
  hand.f_max = 8000.0f;
  hand.pad_mode = "none";
  hand.window = "hann_symmetric";
  hand.normalize = "none";
  hand.log_clamp_min = f.log_clamp_min;
  // Both tables are copied from the loaded config, having been checked against the file above, so
  // the comparison below is about the remaining settings.
  hand.window_values = c.window_values;
  hand.mel_filterbank = c.mel_filterbank;
  const transcribe::MelFrontend reference(hand);
  // 400 + 160 * 19 = 3440 samples, which without padding make exactly 20 frames.
  const std::vector<float> pcm = audio(samples_for_frames(20));
  std::vector<float> got, want;
  int gm = 0, gf = 0, wm = 0, wf = 0;
  ASSERT_EQ(ma->frontend->compute(pcm.data(), pcm.size(), got, &gm, &gf, 1), 0);
  ASSERT_EQ(reference.compute(pcm.data(), pcm.size(), want, &wm, &wf, 1), 0);
  EXPECT_EQ(gf, 20);
  EXPECT_EQ(gm, 8);
  EXPECT_EQ(got, want);
}

TEST(MedAsrLoading, UnusedNamesChangeNothing) {
  const std::vector<float> pcm = audio(samples_for_frames(30));
  // Holds features as well as logits: entries 0 and 1 are the logits and features of the first
  // file, 2 and 3 those of the second.
  std::vector<std::vector<float>> logits;
  for (int variant = 0; variant < 2; ++variant) {
    MedAsrFixture f;
    // All four names change at once, so a failure does not say which of them took effect.
    if (variant == 1) {
      f.hidden_act = "gelu";
      f.window = "hamming";
      f.normalize = "per_feature";
      f.pad_mode = "reflect";
    }
    testkit::TempFolder dir;
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::medasr_gguf(f), dir, m), 0);
    SessionPtr s = open_session(m.get());
    ASSERT_EQ(transcribe::medasr::run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
    // Copied here because the session and its buffers end with this pass of the loop.
    logits.push_back(as_medasr(s)->logits);
    logits.push_back(as_medasr(s)->features);
  }
  EXPECT_EQ(logits[0], logits[2]);
  EXPECT_EQ(logits[1], logits[3]);
}

TEST(MedAsrLoading, SessionsAndTheReleaseHook) {
  testkit::TempFolder dir;
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::medasr_gguf(), dir, m), 0);
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  // Differs from the 2 threads that open_session asks for by default, so the value must come from
  // these parameters.
  sp.n_threads = 3;
  sp.kv_type = 1;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe::medasr::init_context(m.get(), &sp, &raw), 0);
  SessionPtr s(raw);
  MedAsrSession* ms = as_medasr(s);
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->n_threads, 3);
  EXPECT_EQ(ms->kv_type, 1);
  // A new session has no scheduler yet.
  EXPECT_EQ(ms->sched, nullptr);
  // The hook drops the borrowed output and keeps the buffers.
  ggml_tensor marker{};
  // The tensor lives on the stack, so the hook may only forget the pointer; freeing it would be an
  // error.
  ms->encoder_output = &marker;
  ms->features.assign(4, 1.0f);
  ms->release_compute();
  EXPECT_EQ(ms->encoder_output, nullptr);
  EXPECT_EQ(ms->features.size(), 4u);

  // A model of another family is refused.
  struct Other : transcribe_model {};
  Other other;
  // The arch entry is the one registered for another family, so the refusal does not rest on a
  // null arch.
  other.arch = transcribe::find_arch("sensevoice");
  transcribe_session* none = nullptr;
  EXPECT_EQ(transcribe::medasr::init_context(&other, &sp, &none), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A refused call leaves the caller's pointer null, so there is nothing to free.
  EXPECT_EQ(none, nullptr);
}

}  // namespace
