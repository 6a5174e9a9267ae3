// Loading Granite CTC files: one table of broken files (status, message,
// nothing kept), the files that load and what they set, and the session.
#include "granite5_ctc_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace g5_test;
using testkit::G5SubsampleKey;
using testkit::GgufBuilder;
using testkit::Granite5CtcFixture;

// Two ways to break a file. The fixture hook runs before the file is built, so the builder works
// from the changed settings; the mutate hook edits the finished file, so one key or tensor
// disagrees with the rest. Either may be null.
struct BadFile {
  const char* what;
  std::function<void(Granite5CtcFixture&)> fixture;
  std::function<void(GgufBuilder&)> mutate;
  const char* message;
};

TEST(Granite5CtcLoading, BrokenFilesFailWithTheirMessage) {
  // The lambdas below capture this prefix by reference and run later, in the loop, so it must
  // outlive the table.
  const std::string E = "stt.granite5_ctc.encoder.";
  const char* positive = "granite5_ctc: encoder hparams must be positive";
  // The numbers in the messages follow from the default fixture. Its 8 mel bands with deltas and
  // stacking by 2 make 8 x 2 x 2 = 32 inputs; without deltas only 16 remain, which no longer
  // matches the stored width. A context of 8 needs offsets up to 7, past the table's 6. With 278
  // classes the highest blank is 277. The blanks at 2^31 and 2^32 - 1 would turn negative as
  // signed 32-bit values, so their messages also show that the range check and the printed number
  // stay unsigned.
  const std::vector<BadFile> cases = {
      {"normalize", nullptr, [](GgufBuilder& b) { b.str("stt.frontend.normalize", "per_feature"); },
       "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"window", nullptr, [](GgufBuilder& b) { b.str("stt.frontend.window", "hann"); },
       "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
      {"mel norm", nullptr, [](GgufBuilder& b) { b.str("stt.frontend.mel_norm", "slaney"); },
       "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      // The stack factor is refused even where the width would match it.
      {"stack factor 3", nullptr,
       [&](GgufBuilder& b) {
         // Stacking by 3 gives 8 x 2 x 3 = 48 features, so the width is changed along with it;
         // otherwise a width mismatch could be the reason for the failure instead of the factor.
         b.u32("stt.frontend.stack_factor", 3);
         b.u32(E + "input_dim", 48);
       },
       "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
      {"delta window 5", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.delta_win_length", 5); },
       "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
       "special case)"},
      {"width without deltas", nullptr, [](GgufBuilder& b) { b.boolean("stt.frontend.deltas", false); },
       "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
      {"even kernel", [](Granite5CtcFixture& f) { f.kernel = 32; }, nullptr,
       "granite5_ctc: conv_kernel_size 32 is even; SAME padding requires an odd kernel"},
      {"no context", nullptr, [&](GgufBuilder& b) { b.u32(E + "context_size", 0); },
       "granite5_ctc: context_size must be positive, got 0"},
      {"self-conditioning past the last layer", nullptr, [&](GgufBuilder& b) { b.u32(E + "self_cond_layer", 4); },
       "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
      {"subsampling past the last layer", [](Granite5CtcFixture& f) { f.subsample_layers = {2, 3}; }, nullptr,
       "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
      {"subsampling as strings", [](Granite5CtcFixture& f) { f.subsample_key = G5SubsampleKey::kStrings; }, nullptr,
       "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
      {"missing required key", nullptr, [](GgufBuilder& b) { b.drop_key("stt.granite5_ctc.blank_id"); },
       "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
      {"mistyped required key", nullptr, [&](GgufBuilder& b) { b.retype_key(E + "hidden", GGUF_TYPE_FLOAT32); },
       "granite5_ctc: required KV \"stt.granite5_ctc.encoder.hidden\" missing or wrong type"},
      {"mistyped optional key", nullptr, [](GgufBuilder& b) { b.retype_key("stt.frontend.deltas", GGUF_TYPE_UINT32); },
       "granite5_ctc: optional KV \"stt.frontend.deltas\" has wrong type"},
      {"missing tensor", nullptr, [](GgufBuilder& b) { b.drop_tensor("enc.blocks.2.conv.bn.running_var"); },
       "granite5_ctc: missing tensor \"enc.blocks.2.conv.bn.running_var\""},
      {"mistyped tensor", nullptr, [](GgufBuilder& b) { b.set_type("enc.blocks.0.norm_out.bias", GGML_TYPE_F16); },
       "granite5_ctc: tensor \"enc.blocks.0.norm_out.bias\" type mismatch: expected one of {f32}, got f16"},
      {"misshaped tensor", nullptr, [](GgufBuilder& b) { b.set_extent("enc.ctc_bypass.weight", 1, 8); },
       "granite5_ctc: tensor \"enc.ctc_bypass.weight\" shape mismatch: expected ne[1]=16, got 8"},
      {"point-wise kernel of rank 3", nullptr, [](GgufBuilder& b) { b.add_dim("enc.blocks.0.conv.pointwise1.weight", 2); },
       "granite5_ctc: tensor \"enc.blocks.0.conv.pointwise1.weight\" has unexpected non-1 ne[2]=2"},
      {"no window", nullptr, [](GgufBuilder& b) { b.drop_tensor("frontend.window"); },
       "granite5_ctc: frontend.window is missing or unreadable"},
      {"window one too long", nullptr,
       [](GgufBuilder& b) { b.tensor_values("frontend.window", GGML_TYPE_F32, {65}, std::vector<float>(65, 1.0f)); },
       "granite5_ctc: tensor \"frontend.window\" has 65 elements, expected 64"},
      {"no filter bank", nullptr, [](GgufBuilder& b) { b.drop_tensor("frontend.mel_filterbank"); },
       "granite5_ctc: frontend.mel_filterbank is missing or unreadable"},
      // Checks that keep the graph and the front end inside their tables.
      {"no layers", [](Granite5CtcFixture& f) {
         // The default subsampling and self-conditioning layers would be out of range in a model
         // without layers, so both are cleared and the layer count is the one thing left to
         // refuse.
         f.n_layers = 0;
         f.subsample_layers = {};
         f.self_cond_layer = 0;
       }, nullptr, positive},
      {"no heads", nullptr, [&](GgufBuilder& b) { b.u32(E + "n_heads", 0); }, positive},
      {"context past the position table", nullptr, [&](GgufBuilder& b) { b.u32(E + "context_size", 8); },
       "granite5_ctc: context_size (8) - 1 exceeds max_pos_emb (6)"},
      {"blank outside the classes", nullptr, [](GgufBuilder& b) { b.u32("stt.granite5_ctc.blank_id", 278); },
       "granite5_ctc: blank_id 278 is outside the 278 CTC classes"},
      {"blank at 2^31", nullptr, [](GgufBuilder& b) { b.u32("stt.granite5_ctc.blank_id", 1u << 31); },
       "granite5_ctc: blank_id 2147483648 is outside the 278 CTC classes"},
      {"blank at 2^32 - 1", nullptr, [](GgufBuilder& b) { b.u32("stt.granite5_ctc.blank_id", 0xFFFFFFFFu); },
       "granite5_ctc: blank_id 4294967295 is outside the 278 CTC classes"},
      {"no hop", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "granite5_ctc: frontend geometry does not fit (sample_rate 16000, n_fft 64, win_length 64, hop_length 0, "
       "num_mels 8)"},
      {"layers beyond the file", nullptr, [&](GgufBuilder& b) { b.u32(E + "n_layers", 1u << 30); },
       "granite5_ctc: 1073741824 layers need more tensors than the file holds"},
  };
  // Each case gets its own fixture, folder and log capture, so a message logged for one broken
  // file cannot satisfy the check of the next.
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: the fixture is changed first, the file built from it, and the finished
    // file edited last.
    Granite5CtcFixture f;
    if (c.fixture) c.fixture(f);
    GgufBuilder b = testkit::granite5_ctc_gguf(f);
    if (c.mutate) c.mutate(b);
    testkit::TempFolder dir;
    testkit::LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_file(b, dir, m), TRANSCRIBE_ERR_GGUF_LOAD);
    // A failed load must hand out no model, not even a partly filled one.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

TEST(Granite5CtcLoading, LoadsSetTheModel) {
  struct Case {
    const char* what;
    std::function<void(Granite5CtcFixture&)> fixture;
    // The layers as the model holds them after loading, sorted upwards whatever the file's order:
    // {5, 2} loads as {2, 5}. A file without the key loads with an empty list, so nothing is
    // halved.
    std::vector<int32_t> subsample;
    const char* variant;
  };
  const std::vector<Case> cases = {
      {"defaults", nullptr, {1}, "granite-speech-5.0-470m-turboctc"},
      {"variant", [](Granite5CtcFixture& f) { f.variant = "granite-small"; }, {1}, "granite-small"},
      {"unsorted subsampling", [](Granite5CtcFixture& f) {
         // Six layers make entry 5 a valid index; the entries must lie below the layer count.
         f.n_layers = 6;
         f.subsample_layers = {5, 2};
       }, {2, 5}, "granite-speech-5.0-470m-turboctc"},
      {"no subsampling key", [](Granite5CtcFixture& f) { f.subsample_key = G5SubsampleKey::kAbsent; }, {},
       "granite-speech-5.0-470m-turboctc"},
      {"kernel 31", [](Granite5CtcFixture& f) { f.kernel = 31; }, {1}, "granite-speech-5.0-470m-turboctc"},
      {"self-conditioning after the last layer", [](Granite5CtcFixture& f) { f.self_cond_layer = 3; }, {1},
       "granite-speech-5.0-470m-turboctc"},
      {"without deltas", [](Granite5CtcFixture& f) { f.deltas = false; }, {1}, "granite-speech-5.0-470m-turboctc"},
      {"blank as the last class", [](Granite5CtcFixture& f) { f.blank_id = f.output_dim - 1; }, {1},
       "granite-speech-5.0-470m-turboctc"},
      {"quantized", [](Granite5CtcFixture& f) {
         // Q8_0 stores values in blocks of 32 and a row must fill whole blocks. The default hidden
         // width of 16 cannot, so the widths are raised before the matrices are quantized.
         f.hidden = 32;
         f.head_dim = 16;
         f.intermediate = 64;
         f.matrix = GGML_TYPE_Q8_0;
       }, {1}, "granite-speech-5.0-470m-turboctc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Granite5CtcFixture f;
    if (c.fixture) c.fixture(f);
    testkit::TempFolder dir;
    ModelPtr m;
    // ASSERT leaves the whole test, not just this case, so the cases after a failed load are not
    // run.
    ASSERT_EQ(load_file(testkit::granite5_ctc_gguf(f), dir, m), 0);
    Granite5CtcModel* g = as_g5(m);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->variant, c.variant);
    EXPECT_EQ(g->hparams.subsample_layers, c.subsample);
    // Compared with the fixture rather than a constant, which also covers the case that moves the
    // blank to the last class.
    EXPECT_EQ(g->hparams.blank_id, f.blank_id);
    EXPECT_EQ(g->caps.native_sample_rate, 16000);
    EXPECT_EQ(g->caps.max_timestamp_kind, 0);
    EXPECT_EQ(g->caps.max_audio_ms, 0);
    // Translation stays off for every variant here; a file that claims it is tested separately
    // below.
    EXPECT_EQ(g->caps.supports_translate, 0);
    EXPECT_TRUE(g->has_feature(3));
    EXPECT_EQ(g->backend_name, "CPU");
    ASSERT_EQ(g->weights.layers.size(), static_cast<size_t>(f.n_layers));
    // The file stores the batch norm as weight, bias, running mean and running variance. Scale and
    // shift are made from them during loading, so a null entry would mean that the folding had
    // skipped a layer.
    for (const transcribe::GraniteConformerLayer& L : g->weights.layers) {
      EXPECT_NE(L[transcribe::kGcBnScale], nullptr);
      EXPECT_NE(L[transcribe::kGcBnShift], nullptr);
    }
    EXPECT_TRUE(g->frontend.has_value());
  }
}

// Inference batch norm computes (x - mean) / sqrt(var + eps) * gamma + beta, which is x * s +
// (beta - mean * s) with s = gamma / sqrt(var + eps). The loader keeps just that scale and shift.
// With gamma 2, var 4, mean 3 and beta 1, s is about 1 and the shift about -2.
TEST(Granite5CtcLoading, FoldsTheBatchNormAndStoresTheFrontEnd) {
  testkit::TempFolder dir;
  const GgufBuilder b = testkit::granite5_ctc_gguf();
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  const Granite5CtcModel* g = as_g5(m);
  const std::vector<float> gamma = b.stored_values("enc.blocks.1.conv.bn.weight");
  const std::vector<float> beta = b.stored_values("enc.blocks.1.conv.bn.bias");
  const std::vector<float> mean = b.stored_values("enc.blocks.1.conv.bn.running_mean");
  const std::vector<float> var = b.stored_values("enc.blocks.1.conv.bn.running_var");
  // Read back from the model's own tensors, so this checks what the graph will use. Block 1 of the
  // file must land in layer 1; a folding that mixed up the layers would show here as long as their
  // values differ.
  const std::vector<float> scale = host(g->weights.layers[1][transcribe::kGcBnScale]);
  const std::vector<float> shift = host(g->weights.layers[1][transcribe::kGcBnShift]);
  // Must hold before the loop, which indexes the stored arrays by the length of the scale.
  ASSERT_EQ(scale.size(), gamma.size());
  for (size_t i = 0; i < scale.size(); ++i) {
    // The epsilon 1e-5 sits inside the square root. Moving it outside, or changing it, would alter
    // the result for channels with a small variance.
    const float s = gamma[i] / std::sqrt(var[i] + 1e-5f);
    EXPECT_FLOAT_EQ(scale[i], s);
    EXPECT_FLOAT_EQ(shift[i], beta[i] - mean[i] * s);
  }
  // Filter bank and window must equal the file's values exactly: the front end takes them as
  // stored and does not compute its own.
  EXPECT_EQ(g->frontend->config.mel_filterbank, b.stored_values("frontend.mel_filterbank"));
  EXPECT_EQ(g->frontend->config.window_values, b.stored_values("frontend.window"));
  EXPECT_EQ(g->frontend->config.pre_emphasis, 0.0f);
  EXPECT_EQ(g->frontend->config.normalize, "per_utterance");
}

TEST(Granite5CtcLoading, ClearsTranslationTheFileClaims) {
  GgufBuilder b = testkit::granite5_ctc_gguf();
  // The claim is written into an otherwise valid file. The load still succeeds: the capability is
  // cleared and a warning logged, so a wrong flag does not make a usable model unloadable.
  b.boolean("stt.capability.translate", true);
  testkit::TempFolder dir;
  testkit::LogCapture log;
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  EXPECT_EQ(m->caps.supports_translate, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "granite5_ctc: the file claims translation")) << log.dump();
}

TEST(Granite5CtcLoading, SessionsBelongToTheFamily) {
  testkit::TempFolder dir;
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::granite5_ctc_gguf(), dir, m), 0);
  // Three differs from the helper's default of two, so the thread count checked below can only be
  // the one passed in.
  SessionPtr s = open_session(m.get(), 3);
  ASSERT_NE(as_g5(s), nullptr);
  EXPECT_EQ(s->n_threads, 3);
  // The session keeps a plain pointer to the model, which must therefore outlive it; here s is
  // declared after m and so is destroyed first.
  EXPECT_EQ(s->model, m.get());
  // A model of another family is refused.
  transcribe_model other;
  // Starts as null, so the last check shows that the refused call left no session behind.
  transcribe_session* out = nullptr;
  EXPECT_EQ(transcribe::granite5_ctc::init_context(&other, nullptr, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
