// Sessions, runs, request validation and the result getters, over the fake
// family.
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "session.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using testkit::FakeFamily;
using testkit::fake_script;

// Each test writes a minimal model file, loads it through the fake family and drives a session
// through the C interface. The global script steers what the fake hooks return, throw or claim to
// support, and records what they were given, so a test sets it up first and reads its counters
// afterwards. Loading comes before opening a session, and a session before a run. Results are then
// read through getters or straight from the session's fields.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    // The script is shared by all tests in the process, so settings and counters of an earlier
    // test would leak in without this reset.
    fake_script() = {};
    testkit::GgufBuilder b;
    b.str("general.architecture", "fake").str("stt.variant", "tiny");
    path = b.write(dir.file("model.gguf")).string();
  }
  void TearDown() override {
    // The session goes first because it was made from the model. Both may still be null when a
    // test manages its own.
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // Loads the fake model (with what the script says) and opens a session.
  void open(std::function<void(testkit::FakeScript&)> script = {}) {
    // Has to run before the load, so that capabilities set in the script are there when the model
    // is built.
    if (script) script(fake_script());
    ASSERT_EQ(family.load(path, nullptr, &model), 0) << log.dump();
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0) << log.dump();
  }
  // Passing null runs with the default parameters.
  transcribe_status run(const transcribe_run_params* params = nullptr) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
  }
  testkit::TempFolder dir;
  testkit::LogCapture log;
  // Outlives the model and session, since TearDown frees those before any member is destroyed.
  FakeFamily family;
  std::string path;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  // Non-empty and finite throughout, as a run refuses empty audio and any NaN or infinity.
  std::vector<float> pcm = std::vector<float>(1600, 0.1f);
};

TEST_F(Sessions, EndToEndThroughTheCInterface) {
  open();
  ASSERT_EQ(run(), 0) << log.dump();
  EXPECT_STREQ(transcribe_result_text(session), "scripted text");
  EXPECT_STREQ(transcribe_result_raw_text(session), "<raw>scripted text");
  EXPECT_STREQ(transcribe_result_language(session), "en");
  // The run used default parameters, and the fake model answers those with segment timestamps.
  EXPECT_EQ(transcribe_result_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_SEGMENT);
  ASSERT_EQ(transcribe_result_n_segments(session), 2);
  EXPECT_EQ(transcribe_result_n_words(session), 2);
  EXPECT_EQ(transcribe_result_n_tokens(session), 2);
  EXPECT_EQ(transcribe_result_n_speaker_segments(session), 1);
  transcribe_segment seg;
  // Fills in struct_size, which the getters read to learn how much they may write; a size below
  // the minimum gives 14.
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_result_segment(session, 1, &seg), 0);
  EXPECT_STREQ(seg.text, "text");
  EXPECT_EQ(seg.t0_ms, 500);
  EXPECT_EQ(seg.t1_ms, 1000);
  EXPECT_EQ(seg.speaker_id, 1);
  transcribe_token tok;
  transcribe_token_init(&tok);
  ASSERT_EQ(transcribe_result_token(session, 0, &tok), 0);
  EXPECT_EQ(tok.id, 100);
  EXPECT_FLOAT_EQ(tok.p, 0.5f);
  EXPECT_STREQ(tok.text, "scripted");
  transcribe_word word;
  transcribe_word_init(&word);
  ASSERT_EQ(transcribe_result_word(session, 1, &word), 0);
  EXPECT_STREQ(word.text, "text");
  // The index is zero-based: the second word belongs to the second segment.
  EXPECT_EQ(word.seg_index, 1);
  transcribe_speaker_segment spk;
  transcribe_speaker_segment_init(&spk);
  ASSERT_EQ(transcribe_result_speaker_segment(session, 0, &spk), 0);
  EXPECT_EQ(spk.speaker_id, 1);
  EXPECT_FLOAT_EQ(spk.p, 0.75f);
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  // The session counts in microseconds and the getter reports milliseconds, so a decode time of
  // 4000 us comes out as 4.0. The load time comes from the model, not the session.
  ASSERT_EQ(transcribe_result_timings(session, &timings), 0);
  EXPECT_FLOAT_EQ(timings.load_ms, 1.5f);
  EXPECT_FLOAT_EQ(timings.mel_ms, 2.0f);
  EXPECT_FLOAT_EQ(timings.encode_ms, 3.0f);
  EXPECT_FLOAT_EQ(timings.decode_ms, 4.0f);
  // One run means one family check, one run hook and one release of compute resources.
  EXPECT_EQ(fake_script().runs, 1);
  EXPECT_EQ(fake_script().check_runs, 1);
  EXPECT_EQ(fake_script().releases, 1);
  EXPECT_EQ(session->sched, nullptr);  // released after the run
  EXPECT_EQ(session->compute_ctx, nullptr);
  EXPECT_EQ(transcribe_stream_state(session), 0);
}

