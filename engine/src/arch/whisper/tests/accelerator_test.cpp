// The processor with an accelerator backend beside it (BLAS where it is
// installed) against the CPU backend alone: the encoder takes the soft-max
// form there, and its output and a whole scripted run agree with the
// processor-only path.
#include "graph_runner.hpp"
#include "run_fixture.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace whisper_test;
namespace w = transcribe::whisper;

bool has_accelerator(const WhisperModel& m) { return m.devices.backends.size() > 1; }

std::vector<float> encode_window(WhisperModel& m, int n_frames) {
  SessionPtr session = open_session(&m);
  WhisperSession* s = as_whisper(session);
  std::vector<float> mel(static_cast<size_t>(80) * n_frames);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
  int T = 0;
  EXPECT_EQ(w::encode(*s, m, mel.data(), 80, n_frames, true, &T), 0);
  EXPECT_EQ(T, n_frames / 2);
  return download(s->enc_out);
}

// Head width 64 and 100 frames: every product of the pass, attention's
// included, is large enough for the accelerator to take it. A model with
// quantized matrices keeps to the CPU, so it agrees as closely.
TEST(WhisperAccelerator, EncoderAgreesWithTheProcessorOnly) {
  testkit::init_cpu_only_backends();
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
    SessionPtr sc = open_session(mc);
    SessionPtr sa = open_session(ma);
    const bool quantized = matrix == GGML_TYPE_Q8_0;
    EXPECT_FALSE(w::cpu_accelerated(*mc));
    EXPECT_EQ(w::cpu_accelerated(*ma), !quantized);
    EXPECT_EQ(w::scheduler_backends(*ma).size(), quantized ? 1u : ma->devices.backends.size());
    EXPECT_TRUE(w::encoder_flash(*as_whisper(sc), *mc));
    EXPECT_EQ(w::encoder_flash(*as_whisper(sa), *ma), quantized);

    const std::vector<float> want = encode_window(*mc, 200);
    const std::vector<float> got = encode_window(*ma, 200);
    ASSERT_EQ(got.size(), want.size());
    float scale = 0.0f, worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
      scale = std::max(scale, std::fabs(want[i]));
      worst = std::max(worst, std::fabs(got[i] - want[i]));
    }
    ASSERT_GT(scale, 0.0f);
    EXPECT_LE(worst, 1e-4f * scale);
  }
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
