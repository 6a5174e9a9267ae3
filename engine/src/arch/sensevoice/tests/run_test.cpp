// Runs of the scripted model: through the C interface (tokens, text, raw
// text, language, segment; the prefix rows each option picks; the window
// warning; too short input; an all-blank head), and the batch hook through
// the internal header (equal and unequal lengths, the serial fallback, an
// abort, the shared times).
#include "scripted_run.hpp"

#include "kit/engine/log_capture.hpp"

#include <cstring>

namespace {

using namespace sensevoice_test;

TEST(SenseVoiceRun, ScriptedTranscriptThroughTheCInterface) {
  using namespace testkit;
  for (ggml_type matrix : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(matrix));
    SenseVoiceScript script;
    script.matrix = matrix;
    ScriptedModel m(script);
    ASSERT_TRUE(m.ok());
    const Result r = m.run(audio(16000));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ids(r), (std::vector<int32_t>{kSvEn, kSvHello, kSvWorld, kSvWithItn}));
    ASSERT_EQ(r.tokens.size(), 4u);
    EXPECT_EQ(r.tokens[0].text, "<|en|>");
    EXPECT_EQ(r.tokens[1].text, " hello");
    EXPECT_EQ(r.tokens[3].text, "<|withitn|>");
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.raw_text, "<|en|> hello world<|withitn|>");
    EXPECT_EQ(r.language, "en");
    EXPECT_EQ(transcribe_result_timestamp_kind(m.session), 0);
    EXPECT_EQ(m.sv()->valid, 1);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segment_texts[0], "hello world");
    EXPECT_EQ(r.segments[0].t0_ms, 0);
    EXPECT_EQ(r.segments[0].t1_ms, 1000);
  }
}

TEST(SenseVoiceRun, LanguageAndNormalisationPickThePrefixRows) {
  using namespace testkit;
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  // ids starts with the tag that the chosen language row produces. de gives the same leading tag
  // as auto, but because a language was requested the result's language stays empty. An itn of 1
  // picks the woitn row, 0 and 2 the withitn row.
  const struct {
    const char* language;
    int itn;
    std::vector<int32_t> ids;
    const char* result_language;
  } cases[] = {
      {"zh", 0, {kSvZh, kSvHello, kSvWorld, kSvWithItn}, ""},
      {"de", 0, {kSvEn, kSvHello, kSvWorld, kSvWithItn}, ""},
      {"auto", 1, {kSvEn, kSvHello, kSvWorld, kSvWoItn}, "en"},
      {nullptr, 2, {kSvEn, kSvHello, kSvWorld, kSvWithItn}, "en"},
      // The file's en row is empty: that position is blank.
      {"en", 0, {kSvHello, kSvWorld, kSvWithItn}, ""},
  };
  const auto pcm = audio(8000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language != nullptr ? c.language : "(null)");
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = c.language;
    p.itn = c.itn;
    const Result r = m.run(pcm, &p);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ids(r), c.ids);
    EXPECT_EQ(r.language, c.result_language);
    // The tags differ between the cases but are taken out of the text, so it stays the same.
    EXPECT_EQ(r.text, "hello world");
  }
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.keep_special_tags = 1;
  EXPECT_EQ(m.run(pcm, &p).text, "<|en|> hello world<|withitn|>");
}

TEST(SenseVoiceRun, WindowWarningShortInputAndAllBlank) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  {
    testkit::LogCapture log;
    // 480000 samples at 16 kHz are exactly 30000 ms, so the limit itself does not warn. The log is
    // checked before the second run, whose warning lands in the same capture.
    ASSERT_EQ(m.run(audio(30 * 16000)).status, 0);
    EXPECT_FALSE(log.has(TRANSCRIBE_LOG_WARN, "beyond the ~30 s window")) << log.dump();
    // 16 more samples are 1 ms past the limit. The message still says 30.0 s, as it shows one
    // decimal, and the run succeeds: long input is warned about, not refused.
    ASSERT_EQ(m.run(audio(30 * 16000 + 16)).status, 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on; accuracy "
                        "may degrade and memory use grows quadratically. Split long audio into <=30 s segments (e.g. "
                        "with VAD). See transcribe_capabilities.max_audio_ms."))
        << log.dump();
  }
  {
    testkit::LogCapture log;
    // 399 samples make no row after stacking, which is an error, unlike the all-blank run below,
    // which succeeds with nothing in it.
    const Result r = m.run(audio(399));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"))
        << log.dump();
    EXPECT_TRUE(r.text.empty());
  }
  testkit::SenseVoiceScript blank;
  blank.all_blank = true;
  ScriptedModel b(blank);
  ASSERT_TRUE(b.ok());
  const Result r = b.run(audio(8000));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_TRUE(r.text.empty());
  EXPECT_TRUE(r.segments.empty());
  // Status 0 does not imply a transcript; valid tells the two apart.
  EXPECT_EQ(b.sv()->valid, 0);
}