TEST_F(Sessions, InitRefusals) {
  ASSERT_EQ(family.load(path, nullptr, &model), 0);
  // A junk pointer that is never used: it shows that a refused init overwrites the output with
  // null rather than leaving it as it was.
  transcribe_session* out = reinterpret_cast<transcribe_session*>(0x1);
  EXPECT_EQ(transcribe_session_init(model, nullptr, nullptr), 1);
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &out), 1);
  EXPECT_EQ(out, nullptr);

  // Raw bytes let struct_size claim less than the full struct. 24 bytes cover the largest size in
  // the table, and the alignment suits the 64-bit size at the front.
  alignas(8) unsigned char raw[24];
  auto* params = reinterpret_cast<transcribe_session_params*>(raw);
  // Sizes decide which fields count. 15 is too short and gives 14. At 16 bytes an n_ctx of -1 lies
  // outside and is ignored; at 20 it is inside and refused with 1. The other rows try a negative
  // thread count and kv_type on both sides of its range, where 2 is accepted and 3 and -1 are not.
  const struct {
    uint64_t size;
    int32_t n_threads;
    int32_t kv_type;
    int32_t n_ctx;
    transcribe_status status;
  } cases[] = {
      {15, 0, 0, 0, 14},  {16, 0, 0, -1, 0},  {20, 0, 0, -1, 1}, {24, -1, 0, 0, 1},
      {24, 0, 3, 0, 1},   {24, 0, -1, 0, 1},  {24, 4, 2, 512, 0},
  };
  for (const auto& c : cases) {
    std::memset(raw, 0, sizeof raw);
    params->struct_size = c.size;
    params->n_threads = c.n_threads;
    params->kv_type = c.kv_type;
    params->n_ctx = c.n_ctx;
    out = nullptr;
    EXPECT_EQ(transcribe_session_init(model, params, &out), c.status) << c.size << " " << c.n_ctx;
    if (c.status == 0) {
      ASSERT_NE(out, nullptr);
      // With 16 bytes the field is not read, so the session keeps 0 instead of the -1 lying in the
      // buffer.
      EXPECT_EQ(out->n_ctx, c.size >= 20 ? c.n_ctx : 0);
      EXPECT_EQ(out->n_threads, c.n_threads);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // Refused rows leave null here, which the free function accepts.
    transcribe_session_free(out);
  }

  // A family hook that makes a session and then fails leaves none behind.
  fake_script().init_status = 8;
  // Makes the failing hook leave a scheduler in the half-built session too, so the cleanup has
  // more than the bare object to deal with.
  fake_script().init_creates_sched = true;
  out = nullptr;
  EXPECT_EQ(transcribe_session_init(model, nullptr, &out), 8);
  EXPECT_EQ(out, nullptr);
  transcribe_session_free(nullptr);
}

TEST_F(Sessions, InitWithoutHook) {
  FakeFamily no_init({.name = "fake_noinit"});
  testkit::GgufBuilder b;
  b.str("general.architecture", "fake_noinit");
  fake_script().roles = TRANSCRIBE_ROLE_ASR;
  // The ASR role needs the hooks at load, so take one away afterwards.
  ASSERT_EQ(no_init.load(b.write(dir.file("n.gguf")).string(), nullptr, &model), 0);
  // A copy is changed, so the family's own table keeps its hook for other models.
  transcribe_arch without = *model->arch;
  without.init_context = nullptr;
  model->arch = &without;
  transcribe_session* out = nullptr;
  EXPECT_EQ(transcribe_session_init(model, nullptr, &out), 2);
  EXPECT_EQ(out, nullptr);
  // The copy lives on this stack frame, while the model is freed later in TearDown; the original
  // table must be back by then.
  model->arch = no_init.arch();
}

