// The scripted model on the software Vulkan device, chosen by automatic
// selection, with heads of 64 so that the device's attention kernels run:
// an offline run and a stream give the processor's texts.
#include "vr_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace vr_test;
using testkit::VrScript;

// Takes one stream through its whole life on the session: begin, feed, finalize, read the text,
// reset. The text is copied into a string before the reset, because the pointer in info belongs to
// the session. The test below calls this after an offline run on the same session, once per
// device, and compares the two texts.
std::string stream_text(CModel& m, const std::vector<float>& pcm) {
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(m.session, nullptr, &sp), 0);
  // The last piece is cut to what remains: 24000 samples make six feeds of 4000, while 9000 would
  // make 4000, 4000 and 1000. Empty audio feeds nothing.
  for (size_t at = 0; at < pcm.size(); at += 4000)
    EXPECT_EQ(transcribe_stream_feed(m.session, pcm.data() + at,
                                     static_cast<int32_t>(std::min<size_t>(4000, pcm.size() - at)), nullptr),
              0);
  EXPECT_EQ(transcribe_stream_finalize(m.session, nullptr), 0);
  transcribe_stream_text_info info{};
  // Tells the library which size of the struct the caller was compiled with; the other fields
  // start at zero, so text is null unless the call fills it.
  info.struct_size = sizeof info;
  EXPECT_EQ(transcribe_stream_text(m.session, &info), 0);
  const std::string text = info.text != nullptr ? info.text : "";
  transcribe_stream_reset(m.session);
  return text;
}

TEST(VrVulkan, OfflineRunAndStreamMatchTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::VoxtralRealtimeFixture f;
  f.script = VrScript::chain;
  f.enc_head_dim = 64;
  f.head_dim = 64;
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  const testkit::GgufBuilder b = testkit::voxtral_realtime_gguf(f);
  const std::vector<float> a = audio(24000);

  // The reference comes from the same builder and the same audio, so the device is the only
  // difference between the two models.
  CModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = run(cpu, a);
  ASSERT_EQ(want.status, 0) << log.dump();
  const std::string want_stream = stream_text(cpu, a);

  CModel gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const vr::Model*>(gpu.model);
  ASSERT_NE(model, nullptr);
  // Automatic selection may settle on the processor; without this check the test would then
  // compare the processor with itself and pass.
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = run(gpu, a);
  ASSERT_EQ(got.status, 0) << log.dump();
  // Ties the result to the script's known beginning, so that two equally wrong or empty texts do
  // not count as a match.
  EXPECT_EQ(got.text.substr(0, 5), "abcde");
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(stream_text(gpu, a), want_stream);
}

}  // namespace