// Calls the hook directly. The batch size is taken from pcm alone, so n must hold a count for each
// pointer. Old results are cleared first, so the size checks see this batch only.
transcribe_status run_batch(ScriptedModel& m, const std::vector<const float*>& pcm, const std::vector<int32_t>& n,
                            const transcribe_run_params* p = nullptr) {
  m.session->batch_results.clear();
  return transcribe::sensevoice::run_batch(m.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), p);
}

TEST(SenseVoiceRunBatch, EachUtteranceEqualsItsSingleRun) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = "zh";
  // Equal lengths need no padding and so no masks; 10 rows beside 12 do.
  for (const std::vector<int>& rows : {std::vector<int>{12, 12, 12}, std::vector<int>{10, 12, 12}}) {
    std::vector<std::vector<float>> pcm;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (size_t i = 0; i < rows.size(); ++i) pcm.push_back(audio(samples_for_rows(rows[i]), 0.03f * (i + 1)));
    for (const auto& u : pcm) {
      ptrs.push_back(u.data());
      counts.push_back(static_cast<int32_t>(u.size()));
    }
    ASSERT_EQ(run_batch(m, ptrs, counts, &p), 0);
    const bool masks = rows[0] != rows[1];
    // ggml_get_tensor gives null for an unknown name. The lookup comes before the single runs,
    // which use the same session.
    EXPECT_EQ(ggml_get_tensor(m.session->compute_ctx, "batch.attn_pad_mask") != nullptr, masks);
    EXPECT_EQ(ggml_get_tensor(m.session->compute_ctx, "batch.conv_pad_mask") != nullptr, masks);
    // A copy, because the single runs below go through the same session.
    const auto results = m.session->batch_results;
    ASSERT_EQ(results.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Result single = m.run(pcm[i], &p);
      EXPECT_EQ(results[i].status, 0);
      EXPECT_EQ(results[i].text, single.text);
      EXPECT_EQ(results[i].raw_text, single.raw_text);
      EXPECT_EQ(results[i].language, single.language);
      ASSERT_EQ(results[i].segments.size(), 1u);
      EXPECT_EQ(results[i].segments[0].t1_ms, single.segments[0].t1_ms);
      EXPECT_EQ(results[i].tokens.size(), single.tokens.size());
      EXPECT_EQ(results[i].valid, 1);
    }
  }
}

TEST(SenseVoiceRunBatch, SharedTimesFallbackAndAbort) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  const auto a = audio(samples_for_rows(10));
  const auto b = audio(samples_for_rows(12));
  ASSERT_EQ(run_batch(m, {a.data(), b.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size())}), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  // Both items carry one shared figure, not a measurement of their own.
  EXPECT_EQ(m.session->batch_results[0].mel_us, m.session->batch_results[1].mel_us);
  EXPECT_EQ(m.session->batch_results[0].encode_us, m.session->batch_results[1].encode_us);

  // A null pointer sends the batch serial: that utterance gets 1 and an
  // empty result, the others their runs.
  ASSERT_EQ(run_batch(m, {a.data(), nullptr, b.data()}, {static_cast<int32_t>(a.size()), 100,
                                                          static_cast<int32_t>(b.size())}),
            0);
  // A reference into the session, so r is read before the next batch replaces its contents.
  const auto& r = m.session->batch_results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].text, "hello world");
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(r[1].text.empty());
  EXPECT_TRUE(r[1].tokens.empty());
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[2].text, "hello world");
  // Too short for one row also goes serial with its run's status.
  const auto tiny = audio(100);
  // The 100-sample item fails alone: the batch returns 0 and its neighbour is still transcribed.
  ASSERT_EQ(run_batch(m, {tiny.data(), a.data()}, {100, static_cast<int32_t>(a.size())}), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.session->batch_results[1].text, "hello world");

  // An abort before the second serial item: 13, one result kept.
  static int asked = 0;
  // asked is static because a lambda with captures cannot become a C function pointer. A static is
  // initialised once per process, so a repeated test needs this reset.
  asked = 0;
  // The first two queries pass and the third says stop, which comes after the first item is
  // finished, so its result remains.
  m.session->abort_callback = [](void*) { return ++asked >= 3; };
  EXPECT_EQ(run_batch(m, {a.data(), nullptr, b.data()}, {static_cast<int32_t>(a.size()), 1,
                                                          static_cast<int32_t>(b.size())}),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(m.session->batch_results.size(), 1u);
  EXPECT_EQ(m.session->aborted, 1);
  m.session->abort_callback = nullptr;

  const float* none[1] = {a.data()};
  const int32_t zero[1] = {0};
  // A count of zero or a null array refuses the whole call, whereas a null entry inside the array
  // failed just its own item above.
  EXPECT_EQ(transcribe::sensevoice::run_batch(m.session, none, zero, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::sensevoice::run_batch(m.session, nullptr, zero, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