TEST_F(Sessions, RunRefusalsKeepThePreviousResult) {
  // The family accepts one extension tag only, so any other tag below is refused.
  open([](testkit::FakeScript& s) { s.accepted_tags = {TRANSCRIBE_WHISPER_RUN_EXT_TAG}; });
  ASSERT_EQ(run(), 0);
  // A marker: a refusal that comes before the session is touched leaves it in place, a later one
  // finds it gone.
  session->batch_results.emplace_back();

  std::vector<float> bad = pcm;
  // Placed in the middle of the 1600 samples, so checking only the ends would miss it.
  bad[800] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(transcribe_run(session, bad.data(), static_cast<int32_t>(bad.size()), nullptr), 1);
  bad[800] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(transcribe_run(session, bad.data(), static_cast<int32_t>(bad.size()), nullptr), 1);
  EXPECT_EQ(session->batch_results.size(), 1u);
  EXPECT_EQ(transcribe_run(nullptr, pcm.data(), 10, nullptr), 1);
  EXPECT_EQ(transcribe_run(session, nullptr, 10, nullptr), 1);
  EXPECT_EQ(transcribe_run(session, pcm.data(), 0, nullptr), 1);
  EXPECT_EQ(session->batch_results.size(), 1u);

  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // One byte below the smallest accepted size of 68.
  params.struct_size = 67;
  EXPECT_EQ(run(&params), 14);
  EXPECT_EQ(session->batch_results.size(), 0u);  // emptied at the start of any run with audio

  transcribe_run_params_init(&params);
  // The common head of a family extension is 16 bytes. A size of 8 cannot hold it and gives 14,
  // while a full head with an unaccepted tag gives 1.
  struct {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t pad;
  } ext{8, TRANSCRIBE_WHISPER_RUN_EXT_TAG, 0};
  params.family = &ext;
  EXPECT_EQ(run(&params), 14);
  ext = {16, TRANSCRIBE_TAG('P', 'K', 'S', 'T'), 0};
  EXPECT_EQ(run(&params), 1);

  // State 1 blocks a run and is left as it is; states 2 and 3 below allow one and are reset to 0.
  session->stream_state = 1;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(session->stream_state, 1);
  // Still the single run from the start: no refused call reached the hook, and its text can still
  // be read.
  EXPECT_EQ(fake_script().runs, 1);
  EXPECT_STREQ(transcribe_result_text(session), "scripted text");

  // An accepted extension, and runs after a finished or failed stream.
  ext = {80, TRANSCRIBE_WHISPER_RUN_EXT_TAG, 0};
  for (int32_t state : {2, 3}) {
    session->stream_state = state;
    EXPECT_EQ(run(&params), 0);
    EXPECT_EQ(session->stream_state, 0);
  }
  // The first run plus one for each of the two finished stream states.
  EXPECT_EQ(fake_script().runs, 3);
}

TEST_F(Sessions, RunParameterCopies) {
  open();
  // Drops what loading logged, so the empty-log check below speaks for the run alone.
  log.clear();
  // 68 bytes: what lies beyond keeps the defaults.
  alignas(8) unsigned char raw[200];
  std::memset(raw, 0, sizeof raw);
  auto* params = reinterpret_cast<transcribe_run_params*>(raw);
  transcribe_run_params_init(params);
  const char* vocab[] = {"alpha"};
  // These vocabulary, prompt and prefix fields lie past byte 68, so the shortened size set below
  // must hide them.
  params->vocabulary = vocab;
  params->n_vocabulary = 1;
  params->prompt = "context";
  params->prefix = "start";
  params->struct_size = 68;
  // Lies within the first 68 bytes and therefore has to arrive.
  params->spec_k_drafts = 3;
  ASSERT_EQ(run(params), 0) << log.dump();
  // The hook gets a complete struct of 104 bytes with defaults filled in, not the caller's shorter
  // size.
  EXPECT_EQ(fake_script().last_params.struct_size, 104u);
  EXPECT_EQ(fake_script().last_params.spec_k_drafts, 3);
  EXPECT_EQ(fake_script().last_params.n_vocabulary, 0);
  EXPECT_TRUE(fake_script().last_prompt_null);
  EXPECT_TRUE(fake_script().last_prefix_null);
  // This model supports neither vocabulary nor prompt, so a warning here would mean that the
  // hidden fields had been read.
  EXPECT_TRUE(log.messages().empty()) << log.dump();

  // 200 bytes: only 104 are taken.
  transcribe_run_params_init(params);
  params->struct_size = 200;
  // Junk after byte 104 must neither be refused nor change any value.
  std::memset(raw + 104, 0xFF, sizeof raw - 104);
  ASSERT_EQ(run(params), 0);
  EXPECT_EQ(fake_script().last_params.timestamps, 1);
  // The initializer restored the default, so the 3 from the first run is gone.
  EXPECT_EQ(fake_script().last_params.spec_k_drafts, -1);
}

