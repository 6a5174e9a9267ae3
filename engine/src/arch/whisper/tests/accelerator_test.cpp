// The processor with an accelerator backend beside it (BLAS where it is
// installed) against the CPU backend alone: with the engine's blocked
// product kernel every encoder product and its attention stay on the CPU
// backend; with ggml's own products the encoder takes the soft-max form and
// the accelerator computes its products. Either way its output and a whole
// scripted run agree with the processor-only path.
#include "graph_runner.hpp"
#include "run_fixture.hpp"

#include "kit/engine/log_capture.hpp"
#include "processor_accelerators.hpp"
#include "processor_products.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using namespace whisper_test;
namespace w = transcribe::whisper;

bool has_accelerator(const WhisperModel& m) { return m.devices.backends.size() > 1; }

struct Encoded {
  std::vector<float> out;
  int products_off_cpu = 0;  // matrix products another backend computed
  int kernel_nodes = 0;      // products and attention of the blocked kernel
};

Encoded encode_window(WhisperModel& m, int n_frames, int threads) {
  SessionPtr session = open_session(&m);
  WhisperSession* s = as_whisper(session);
  s->n_threads = threads;
  std::vector<float> mel(static_cast<size_t>(80) * n_frames);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
  int T = 0;
  EXPECT_EQ(w::encode(*s, m, mel.data(), 80, n_frames, true, &T), 0);
  EXPECT_EQ(T, n_frames / 2);
  Encoded e;
  for (ggml_tensor* t = ggml_get_first_tensor(s->compute_ctx); t != nullptr; t = ggml_get_next_tensor(s->compute_ctx, t)) {
    if (transcribe::is_processor_product(t) || transcribe::is_processor_attention(t)) ++e.kernel_nodes;
    if (t->op != GGML_OP_MUL_MAT) continue;
    ggml_backend_t b = ggml_backend_sched_get_tensor_backend(s->sched, t);
    if (b != nullptr && std::string(ggml_backend_name(b)) != "CPU") ++e.products_off_cpu;
  }
  e.out = download(s->enc_out);
  return e;
}

// Head width 64 and 100 frames: every product of the pass, attention's
// included, is large enough for the accelerator to take it. A model with
// quantized matrices, and a session with more threads than BLAS serves
// well, keep to the CPU, so they agree as closely.
TEST(WhisperAccelerator, EncoderAgreesWithTheProcessorOnly) {
  testkit::init_cpu_only_backends();
  for (const bool kernel : {true, false}) {
    if (kernel && !transcribe::processor_kernel_on()) continue;
    transcribe::set_processor_products(kernel);
    SCOPED_TRACE(kernel ? "blocked kernel" : "ggml's products");
    for (ggml_type matrix : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
      SCOPED_TRACE(ggml_type_name(matrix));
      testkit::WhisperFixture f;
      f.d_model = 128;
      f.n_heads = 2;
      f.ffn_dim = 256;
      f.matrix = matrix;
      f.conv = matrix == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
      const testkit::GgufBuilder b = testkit::whisper_gguf(f);
      testkit::TempFolder dir;
      ModelPtr cpu, accel;
      transcribe_load_params p = cpu_params();
      ASSERT_EQ(load_file(b, dir, cpu, &p, "cpu.gguf"), 0);
      p.backend_request = TRANSCRIBE_BACKEND_CPU_ACCEL;
      ASSERT_EQ(load_file(b, dir, accel, &p, "accel.gguf"), 0);
      WhisperModel* mc = as_whisper(cpu);
      WhisperModel* ma = as_whisper(accel);
      if (!has_accelerator(*ma)) GTEST_SKIP() << "no accelerator backend is installed";
      // Above the engine's limit (half the processors) the CPU alone computes,
      // as without an accelerator.
      const int limit = transcribe::accel_max_threads(transcribe::usable_cpu_count());
      for (int threads : {1, limit + 1}) {
        SCOPED_TRACE(threads);
        const bool accelerated = matrix != GGML_TYPE_Q8_0 && threads <= limit;
        SessionPtr sc = open_session(mc);
        SessionPtr sa = open_session(ma);
        as_whisper(sc)->n_threads = threads;
        as_whisper(sa)->n_threads = threads;
        EXPECT_FALSE(w::cpu_accelerated(*as_whisper(sc), *mc));
        EXPECT_EQ(w::cpu_accelerated(*as_whisper(sa), *ma), accelerated);
        EXPECT_EQ(w::scheduler_backends(*as_whisper(sa), *ma).size(), accelerated ? ma->devices.backends.size() : 1u);
        EXPECT_TRUE(w::encoder_flash(*as_whisper(sc), *mc));
        EXPECT_EQ(w::encoder_flash(*as_whisper(sa), *ma), kernel || !accelerated);
        const Encoded want = encode_window(*mc, 200, threads);
        const Encoded got = encode_window(*ma, 200, threads);
        EXPECT_EQ(want.products_off_cpu, 0);
        EXPECT_EQ(got.products_off_cpu > 0, accelerated && !kernel);
        EXPECT_EQ(got.kernel_nodes > 0, kernel);
        EXPECT_EQ(want.kernel_nodes, got.kernel_nodes);
        ASSERT_EQ(got.out.size(), want.out.size());
        float scale = 0.0f, worst = 0.0f;
        for (size_t i = 0; i < want.out.size(); ++i) {
          scale = std::max(scale, std::fabs(want.out[i]));
          worst = std::max(worst, std::fabs(got.out[i] - want.out[i]));
        }
        ASSERT_GT(scale, 0.0f);
        EXPECT_LE(worst, 1e-4f * scale);
      }
    }
  }
  transcribe::set_processor_products(true);
}

TEST(WhisperAccelerator, ScriptedRunMatchesTheProcessorOnly) {
  using namespace whisper_run_test;
  testkit::LogCapture log;
  testkit::init_cpu_only_backends();
  const testkit::GgufBuilder b = hello_world_f16_gguf();
  const std::vector<float> pcm = audio(32000 + 160);
  ScriptedModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ScriptedModel accel(b, TRANSCRIBE_BACKEND_CPU_ACCEL);
  ASSERT_TRUE(cpu.ok() && accel.ok()) << log.dump();
  const auto* model = dynamic_cast<const WhisperModel*>(accel.model);
  ASSERT_NE(model, nullptr);
  if (!has_accelerator(*model)) GTEST_SKIP() << "no accelerator backend is installed";
  RunOptions o;
  const Result want = run(cpu, pcm, o);
  const Result got = run(accel, pcm, o);
  ASSERT_EQ(want.status, 0) << log.dump();
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(got.text, "hello worldhello world");
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.segments, want.segments);
  EXPECT_EQ(got.language, want.language);
}

}  // namespace
