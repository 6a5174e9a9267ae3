// The two-speaker scripted run on the software Vulkan device gives the
// processor's speaker-attributed transcript.
#include "multitalker_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/parakeet_scripted/parakeet_diarized.hpp"

#include <gtest/gtest.h>

namespace {

using namespace multitalker_test;

// Runs one scripted file and one tone through two models, first on the processor and then on the
// device chosen by the automatic request, and takes the processor's session as the reference for
// the second.
TEST(ParakeetMultitalkerVulkan, TwoSpeakersMatchTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::ParakeetDiarizedScript script;
  script.speakers = {0, 1};
  const testkit::GgufBuilder b = testkit::parakeet_diarized_gguf(script);
  testkit::TempFolder dir;
  // Half a second: four chunks for the diarizer and each speaker.
  const int n = kRate / 2;
  const std::vector<float> pcm = tone(n);
  const transcribe_run_params p = diarized();

  // Each model is declared before its session, so reverse destruction order releases the session
  // first.
  ModelPtr cpu;
  ASSERT_EQ(load_file(b, dir, cpu, nullptr, "cpu.gguf"), 0) << log.dump();
  SessionPtr cs = open_session(cpu.get());
  ASSERT_EQ(transcribe::parakeet::run(cs.get(), pcm.data(), n, &p), 0) << log.dump();

  // Only the backend request differs from the processor parameters.
  transcribe_load_params auto_params = cpu_params();
  auto_params.backend_request = TRANSCRIBE_BACKEND_AUTO;
  ModelPtr gpu;
  ASSERT_EQ(load_file(b, dir, gpu, &auto_params, "gpu.gguf"), 0) << log.dump();
  // Without this check, an automatic choice of the processor would compare it with itself and
  // still pass.
  ASSERT_EQ(as_parakeet(gpu)->devices.primary_kind, transcribe::kKindVulkan) << gpu->backend_name;
  SessionPtr gs = open_session(gpu.get());
  ASSERT_EQ(transcribe::parakeet::run(gs.get(), pcm.data(), n, &p), 0) << log.dump();

  // The literal pins the reference itself, so two equally wrong transcripts cannot pass.
  EXPECT_EQ(cs->text, "hello world hello world");
  EXPECT_EQ(gs->text, cs->text);
  // Fatal on a mismatch, because the loop indexes both lists by the processor's count.
  ASSERT_EQ(gs->segments.size(), cs->segments.size());
  for (size_t i = 0; i < cs->segments.size(); ++i) {
    EXPECT_EQ(gs->segments[i].speaker_id, cs->segments[i].speaker_id);
    EXPECT_EQ(gs->segments[i].t0_ms, cs->segments[i].t0_ms);
  }
  ASSERT_EQ(gs->speaker_segments.size(), cs->speaker_segments.size());
  // Here the end times are compared, where the loop above compares starts.
  for (size_t i = 0; i < cs->speaker_segments.size(); ++i) {
    EXPECT_EQ(gs->speaker_segments[i].speaker_id, cs->speaker_segments[i].speaker_id);
    EXPECT_EQ(gs->speaker_segments[i].t1_ms, cs->speaker_segments[i].t1_ms);
  }
}

}  // namespace