TEST_F(Sessions, HookOutcomes) {
  open();
  // Truncation is an error status with a usable result: text and segments are stored as after a
  // success, and a flag records the cut.
  fake_script().run_status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  EXPECT_EQ(run(), 18);
  EXPECT_STREQ(transcribe_result_text(session), "scripted text");
  EXPECT_EQ(transcribe_result_n_segments(session), 2);
  EXPECT_EQ(session->truncated, 1);

  // No exception crosses the C interface. Running out of memory maps to 7 and anything else to 8,
  // and what() is added to the message where the thrown type has one.
  const struct {
    testkit::Throw kind;
    transcribe_status status;
    const char* message;
  } throws[] = {
      {testkit::Throw::bad_alloc, 7, "transcribe_run: out of memory"},
      {testkit::Throw::runtime_error, 8, "transcribe_run: caught backend exception: fake family failure"},
      {testkit::Throw::integer, 8, "transcribe_run: caught unknown backend exception"},
  };
  for (const auto& t : throws) {
    // Clears the truncation status set earlier, so the result can only come from the exception.
    fake_script().run_status = 0;
    fake_script().run_throw = t.kind;
    const int releases = fake_script().releases;
    log.clear();
    EXPECT_EQ(run(), t.status);
    EXPECT_TRUE(log.has(3, t.message)) << log.dump();
    // Compute resources are released on the exception path as well, exactly once per run.
    EXPECT_EQ(fake_script().releases, releases + 1);
    EXPECT_EQ(session->sched, nullptr);
    EXPECT_EQ(session->truncated, 0);  // reset when the run started
    EXPECT_STREQ(transcribe_result_text(session), "");  // cleared, never stored
  }
}

