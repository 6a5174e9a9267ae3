// Switches read once per process, each in its own test entry: flash
// attention off, and tensor dumps.
#include "vr_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using namespace vr_test;
using testkit::VrScript;

TEST(VrNoFlash, SoftMaxAttentionGivesTheSameTranscripts) {
  init_cpu_backends();
  CModel m(VrScript::chain);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m.vr()->flash_encoder);
  EXPECT_FALSE(m.vr()->flash_decoder);
  const transcribe_run_params plain = drafts(0);
  const Result a = run(m, audio(16000), &plain);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.text.substr(0, 5), "abcde");
  const transcribe_run_params speculative = drafts(4);
  EXPECT_EQ(run(m, audio(16000), &speculative).raw_text, a.raw_text);
  // Batches run one by one without flash attention.
  const std::vector<float> x = audio(16000);
  const std::vector<const float*> pcm = {x.data(), x.data()};
  const std::vector<int32_t> n = {16000, 16000};
  ASSERT_EQ(vr::run_batch(m.session, pcm.data(), n.data(), 2, nullptr), 0);
  EXPECT_EQ(m.vr()->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text.substr(0, 5), "abcde");
}

TEST(VrDumps, OfflineTapsAreWrittenWithTheirGroups) {
  init_cpu_backends();
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(transcribe::dump_init());
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "Hello world");
  // While dumping batches run one by one.
  const std::vector<float> x = audio(8000);
  const std::vector<const float*> pcm = {x.data(), x.data()};
  const std::vector<int32_t> n = {8000, 8000};
  ASSERT_EQ(vr::run_batch(m.session, pcm.data(), n.data(), 2, nullptr), 0);
  EXPECT_EQ(m.vr()->kv_batched.k, nullptr);
  const std::map<std::string, std::string> groups = {
      {"enc.mel.in", "frontend.mel"},     {"enc.block.0.out", "enc.block"},   {"enc.block.1.out", "enc.block"},
      {"enc.embedder.out", "enc"},        {"enc.out", "enc"},                 {"proj.out", "proj"},
      {"dec.token_emb", "dec"},           {"dec.audio_injected", "dec"},      {"dec.block.0.out", "dec"},
      {"dec.block.1.out", "dec"},         {"dec.out_before_head", "dec"},     {"dec.logits_raw", "dec"},
      {"dec.logits_raw.gen8", "dec"}};
  for (const auto& [name, group] : groups) {
    SCOPED_TRACE(name);
    const std::filesystem::path json = std::filesystem::path(dir) / (name + ".json");
    ASSERT_TRUE(std::filesystem::exists(json));
    std::ifstream in(json);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"stage\": \"" + group + "\""), std::string::npos) << text;
  }
}

TEST(VrDumps, FinalStreamTapsAreWritten) {
  init_cpu_backends();
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(transcribe::dump_init());
  CModel m(VrScript::chain);
  ASSERT_TRUE(m.ok());
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  ASSERT_EQ(transcribe_stream_begin(m.session, nullptr, &sp), 0);
  const std::vector<float> pcm = audio(32000);
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
  ASSERT_EQ(transcribe_stream_finalize(m.session, nullptr), 0);
  const vr::Session* s = m.vr();
  for (const char* name : {"proj.out", "stream.logits_raw", "stream.logits_raw.gen8"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path json = std::filesystem::path(dir) / (std::string(name) + ".json");
    ASSERT_TRUE(std::filesystem::exists(json));
    std::ifstream in(json);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string group = std::string(name) == "proj.out" ? "proj" : "stream";
    EXPECT_NE(text.find("\"stage\": \"" + group + "\""), std::string::npos) << text;
    if (group == "proj") {
      EXPECT_NE(text.find(std::to_string(s->n_audio_tokens)), std::string::npos) << text;
    }
  }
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
  EXPECT_FALSE(log.has(-1, "[stream-timing]"));
  ASSERT_EQ(transcribe_stream_finalize(m.session, nullptr), 0);
  EXPECT_EQ(log.count(-1, "[stream-timing] mel="), 1u) << log.dump();
  EXPECT_EQ(log.count(-1, "[stream-mem] retained PCM="), 1u) << log.dump();
}

}  // namespace
