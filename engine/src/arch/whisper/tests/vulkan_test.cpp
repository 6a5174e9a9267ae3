// The tiny model on the software Vulkan device against the CPU: weights
// copied to the device, encoder output, cross cache and one step's logits.
#include "graph_runner.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace whisper_test;
namespace w = transcribe::whisper;

// Host copies of the three stages, so they outlive the session that made them and a mismatch can
// be traced to the stage where it starts.
struct Outputs {
  std::vector<float> enc;
  std::vector<float> cross_k;
  std::vector<float> logits;
};

// Takes either model through the same chain: the encoder output fills the cross cache, and one
// decoder step reads that cache.
Outputs run(WhisperModel* m, const std::vector<float>& mel) {
  Outputs o;
  SessionPtr session = open_session(m);
  WhisperSession* s = as_whisper(session);
  int T = 0;
  EXPECT_EQ(w::encode(*s, *m, mel.data(), 80, 40, true, &T), 0);
  o.enc = download(s->enc_out);
  // The cache comes after the encoder pass because T is known only then. Width 32 and one layer
  // have to fit the fixture model.
  EXPECT_TRUE(w::kv_cache_init(s->kv, m->devices.primary, 8, T, 32, 1, GGML_TYPE_F16));
  EXPECT_TRUE(w::ensure_compute_ctx(*s, 8u << 20));
  w::WhisperDecoderGraph c = w::build_cross_kv(s->compute_ctx, m->weights, m->hparams, s->kv, s->enc_out, T);
  EXPECT_TRUE(alloc(*s, *m, c.graph));
  EXPECT_TRUE(compute(*s, c.graph));
  o.cross_k = download(s->kv.kv_cross_k);
  // Empties the compute context, so the cross graph is gone from here on. The caches live in a
  // context of their own and keep their contents for the step.
  EXPECT_TRUE(w::ensure_compute_ctx(*s, 8u << 20));
  w::WhisperStepGraph g = w::build_step(s->compute_ctx, m->weights, m->hparams, s->kv, 8, T, s->flash_attn_dec);
  EXPECT_TRUE(alloc(*s, *m, g.graph));
  // Inputs can be written only after alloc has given the graph's tensors memory.
  upload(g.token_id, std::vector<int32_t>{testkit::kWhisperSot});
  upload(g.pos_id, std::vector<int32_t>{0});
  upload(g.kv_idx, std::vector<int64_t>{0});
  // Only position 0 holds a token, so it gets 0 and the other seven get minus infinity, which
  // hides them from attention.
  std::vector<ggml_fp16_t> mask(8, ggml_fp32_to_fp16(-INFINITY));
  mask[0] = ggml_fp32_to_fp16(0.0f);
  upload(g.mask, mask);
  // The step graph has a cross mask only in some forms; where it exists, it separates the T real
  // positions from the padding.
  if (g.cross_mask != nullptr) upload(g.cross_mask, cross_mask(static_cast<int>(g.cross_mask->ne[0]), 1, T));
  EXPECT_TRUE(compute(*s, g.graph));
  o.logits = download(g.logits);
  return o;
}

// Largest absolute difference between two outputs. The loop runs over a, so b must be at least as
// long; two empty vectors give 0.
double worst(const std::vector<float>& a, const std::vector<float>& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
  return m;
}

TEST(WhisperVulkan, TinyModelAgreesWithTheCpu) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::WhisperFixture f = testkit::small_whisper_fixture();
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  testkit::TempFolder dir;
  const testkit::GgufBuilder b = testkit::whisper_gguf(f);
  ModelPtr cpu_model;
  // Both models come from the same builder, so their weights agree; separate file names keep the
  // second write off the file the first model was loaded from.
  ASSERT_EQ(load_file(b, dir, cpu_model, nullptr, "cpu.gguf"), 0);
  transcribe_load_params vk = cpu_params();
  vk.backend_request = TRANSCRIBE_BACKEND_VULKAN;
  ModelPtr vk_model;
  ASSERT_EQ(load_file(b, dir, vk_model, &vk, "vk.gguf"), 0) << log.dump();
  WhisperModel* v = as_whisper(vk_model);
  EXPECT_EQ(v->devices.primary_kind, transcribe::kKindVulkan);
  // No mapped buffer means the weights were copied into device memory and are not read from the
  // file mapping.
  EXPECT_EQ(v->storage.mapped_buffer(), nullptr);
  EXPECT_TRUE(log.has(-1, "device keeps weights in its own memory")) << log.dump();

  std::vector<float> mel(80 * 40);
  // A fixed sine gives both devices the same varied input on every run.
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.01f * static_cast<float>(i));
  const Outputs want = run(as_whisper(cpu_model), mel);
  const Outputs got = run(v, mel);
  ASSERT_EQ(got.enc.size(), want.enc.size());
  // Devices round differently, so closeness is asked for, not equality. The logits get a wider
  // bound because they build on the earlier stages' differences.
  EXPECT_LT(worst(got.enc, want.enc), 2e-2);
  EXPECT_LT(worst(got.cross_k, want.cross_k), 2e-2);
  ASSERT_EQ(got.logits.size(), want.logits.size());
  EXPECT_LT(worst(got.logits, want.logits), 5e-2);
}

}  // namespace