TEST_F(Sessions, GettersOnEmptyAndShortStructs) {
  open();
  // A null session reads as an empty result, so the getters need no check by the caller.
  EXPECT_STREQ(transcribe_result_text(nullptr), "");
  EXPECT_EQ(transcribe_result_n_tokens(nullptr), 0);
  EXPECT_EQ(transcribe_result_timestamp_kind(nullptr), 0);
  EXPECT_EQ(transcribe_stream_state(nullptr), 0);
  EXPECT_STREQ(transcribe_result_text(session), "");  // no run yet
  ASSERT_EQ(run(), 0);

  // Out of range: the zero form with struct_size kept.
  alignas(8) unsigned char raw[64];
  // The fill pattern shows which bytes a getter writes. For a 48-byte token, bytes 0 to 7 keep the
  // size, 8 to 47 become zero and byte 48 keeps 0xAB.
  std::memset(raw, 0xAB, sizeof raw);
  auto* tok = reinterpret_cast<transcribe_token*>(raw);
  tok->struct_size = 48;
  EXPECT_EQ(transcribe_result_token(session, 5, tok), 0);
  EXPECT_EQ(tok->struct_size, 48u);
  for (size_t i = 8; i < 48; ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(raw[48], 0xAB);
  // A negative index is treated like one past the end: success with a zeroed struct, whereas a
  // null output is an error.
  EXPECT_EQ(transcribe_result_token(session, -1, tok), 0);
  EXPECT_EQ(transcribe_result_token(session, 0, nullptr), 1);
  tok->struct_size = 47;
  EXPECT_EQ(transcribe_result_token(session, 0, tok), 14);

  // A 48-byte segment keeps bytes 48..55.
  std::memset(raw, 0xAB, sizeof raw);
  auto* seg = reinterpret_cast<transcribe_segment*>(raw);
  // The smallest accepted segment size; the full struct has 56 bytes, and the getter must stop at
  // the size the caller gave.
  seg->struct_size = 48;
  ASSERT_EQ(transcribe_result_segment(session, 0, seg), 0);
  EXPECT_STREQ(seg->text, "scripted");
  for (size_t i = 48; i < 56; ++i) EXPECT_EQ(raw[i], 0xAB) << i;
  seg->struct_size = 47;
  EXPECT_EQ(transcribe_result_segment(session, 0, seg), 14);
  // The same buffer serves the next two types; only struct_size is looked at before the refusal.
  auto* word = reinterpret_cast<transcribe_word*>(raw);
  word->struct_size = 40;
  EXPECT_EQ(transcribe_result_word(session, 0, word), 14);
  auto* spk = reinterpret_cast<transcribe_speaker_segment*>(raw);
  spk->struct_size = 31;
  EXPECT_EQ(transcribe_result_speaker_segment(session, 0, spk), 14);

  transcribe_timings timings;
  transcribe_timings_init(&timings);
  EXPECT_EQ(transcribe_result_timings(nullptr, &timings), 1);
  EXPECT_EQ(transcribe_result_timings(session, nullptr), 1);
  timings.struct_size = 23;
  EXPECT_EQ(transcribe_result_timings(session, &timings), 14);
  // A session without a model: its load time reads 0, while its own 2500 us still become 2.5 ms.
  testkit::FakeSession orphan;
  orphan.mel_us = 2500;
  timings.struct_size = 24;
  ASSERT_EQ(transcribe_result_timings(&orphan, &timings), 0);
  EXPECT_FLOAT_EQ(timings.load_ms, 0.0f);
  EXPECT_FLOAT_EQ(timings.mel_ms, 2.5f);

  // Stream texts.
  alignas(8) unsigned char text_raw[64];
  auto* info = reinterpret_cast<transcribe_stream_text_info*>(text_raw);
  EXPECT_EQ(transcribe_stream_text(session, nullptr), 1);
  // 64 is the smallest accepted size, so 63 is refused before anything is written.
  info->struct_size = 63;
  EXPECT_EQ(transcribe_stream_text(session, info), 14);
  info->struct_size = 64;
  // The stream fields are set by hand, so no stream has to run. "scripted" has 8 characters and "
  // text" has 5, together 13.
  session->committed = "scripted";
  session->tentative = " text";
  session->commit_pos = 400;
  ASSERT_EQ(transcribe_stream_text(session, info), 0);
  EXPECT_STREQ(info->text, "scripted text");
  EXPECT_EQ(info->text_len, 13u);
  EXPECT_STREQ(info->committed, "scripted");
  EXPECT_EQ(info->tentative_len, 5u);
  EXPECT_EQ(info->stable_len, 13u);  // min(text_len, commit_pos)
  // Now below the text length, so the commit position itself is the limit: min(13, 8) = 8.
  session->commit_pos = 8;
  ASSERT_EQ(transcribe_stream_text(session, info), 0);
  EXPECT_EQ(info->stable_len, 8u);
  // Clearing this flag hides the whole result. The strings and segments are still stored, but
  // stream and result getters alike report them as empty.
  session->valid = 0;
  ASSERT_EQ(transcribe_stream_text(session, info), 0);
  EXPECT_STREQ(info->text, "");
  EXPECT_EQ(info->text_len, 0u);
  EXPECT_EQ(info->stable_len, 0u);
  EXPECT_STREQ(transcribe_result_text(session), "");
  EXPECT_EQ(transcribe_result_n_segments(session), 0);
  // The word and speaker checks overwrote the size in this shared buffer, so it is set again.
  seg->struct_size = 56;
  ASSERT_EQ(transcribe_result_segment(session, 0, seg), 0);
  // With no valid result, index 0 is out of range too, and the zero form has a null text, not an
  // empty string.
  EXPECT_EQ(seg->text, nullptr);
}

TEST_F(Sessions, CopyResultAndFiniteCheck) {
  open();
  ASSERT_EQ(run(), 0);
  transcribe::UtteranceResult copy;
  // The status is supplied by the caller: the copy says 18 although the run itself succeeded.
  transcribe::session_copy_result(*session, copy, 18);
  EXPECT_EQ(copy.text, "scripted text");
  EXPECT_EQ(copy.segments.size(), 2u);
  EXPECT_EQ(copy.status, 18);
  EXPECT_EQ(copy.valid, 1);
  EXPECT_EQ(copy.decode_us, 4000);
  transcribe::UtteranceResult moved = std::move(copy);
  EXPECT_EQ(moved.tokens.size(), 2u);
  // 3.0e38 is close to the largest float but still finite, so size alone is no reason for refusal.
  const float values[] = {0.0f, -1.0f, 3.0e38f};
  EXPECT_TRUE(transcribe::pcm_all_finite(values, 3));
  const float nan[] = {0.0f, std::nanf("")};
  EXPECT_FALSE(transcribe::pcm_all_finite(nan, 2));
  // Only the first value is covered by the count, and the NaN after it is not looked at.
  EXPECT_TRUE(transcribe::pcm_all_finite(nan, 1));

  // The abort hook.
  EXPECT_FALSE(session->check_abort());
  session->abort_callback = [](void* flag) { return *static_cast<bool*>(flag); };
  bool stop = false;
  session->abort_user_data = &stop;
  EXPECT_FALSE(session->check_abort());
  stop = true;
  EXPECT_TRUE(session->check_abort());
  // The request is also recorded in the session, not just returned.
  EXPECT_EQ(session->aborted, 1);
}

// Request validation, one table: the model's capabilities and the request,
// the status, a message, and what the hook saw.
struct ValidationCase {
  const char* what;
  // Changes the script before the model is loaded; left empty, the fake family's defaults apply.
  std::function<void(testkit::FakeScript&)> model;
  // Called for every row without a test for emptiness, so a row must always supply one.
  std::function<void(transcribe_run_params&)> request;
  transcribe_status status;
  // With 0 the log is not looked at, so such a row does not prove silence.
  int level;            // of the message, 0 for none
  const char* message;  // a part of it
  // Run only when the status is 0, since the hook has recorded nothing otherwise.
  std::function<void(const testkit::FakeScript&)> seen;
};

// The 64-bit one keeps the shift valid for feature numbers above 31.
constexpr uint64_t bit(unsigned b) { return uint64_t{1} << b; }
// The request stores a pointer to this array, which must outlive the lambda that sets it.
const char* kTwoTerms[] = {"alpha", "beta"};
const char* kOneNull[] = {"alpha", nullptr};

TEST_F(Sessions, ValidationTable) {
  // Two outcomes are kept apart. A request that cannot be honoured is refused and never reaches
  // the hook; an unsupported vocabulary, prompt or pnc, itn or diarize wish only brings a level 2
  // warning and the run goes on. Several rows break two rules at once to fix the order of the
  // checks.
  const std::vector<ValidationCase> cases = {
      {"word timestamps on a segment model", [](auto& s) { s.max_timestamp_kind = 2; },
       [](auto& p) { p.timestamps = 3; }, 12, 0, nullptr, {}},
      {"auto always", [](auto& s) { s.max_timestamp_kind = 0; }, [](auto& p) { p.timestamps = 1; }, 0, 0, nullptr, {}},
      {"none on a none model", [](auto& s) { s.max_timestamp_kind = 0; }, [](auto& p) { p.timestamps = 0; }, 0, 0,
       nullptr, {}},
      {"token timestamps on a token model", {}, [](auto& p) { p.timestamps = 4; }, 0, 0, nullptr, {}},
      {"out-of-range task", {}, [](auto& p) { p.task = 3; }, 1, 0, nullptr, {}},
      {"out-of-range timestamps", {}, [](auto& p) { p.timestamps = 5; }, 1, 0, nullptr, {}},
      {"out-of-range diarize", {}, [](auto& p) { p.diarize = 3; }, 1, 0, nullptr, {}},
      {"any language on an empty list", {}, [](auto& p) { p.language = "xx"; }, 0, 0, nullptr, {}},
      {"unlisted language", [](auto&) {}, [](auto& p) { p.language = "xx"; }, 10, 0, nullptr, {}},
      {"translate without support", {}, [](auto& p) { p.task = 1; }, 11, 0, nullptr, {}},
      {"translate without target skips the checks", [](auto& s) { s.supports_translate = 1; },
       [](auto& p) {
         // A source language is given but no target, so there is no pair to look up and the run
         // proceeds.
         p.task = 1;
         p.language = "en";
       },
       0, 0, nullptr, {}},
      {"instruct without the bit, before the prompt", {}, [](auto& p) { p.task = 2; }, 11, 3,
       "transcribe_run: this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)", {}},
      {"instruct without prompt", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_INSTRUCT); },
       [](auto& p) { p.task = 2; }, 1, 3, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt", {}},
      {"instruct with segment timestamps", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_INSTRUCT); },
       [](auto& p) {
         // The prompt is valid here, so the explicit timestamp kind is the only thing left to
         // refuse.
         p.task = 2;
         p.prompt = "do it";
         p.timestamps = 2;
       },
       1, 3, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only", {}},
      {"instruct with a target", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_INSTRUCT); },
       [](auto& p) {
         p.task = 2;
         p.prompt = "do it";
         p.target_language = "de";
       },
       1, 3, "TRANSCRIBE_TASK_INSTRUCT does not take a target_language", {}},
      {"instruct with a prefix", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_INSTRUCT); },
       [](auto& p) {
         p.task = 2;
         p.prompt = "do it";
         p.prefix = "so";
       },
       1, 3, "a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT", {}},
      {"instruct keeps its prompt", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_INSTRUCT); },
       [](auto& p) {
         // The model lacks the context-prompt feature, yet the prompt arrives: for this task it is
         // the instruction itself and is not dropped.
         p.task = 2;
         p.prompt = "do it";
       },
       0, 0, nullptr, [](const auto& s) { EXPECT_EQ(s.last_prompt, "do it"); }},
      {"prefix without the bit", {}, [](auto& p) { p.prefix = "so"; }, 1, 3,
       "transcribe_run: this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)", {}},
      {"empty prefix is none", {}, [](auto& p) { p.prefix = ""; }, 0, 0, nullptr,
       [](const auto& s) { EXPECT_TRUE(s.last_prefix_null); }},
      {"prefix with the bit", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX); },
       [](auto& p) { p.prefix = "so"; }, 0, 0, nullptr, [](const auto& s) { EXPECT_FALSE(s.last_prefix_null); }},
      {"null vocabulary entry even without support", {},
       [](auto& p) {
         // The model would ignore a vocabulary anyway, but the entries are checked first, so the
         // null in second place is still an error.
         p.vocabulary = kOneNull;
         p.n_vocabulary = 2;
       },
       1, 3, "transcribe_run: vocabulary has a NULL entry", {}},
      {"negative vocabulary count", {}, [](auto& p) { p.n_vocabulary = -1; }, 1, 3,
       "transcribe_run: vocabulary is NULL or n_vocabulary is negative", {}},
      {"vocabulary dropped", {},
       [](auto& p) {
         // The count reappears in the warning as "ignoring 2 term(s)".
         p.vocabulary = kTwoTerms;
         p.n_vocabulary = 2;
       },
       0, 2,
       "transcribe_run: model 'fake' does not support vocabulary; ignoring 2 term(s). Use "
       "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
       [](const auto& s) { EXPECT_TRUE(s.last_vocabulary.empty()); }},
      {"vocabulary kept", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_VOCABULARY); },
       [](auto& p) {
         p.vocabulary = kTwoTerms;
         p.n_vocabulary = 2;
       },
       0, 0, nullptr, [](const auto& s) { EXPECT_EQ(s.last_vocabulary, (std::vector<std::string>{"alpha", "beta"})); }},
      {"prompt dropped", {}, [](auto& p) { p.prompt = "context"; }, 0, 2,
       "transcribe_run: model 'fake' has no context-prompt slot; ignoring prompt.",
       [](const auto& s) { EXPECT_TRUE(s.last_prompt_null); }},
      {"prompt kept", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_CONTEXT_PROMPT); },
       [](auto& p) { p.prompt = "context"; }, 0, 0, nullptr, [](const auto& s) { EXPECT_EQ(s.last_prompt, "context"); }},
      {"pnc off warns", {}, [](auto& p) { p.pnc = 1; }, 0, 2,
       "transcribe_run: caller requested pnc=OFF but model 'fake' (variant 'fake-default') does not support pnc "
       "control; output will use the model's default behavior. Use transcribe_model_supports(model, "
       "TRANSCRIBE_FEATURE_PNC) to pre-check.",
       [](const auto& s) { EXPECT_EQ(s.last_params.pnc, 1); }},
      {"diarize on warns", {}, [](auto& p) { p.diarize = 2; }, 0, 2,
       "caller requested diarize=ON but model 'fake' (variant 'fake-default') does not support diarization control",
       {}},
      {"itn with the bit is quiet", [](auto& s) { s.features = bit(TRANSCRIBE_FEATURE_ITN); },
       [](auto& p) { p.itn = 2; }, 0, 0, nullptr, {}},
      {"family check decides last", [](auto& s) { s.check_run_status = 9; }, [](auto&) {}, 9, 0, nullptr, {}},
  };
  testkit::GgufBuilder b;
  b.str("general.architecture", "fake");  // no variant: the family default
  const std::string plain = b.write(dir.file("plain.gguf")).string();
  // The same builder goes on after the first file was written, so the two files differ only in the
  // language list.
  b.arr_str("general.languages", {"en", "de"});
  const std::string listed = b.write(dir.file("listed.gguf")).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Features and counters of the previous row would otherwise carry over.
    fake_script() = {};
    // "unlisted language" uses the file with a language list.
    const bool with_list = std::string(c.what) == "unlisted language";
    if (c.model) c.model(fake_script());
    // Each row has its own model and session and frees them itself; the fixture's members stay
    // null.
    transcribe_model* m = nullptr;
    ASSERT_EQ(family.load(with_list ? listed : plain, nullptr, &m), 0);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(m, nullptr, &s), 0);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    c.request(params);
    const transcribe_run_params before = params;
    log.clear();
    EXPECT_EQ(transcribe_run(s, pcm.data(), 100, &params), c.status) << log.dump();
    // Dropping a prompt or vocabulary must happen on an internal copy, so the caller can use the
    // same struct again.
    EXPECT_EQ(std::memcmp(&before, &params, sizeof params), 0) << "the caller's struct changed";
    if (c.level != 0) {
      EXPECT_EQ(log.count(c.level, c.message), 1u) << log.dump();
    }
    // Refusals, including the family check's 9, happen before the run hook.
    EXPECT_EQ(fake_script().runs, c.status == 0 ? 1 : 0);
    if (c.status == 0 && c.seen) c.seen(fake_script());
    transcribe_session_free(s);
    transcribe_model_free(m);
  }
}

