// FunASR-Nano under the switches read once per process or at session
// creation, one ctest entry each: no repetition guard, no flash attention,
// tensor dumps.
#include "funasr_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <cstdlib>
#include <filesystem>

namespace {

using namespace funasr_test;
using namespace transcribe::funasr_nano;

// Checks behaviour that depends on switches fixed for the process or the session, so these tests
// hold only when started with the matching switch set. Without the guard a looping script runs
// until its token budget ends. With flash attention off, or with dumps on, a batch of two that
// could otherwise be batched is decoded serially, seen by the batched cache staying null. The
// tests after the first call the batch hook directly and clear the old results themselves.
TEST(NanoNoGuard, LoopingOutputRunsToTheBudget) {
  init_cpu_backends();
  testkit::LogCapture log;
  std::unique_ptr<ScriptedModel> slot;
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kForever);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // Half a second of audio allows 0.5 * 12 = 6 tokens, so the floor of 256 applies. The text up to
  // the cut is kept along with the truncation status.
  EXPECT_EQ(r.text, testkit::funasr_nano_script_text(FunAsrNanoScript::kForever, 256));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "funasr_nano run: output truncated at 256 tokens")) << log.dump();
}

TEST(NanoNoFlash, EncoderKeepsFlashAndTheBatchGoesSerial) {
  init_cpu_backends();
  std::unique_ptr<ScriptedModel> slot;
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  FunAsrNanoSession* s = as_nano(m);
  EXPECT_FALSE(s->decoder_use_flash);
  EXPECT_FALSE(s->encoder_use_flash);
  const auto* model = dynamic_cast<const FunAsrNanoModel*>(m.model);
  // The graphs below are built in this context, so it has to exist first. They are inspected and
  // not computed; 32 << 20 bytes is 32 MiB.
  ASSERT_EQ(transcribe::new_compute_ctx(*s, transcribe::fixed_graph_budget(0, static_cast<size_t>(32) << 20)), 0);
  const FunAsrNanoEncoderGraph eg = build_encoder_graph(s->compute_ctx, model->weights, model->hparams, 9);
  const FunAsrNanoAdaptorGraph ag = build_adaptor_graph(s->compute_ctx, model->weights, model->hparams, 9);
  ASSERT_NE(eg.graph, nullptr);
  ASSERT_NE(ag.graph, nullptr);
  // Both session flags are false, yet the graph has the operator: the two builders take no flag
  // from the session.
  EXPECT_TRUE(has_op(eg.graph, GGML_OP_FLASH_ATTN_EXT));
  EXPECT_TRUE(has_op(ag.graph, GGML_OP_FLASH_ATTN_EXT));

  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "hello world");
  const std::vector<float> a = audio(16000), b = audio(9000);
  // The results are cleared by hand here because the hook is called directly.
  m.session->batch_results.clear();
  const float* pcm[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 9000};
  ASSERT_EQ(run_batch(m.session, pcm, counts, 2, nullptr), 0);
  EXPECT_EQ(s->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text, "hello world");
}

TEST(NanoDumps, TapsAreWrittenWithTheirStages) {
  init_cpu_backends();
  // The folder has to be ready before dumping is initialised, and both come before the model is
  // loaded and run.
  const std::filesystem::path dir = testkit::fresh_dump_folder();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(transcribe::dump_init());
  std::unique_ptr<ScriptedModel> slot;
  // Twelve letters keep the decoder going long enough to reach the gen8 logits tap.
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kTwelve);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "ABCDEFGHIJKL");
  // 16000 samples: 49 LFR rows of 12 values; the adaptor's rows are 16 wide.
  const std::string logits = "[" + std::to_string(testkit::kChatTokens) + "]";
  // Name, stage and shape of the expected dumps. The token embeddings have 102 rows both before
  // and after the audio is injected, because the audio rows overwrite placeholders already in the
  // prompt and do not lengthen it.
  const std::vector<testkit::ExpectedTap> taps = {
      {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn", "[49, 12]"},
      {"enc.embed.out", "encoder.embed.pos_added", "[49, 12]"},
      {"enc.encoders0.0.out", "encoder.encoders0.0", "[49, 16]"},
      {"enc.encoders.0.out", "encoder.encoders.0", "[49, 16]"},
      {"enc.encoders.1.out", "encoder.encoders.mid", "[49, 16]"},
      {"enc.after_norm.out", "encoder.after_norm", "[49, 16]"},
      {"enc.tp_encoders.0.out", "encoder.tp_encoders.0", "[49, 16]"},
      {"enc.tp_norm.out", "encoder.tp_norm", "[49, 16]"},
      {"adaptor.linear1.out", "adaptor.linear1", "[49, 32]"},
      {"adaptor.linear2.out", "adaptor.linear2", "[49, 16]"},
      {"adaptor.blocks.0.out", "adaptor.blocks.0", "[49, 16]"},
      {"adaptor.out", "adaptor.out", "[49, 16]"},
      {"dec.token_emb", "dec.token_emb", "[102, 16]"},
      {"dec.inputs_embeds.with_audio", "dec.audio_injected", "[102, 16]"},
      {"dec.block.0.out", "dec.block.0", "[102, 16]"},
      {"dec.block.1.out", "dec.block.last", "[102, 16]"},
      {"dec.out_before_head", "dec.out_before_head", "[102, 16]"},
      {"dec.logits_raw.prefill", "decoder.logits.prefill", logits},
      {"dec.logits_raw.gen8", "decoder.logits.gen8", logits},
  };
  testkit::expect_dumped(dir, taps);

  // With dumping active the batch goes serial.
  const std::vector<float> a = audio(16000), b = audio(8000);
  m.session->batch_results.clear();
  const float* pcm[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 8000};
  ASSERT_EQ(run_batch(m.session, pcm, counts, 2, nullptr), 0);
  // Two good utterances would otherwise be decoded together, so the null cache shows that dumping
  // chose the serial path.
  EXPECT_EQ(as_nano(m)->kv_batched.k, nullptr);
  EXPECT_EQ(m.session->batch_results[0].text, "ABCDEFGHIJKL");
}

}  // namespace
