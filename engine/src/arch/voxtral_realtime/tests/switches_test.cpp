// Switches read once per process, each in its own test entry: flash
// attention off, and tensor dumps.
#include "vr_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>

namespace {

using namespace vr_test;
using testkit::VrScript;

// Nothing in the body turns flash attention off: the process has to be started that way. The two
// flag checks fail if it was not, and the rest would then prove nothing.
TEST(VrNoFlash, SoftMaxAttentionGivesTheSameTranscripts) {
  init_cpu_backends();
  CModel m(VrScript::chain);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m.vr()->flash_encoder);
  EXPECT_FALSE(m.vr()->flash_decoder);
  const transcribe_run_params plain = drafts(0);
  const Result a = run(m, audio(16000), &plain);
  ASSERT_EQ(a.status, 0);
  // The chain script's letters are known, so the slower attention is checked against fixed text
  // and not only against itself.
  EXPECT_EQ(a.text.substr(0, 5), "abcde");
  const transcribe_run_params speculative = drafts(4);
  EXPECT_EQ(run(m, audio(16000), &speculative).raw_text, a.raw_text);
  // Batches run one by one without flash attention.
  const std::vector<float> x = audio(16000);
  const std::vector<const float*> pcm = {x.data(), x.data()};
  const std::vector<int32_t> n = {16000, 16000};
  ASSERT_EQ(vr::run_batch(m.session, pcm.data(), n.data(), 2, nullptr), 0);
  // The batched graphs are refused without flash attention, so the batch has to fall back to
  // serial runs. The missing batched cache shows that it did.
  EXPECT_EQ(m.vr()->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text.substr(0, 5), "abcde");
}

// Each dump test has a folder of its own, emptied first, so that a tap of
// one run cannot pass for the other's.
TEST(VrDumps, OfflineTapsAreWrittenWithTheirGroups) {
  init_cpu_backends();
  const std::filesystem::path dir = testkit::fresh_dump_folder();
  ASSERT_FALSE(dir.empty());
  // Must succeed before the model runs, or no tap would be written and the checks below would fail
  // for the wrong reason.
  ASSERT_TRUE(transcribe::dump_init());
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "Hello world");
  // The lengths follow from the clip: 32 + 25 + 41 = 98 audio tokens. The encoder has two frames
  // per token, 196, and the mel input four, 392. The logits have one value per vocabulary entry,
  // 291, for a single position.
  const std::vector<testkit::ExpectedTap> taps = {
      {"enc.mel.in", "frontend.mel", "[16, 392]"},       {"enc.block.0.out", "enc.block", "[196, 32]"},
      {"enc.block.1.out", "enc.block", "[196, 32]"},     {"enc.embedder.out", "enc", "[196, 32]"},
      {"enc.out", "enc", "[196, 32]"},                   {"proj.out", "proj", "[98, 32]"},
      {"dec.token_emb", "dec", "[98, 32]"},              {"dec.audio_injected", "dec", "[98, 32]"},
      {"dec.block.0.out", "dec", "[98, 32]"},            {"dec.block.1.out", "dec", "[98, 32]"},
      {"dec.out_before_head", "dec", "[98, 32]"},        {"dec.logits_raw", "dec", "[291]"},
      {"dec.logits_raw.gen8", "dec", "[291]"}};
  testkit::expect_dumped(dir, taps);
  // While dumping batches run one by one.
  const std::vector<float> x = audio(8000);
  const std::vector<const float*> pcm = {x.data(), x.data()};
  const std::vector<int32_t> n = {8000, 8000};
  ASSERT_EQ(vr::run_batch(m.session, pcm.data(), n.data(), 2, nullptr), 0);
  // Two good utterances would normally share a batched cache; its absence shows that they ran one
  // by one.
  EXPECT_EQ(m.vr()->kv_batched.k, nullptr);
}

// The dumps come from the final step, so the stream has to be finalized before the folder is
// checked.
TEST(VrStreamDumps, FinalStreamTapsAreWritten) {
  init_cpu_backends();
  const std::filesystem::path dir = testkit::fresh_dump_folder();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(transcribe::dump_init());
  CModel m(VrScript::chain);
  ASSERT_TRUE(m.ok());
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  ASSERT_EQ(transcribe_stream_begin(m.session, nullptr, &sp), 0);
  const std::vector<float> pcm = audio(32000);
  // Two seconds in a single feed. The update record is optional, here and in finalize.
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
  ASSERT_EQ(transcribe_stream_finalize(m.session, nullptr), 0);
  const vr::Session* s = m.vr();
  const auto* model = dynamic_cast<const vr::Model*>(m.model);
  ASSERT_NE(model, nullptr);
  // The token count is read after finalize, when the closing padding is included. It goes into the
  // expected shape, so a count of zero would make that check empty.
  ASSERT_GT(s->n_audio_tokens, 0);
  // The stream writes its embeddings with the shape (hidden, tokens).
  const std::string logits = "[" + std::to_string(model->hparams.vocab_size) + "]";
  const std::string proj =
      "[" + std::to_string(model->hparams.hidden_size) + ", " + std::to_string(s->n_audio_tokens) + "]";
  testkit::expect_dumped(dir, {{"proj.out", "proj", proj},
                               {"stream.logits_raw", "stream", logits},
                               {"stream.logits_raw.gen8", "stream", logits}});
  // Only the stream's taps: no offline run wrote into this folder.
  EXPECT_FALSE(testkit::dumped_tap(dir, "enc.out").written);
}

TEST(VrStreamTiming, FinalStepReportsTimesAndMemory) {
  init_cpu_backends();
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  ASSERT_EQ(transcribe_stream_begin(m.session, nullptr, &sp), 0);
  const std::vector<float> pcm = audio(20000);
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
  // 20000 samples are more than the default step of 16000, so this feed has already run a step.
  // The report must still wait for the final one.
  EXPECT_FALSE(log.has(-1, "[stream-timing]"));
  ASSERT_EQ(transcribe_stream_finalize(m.session, nullptr), 0);
  // Exactly one line of each kind: the report is made for the stream as a whole and not for each
  // step.
  EXPECT_EQ(log.count(-1, "[stream-timing] mel="), 1u) << log.dump();
  EXPECT_EQ(log.count(-1, "[stream-mem] retained PCM="), 1u) << log.dump();
}

}  // namespace
