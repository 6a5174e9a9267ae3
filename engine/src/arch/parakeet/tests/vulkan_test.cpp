// The scripted RNN-T model on the software Vulkan device: the processor's
// text, and an encoder output within F16 tolerance of the processor's; the
// scripted cache-aware stream commits the processor's text.
#include "stream_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <gtest/gtest.h>

namespace {

using namespace parakeet_test;

// Builds one scripted GGUF and loads it twice, first with the helper's processor parameters and
// then with automatic device choice. Both sessions run the same clip, and the test compares the
// texts first and the encoder outputs second.
TEST(ParakeetVulkan, ScriptedRnntMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::ParakeetScript script;
  script.head = "rnnt";
  script.matrix = GGML_TYPE_F16;
  const testkit::GgufBuilder b = testkit::parakeet_scripted_gguf(script);
  testkit::TempFolder dir;
  const std::vector<float> pcm = tone(24000);
  const transcribe_run_params p = run_params();

  ModelPtr cpu;
  ASSERT_EQ(load_file(b, dir, cpu, nullptr, "cpu.gguf"), 0);
  SessionPtr cs = open_session(cpu.get());
  ASSERT_EQ(transcribe::parakeet::run(cs.get(), pcm.data(), 24000, &p), 0) << log.dump();

  transcribe_load_params auto_params = cpu_params();
  // Automatic choice leaves the device to the loader, which is why the primary device is asserted
  // to be Vulkan right after loading. Without that check, the test could compare the processor
  // with itself and still pass.
  auto_params.backend_request = TRANSCRIBE_BACKEND_AUTO;
  ModelPtr gpu;
  ASSERT_EQ(load_file(b, dir, gpu, &auto_params, "gpu.gguf"), 0) << log.dump();
  ASSERT_EQ(as_parakeet(gpu)->devices.primary_kind, transcribe::kKindVulkan) << gpu->backend_name;
  SessionPtr gs = open_session(gpu.get());
  ASSERT_EQ(transcribe::parakeet::run(gs.get(), pcm.data(), 24000, &p), 0) << log.dump();

  EXPECT_EQ(gs->text, cs->text);
  // The fixed text catches the case where both devices agree on the same wrong answer.
  EXPECT_EQ(gs->text, "hello world");
  const std::vector<float>& a = as_parakeet(cs)->enc_host;
  const std::vector<float>& g = as_parakeet(gs)->enc_host;
  // This has to be a fatal check, because the loop below indexes both vectors by the size of the
  // first.
  ASSERT_EQ(a.size(), g.size());
  double diff = 0.0, scale = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::abs(static_cast<double>(a[i]) - g[i]));
    scale = std::max(scale, std::abs(static_cast<double>(a[i])));
  }
  // The bound is relative: the largest difference divided by the processor's largest magnitude.
  // With a peak of 5.0, a difference up to 0.1 passes. An empty or all-zero processor output gives
  // 0/0, which is not a number and fails the comparison.
  EXPECT_LE(diff / scale, 2e-2);
}

TEST(ParakeetVulkan, ScriptedCacheAwareStreamCommitsTheProcessorText) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::ParakeetScript script;
  script.head = "rnnt";
  script.stream_style = "cache_aware";
  script.vocab = 48;
  script.chain = testkit::parakeet_token_chain(25);
  const testkit::GgufBuilder b = testkit::parakeet_scripted_gguf(script);
  testkit::TempFolder dir;
  const std::vector<float> pcm = tone(12800);
  std::vector<std::string> texts;
  // The processor goes first, so `texts[0]` is the reference and `texts[1]` is the result to
  // compare with it.
  for (const int32_t request : {TRANSCRIBE_BACKEND_CPU, TRANSCRIBE_BACKEND_AUTO}) {
    transcribe_load_params lp = cpu_params();
    lp.backend_request = request;
    ModelPtr m;
    ASSERT_EQ(load_file(b, dir, m, &lp, request == TRANSCRIBE_BACKEND_CPU ? "cpu.gguf" : "gpu.gguf"), 0) << log.dump();
    if (request != TRANSCRIBE_BACKEND_CPU) {
      ASSERT_EQ(as_parakeet(m)->devices.primary_kind, transcribe::kKindVulkan) << m->backend_name;
    }
    SessionPtr s = open_session(m.get());
    // `ext` is a named local because `sp` keeps its address, and it must still exist when the
    // stream begins.
    const transcribe_parakeet_stream_ext ext = pkst(0);
    const transcribe_stream_params sp = stream_params(&ext);
    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, &sp), 0) << log.dump();
    // A clip of 12800 samples makes eight feeds of 1600 and one finalize, so nine records.
    const std::vector<StreamStep> steps = feed_in_pieces(s.get(), pcm, 1600);
    for (const StreamStep& st : steps) ASSERT_EQ(st.status, 0) << log.dump();
    // All statuses were asserted to be zero, so the last record is the one from finalize and holds
    // the text committed at the end of the stream.
    texts.push_back(steps.back().committed);
  }
  EXPECT_EQ(texts[1], texts[0]);
  // Checking the start of the text against a literal also rejects two equal but empty results,
  // since `substr(0, 5)` of an empty string is empty.
  EXPECT_EQ(texts[0].substr(0, 5), "abcde");
}

}  // namespace
