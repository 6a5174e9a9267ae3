// MOSS under switches read once per process: no repetition guard, the
// per-operation profile, and tensor dumps of a single-graph and of a
// chunked prefill. Each suite runs as its own ctest entry.
#include "moss_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"

#include <filesystem>

namespace {

using namespace moss_test;
using testkit::MossScript;


// The same endless script that stops at one x under the guard now fills the whole budget, giving
// 256 copies and the truncation status instead of the repetition one. The body sets no switch, so
// the guard has to be off when the process starts.
TEST(MossNoGuard, EndlessOutputRunsToTheBudget) {
  init_cpu_backends();
  testkit::LogCapture log;
  ScriptedModel m(MossScript::kForever);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(r.text, std::string(256, 'x'));
  EXPECT_EQ(m.moss()->repetition, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moss run: output truncated at 256 tokens")) << log.dump();
}

TEST(MossPerfDebug, RunsPrintTheirProfile) {
  init_cpu_backends();
  testkit::LogCapture log;
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(run(m, audio(16000)).status, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile] === MOSS run: mel=")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "(decoder_use_flash=1 encoder_use_flash=1)"));
  // The counts follow from 16000 samples: 12 full windows of two placeholders plus one for the 640
  // left make T_enc 25. With a prefix of 3, one marker digit and a suffix of 6 the prompt is 35.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "steps=7  T_prompt=35  T_enc=25")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile] step compute total="));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile] step overhead: input_set total="));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile] ENCODE per-op wall (node-by-node) total="));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile] DECODE per-op wall (node-by-node) total="));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile]   MUL_MAT")) << log.dump();
  // A run that fails prints none.
  log.clear();
  // A context of 100 can't hold 35 prompt tokens plus the 256 reserved for output, so this run
  // stops at the length check. The log was cleared because profile lines of the first run would
  // otherwise fail the last expectation.
  ScriptedModel tight(testkit::moss_scripted_gguf(MossScript::kSpeakers), TRANSCRIBE_BACKEND_CPU, 0, 100);
  ASSERT_TRUE(tight.ok());
  EXPECT_EQ(run(tight, audio(16000)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_FALSE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile]")) << log.dump();
}

// Every tap with its stage and shape, in a folder emptied first.
TEST(MossDumps, EncoderAdaptorAndPrefillTaps) {
  init_cpu_backends();
  const std::filesystem::path dir = testkit::fresh_dump_folder();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(transcribe::dump_init());
  // This script has a longer transcript, so that decoding reaches the gen8 tap. The speaker script
  // logs only 7 steps for the same audio.
  ScriptedModel m(MossScript::kTwelve);
  ASSERT_TRUE(m.ok());
  const transcribe_run_params on = run_params(true, 1);
  const Result r = run(m, audio(16000), &on);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.raw_text, "[S1]abcdefghijk");
  // Encoder taps have the 4 rows of one window, while the merge and adaptor taps have the 25
  // placeholder rows of the whole audio. Decoder taps have one row per prompt token, 35, and the
  // logits are a single row of 284. The stage of the final block is named last, not by its index.
  const std::vector<testkit::ExpectedTap> taps = {
      {"enc.mel.in", "frontend.mel.norm", "[8, 8]"},
      {"enc.pos_add.out", "enc.pos_add", "[4, 16]"},
      {"enc.block.0.out", "enc.block.0", "[4, 16]"},
      {"enc.block.1.out", "enc.block.last", "[4, 16]"},
      {"enc.ln_post.out", "enc.ln_post", "[4, 16]"},
      {"enc.merge.out", "enc.merge", "[25, 32]"},
      {"enc.adaptor.out", "enc.adaptor", "[25, 16]"},
      {"dec.token_emb", "dec.token_emb", "[35, 16]"},
      {"dec.audio_injected", "dec.audio_injected", "[35, 16]"},
      {"dec.block.0.out", "dec.block.0", "[35, 16]"},
      {"dec.block.1.out", "dec.block.last", "[35, 16]"},
      {"dec.out_before_head", "dec.out_before_head", "[35, 16]"},
      {"dec.logits_raw", "dec.logits_raw", "[284]"},
      {"dec.logits_raw.gen8", "dec.logits_raw.gen", "[284]"},
  };
  testkit::expect_dumped(dir, taps);
  // With dumping active the batch goes serial.
  const std::vector<float> a = audio(16000);
  const std::vector<float> b = audio(8000);
  const std::vector<const float*> pcm = {a.data(), b.data()};
  ASSERT_EQ(run_batch(m, pcm, {16000, 8000}, &on), 0);
  // The batched cache is created only by the batched decode, so a null pointer shows that the two
  // utterances ran one after the other. The status and text alone would not tell the two paths
  // apart.
  EXPECT_EQ(m.moss()->kv_batched.k, nullptr);
  EXPECT_EQ(m.session->batch_results[0].raw_text, "[S1]abcdefghijk");
}

// Expects a chunk size of 16 set for the process, since the body sets none. The 35-token prompt
// then exceeds one chunk, the run warns, and the embedding and block taps are skipped while the
// logits are still written. A folder emptied first is what makes the absence of a file meaningful.
TEST(MossChunkedDumps, OnlyTheLogitsOfAChunkedPrefill) {
  init_cpu_backends();
  const std::filesystem::path dir = testkit::fresh_dump_folder();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(transcribe::dump_init());
  testkit::LogCapture log;
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(run(m, audio(16000)).status, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moss run: T_prompt=35 exceeds the 16-token prefill chunk")) << log.dump();
  EXPECT_TRUE(testkit::dumped_tap(dir, "dec.logits_raw").written);
  EXPECT_FALSE(testkit::dumped_tap(dir, "dec.token_emb").written);
  EXPECT_FALSE(testkit::dumped_tap(dir, "dec.block.0.out").written);
}

}  // namespace