TEST_F(Sessions, LanguagesAndPairs) {
  testkit::GgufBuilder b;
  b.str("general.architecture", "fake")
      .arr_str("general.languages", {"en", "de"})
      .arr_str("stt.translation.target_languages", {"de", "fr"})
      .arr_str("stt.translation.pairs", {"en>fr"});
  // Without this every translating row would be refused with 11 before the languages are compared.
  fake_script().supports_translate = 1;
  ASSERT_EQ(family.load(b.write(dir.file("t.gguf")).string(), nullptr, &model), 0);
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0);
  // A translation has to pass both lists. "de" is a listed target, but en>de is not a listed pair,
  // so it gives 10; "es" is in neither list. With no source language no pair can be formed, and
  // "fr" passes as a target alone.
  const struct {
    const char* language;
    const char* target;
    int32_t task;
    transcribe_status status;
  } cases[] = {
      {"en", nullptr, 0, 0}, {"de", nullptr, 0, 0},  {"xx", nullptr, 0, 10}, {"en", "fr", 1, 0},
      {"en", "de", 1, 10},   {"en", "es", 1, 10},    {nullptr, "fr", 1, 0},  {"en", nullptr, 1, 0},
      {"en", "es", 0, 0},  // the target is read only when translating
  };
  for (const auto& c : cases) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.language = c.language;
    params.target_language = c.target;
    params.task = c.task;
    // All rows share one session, so a refused request must not stop the next one from running.
    EXPECT_EQ(run(&params), c.status) << (c.language ? c.language : "-") << ">" << (c.target ? c.target : "-");
  }
}

}  // namespace
