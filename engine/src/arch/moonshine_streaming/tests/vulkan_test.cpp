// The scripted streaming model on the software Vulkan device, chosen by
// automatic selection: a stream gives the processor's text, and a batch
// takes the batched decode (the primary is a GPU) and gives the
// processor's texts.
#include "ms_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"

namespace {

using namespace ms_test;
using testkit::MoonshineScript;

// Compares a model on the Vulkan device with the same model on the processor, first as a stream
// and then as a batch. stream_text plays a whole utterance in 100 ms feeds, finalizes, takes the
// committed text and resets the session, so the same Loaded can be used again for the batch.
// Reference texts come from single runs on the processor, and the batch on the GPU must reproduce
// both text and status for each utterance.
std::string stream_text(Loaded& m, const std::vector<float>& pcm) {
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(m.session, nullptr, &sp), 0);
  for (size_t at = 0; at < pcm.size(); at += 1600)
    EXPECT_EQ(transcribe_stream_feed(m.session, pcm.data() + at, static_cast<int32_t>(std::min<size_t>(1600, pcm.size() - at)),
                                     nullptr),
              0);
  EXPECT_EQ(transcribe_stream_finalize(m.session, nullptr), 0);
  transcribe_stream_text_info info{};
  info.struct_size = sizeof info;
  EXPECT_EQ(transcribe_stream_text(m.session, &info), 0);
  const std::string text = info.committed;
  transcribe_stream_reset(m.session);
  return text;
}

TEST(MoonshineStreamingVulkan, StreamAndBatchMatchTheProcessor) {
  testkit::LogCapture log;
  // Registers backends with the default parameters instead of the processor-only helper, so that
  // automatic selection has a GPU to find.
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::MoonshineStreamingFixture f = testkit::moonshine_streaming_script_fixture();
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  const testkit::GgufBuilder b = testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld, f);
  const testkit::GgufBuilder chain = testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain, f);
  const std::vector<float> a = audio(320 * 30);
  // The two clips have 30 and 90 frames, so the batch has to handle rows of unequal length.
  const std::vector<float> c = audio(320 * 90, 0.2f);

  Loaded cpu(b, TRANSCRIBE_BACKEND_CPU);
  Loaded gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(cpu.ok() && gpu.ok()) << log.dump();
  // Stops the test if selection fell back to the processor, since the comparisons would then prove
  // nothing about the GPU.
  ASSERT_EQ(gpu.msm()->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const std::string want = stream_text(cpu, a);
  EXPECT_EQ(want, "Hello world");
  EXPECT_EQ(stream_text(gpu, a), want) << log.dump();

  Loaded cpu_chain(chain, TRANSCRIBE_BACKEND_CPU);
  Loaded gpu_chain(chain, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(cpu_chain.ok() && gpu_chain.ok()) << log.dump();
  for (Loaded* m : {&gpu, &gpu_chain}) {
    // Pairs each GPU model with the processor model built from the same file.
    Loaded& ref = m == &gpu ? cpu : cpu_chain;
    const Result r1 = run(ref, a);
    const Result r2 = run(ref, c);
    ASSERT_EQ(run_batch(*m, {a.data(), c.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())}), 0)
        << log.dump();
    // Equal texts alone would not reveal a serial fallback, so the strategy is checked as well.
    EXPECT_EQ(m->trace.strategy, transcribe::moonshine::BatchStrategy::kBatched);
    ASSERT_EQ(m->session->batch_results.size(), 2u);
    EXPECT_EQ(m->session->batch_results[0].text, r1.text) << log.dump();
    EXPECT_EQ(m->session->batch_results[1].text, r2.text) << log.dump();
    // Compared with the reference and not with 0, because the endless script can end in a
    // truncation status.
    EXPECT_EQ(m->session->batch_results[0].status, r1.status);
    EXPECT_EQ(m->session->batch_results[1].status, r2.status);
  }
}

}  // namespace
