// A file with every matrix stored Q8_0 (convolution kernels F32): the
// encoder's convolution stage (the "enc.subsample.out" tap) and its output
// ("enc.proj.out") against the double-precision network of the stored
// values, over 40 chunks so that every encoder product has the rows for the
// processor's kernel. On the processor the products are exact F32 products
// of the dequantised weights, so both match to F32 precision; on the Vulkan
// device both operands of a product are F16, so both match within twice
// what rounding them to F16 moves the reference.
#include "qwen3_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/causal_reference.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/operand_rounding.hpp"
#include "kit/engine/qwen3_asr_reference.hpp"

#include <cstdio>

namespace {

using namespace qwen3_test;
using namespace transcribe::qwen3_asr;
using testkit::Qwen3AsrFixture;

// The F32 file's bound against the same reference.
constexpr double kF32 = 1e-4;
constexpr int kFrames = 320;  // 40 chunks of one token

std::vector<std::vector<double>> rows(const std::vector<double>& flat, size_t width) {
  std::vector<std::vector<double>> out;
  for (size_t i = 0; i + width <= flat.size(); i += width) out.emplace_back(flat.begin() + i, flat.begin() + i + width);
  return out;
}

struct Outputs {
  std::vector<float> conv, out;
  std::vector<std::vector<double>> conv_ref, out_ref, conv_rounded, out_rounded;
};

Outputs run(const transcribe_load_params& params, bool vulkan) {
  testkit::LogCapture log;
  Qwen3AsrFixture f;
  f.matrix = GGML_TYPE_Q8_0;
  f.conv = GGML_TYPE_F32;
  const testkit::GgufBuilder b = testkit::qwen3_asr_gguf(f);
  testkit::TempFolder dir;
  ModelPtr model;
  EXPECT_EQ(testkit::family::load_through(transcribe::qwen3_asr::load, b, dir, model, "m.gguf", &params), 0)
      << log.dump();
  if (!model) return {};
  QwenAsrModel* m = as_qwen(model);
  if (vulkan) {
    EXPECT_EQ(m->devices.primary_kind, transcribe::kKindVulkan);
  }
  SessionPtr session = open_session(model.get());
  QwenAsrSession* s = as_qwen(session);
  EXPECT_NE(fresh_ctx(*s), nullptr);
  EXPECT_EQ(ensure_sched(*s, *m, true), 0);
  const ChunkPlan plan = chunk_plan(kFrames, m->hparams);
  EXPECT_GE(plan.valid_tokens, 32);
  const std::vector<float> in =
      testkit::random_values(static_cast<size_t>(plan.n_chunks) * f.mel_bins * 2 * f.n_window, 41);
  Outputs o;
  EXPECT_EQ(subsample_chunks(*s, *m, in, plan.n_chunks, o.conv), 0) << log.dump();
  EXPECT_NE(fresh_ctx(*s), nullptr);
  QwenAsrEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, m->hparams, plan, s->encoder_use_flash);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr || !alloc(*s, *m, g.graph)) return {};
  ggml_backend_tensor_set(g.subsample_in, o.conv.data(), 0, ggml_nbytes(g.subsample_in));
  const std::vector<float> pos = sinusoid_table(m->hparams.enc_d_model, plan.per_chunk_aftercnn, 10000.0);
  ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
  EXPECT_TRUE(compute(*s, g.graph));
  o.out = read(g.out);
  auto reference = [&](std::vector<std::vector<double>>& conv, std::vector<std::vector<double>>& out) {
    const std::vector<double> c = testkit::qwen3_ref_subsample(b, f, in, plan.n_chunks);
    conv = rows(c, static_cast<size_t>(f.enc_d_model));
    out = rows(testkit::qwen3_ref_transformer(b, f, c, plan.n_chunks, plan.valid_tokens), static_cast<size_t>(f.hidden));
  };
  reference(o.conv_ref, o.out_ref);
  if (vulkan) {
    testkit::reference_product_rounding() = testkit::OperandRounding::kF16;
    reference(o.conv_rounded, o.out_rounded);
    testkit::reference_product_rounding() = testkit::OperandRounding::kNone;
  }
  return o;
}

TEST(Qwen3Q8Encoder, ProcessorMatchesTheStoredNetwork) {
  init_cpu_backends();
  const Outputs o = run(cpu_params(), false);
  ASSERT_FALSE(o.out.empty());
  const double conv = testkit::rel_error(o.conv, o.conv_ref), out = testkit::rel_error(o.out, o.out_ref);
  std::printf("processor enc.subsample.out: %.3g, enc.proj.out: %.3g of the largest value\n", conv, out);
  EXPECT_LE(conv, kF32);
  EXPECT_LE(out, kF32);
}

TEST(Qwen3Q8EncoderVulkan, DeviceWithinTheF16OperandBound) {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  transcribe_load_params vk = cpu_params();
  vk.backend_request = TRANSCRIBE_BACKEND_VULKAN;
  const Outputs o = run(vk, true);
  ASSERT_FALSE(o.out.empty());
  const double conv = testkit::rel_error(o.conv, o.conv_ref), out = testkit::rel_error(o.out, o.out_ref);
  const double conv_bound = 2.0 * testkit::rel_error(o.conv_rounded, o.conv_ref) + kF32;
  const double out_bound = 2.0 * testkit::rel_error(o.out_rounded, o.out_ref) + kF32;
  std::printf("vulkan enc.subsample.out: %.3g (bound %.3g), enc.proj.out: %.3g (bound %.3g) of the largest value\n",
              conv, conv_bound, out, out_bound);
  EXPECT_LE(conv, conv_bound);
  EXPECT_LE(out, out_bound);
}

}  // namespace
