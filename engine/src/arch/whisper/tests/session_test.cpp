// Sessions, run checks, the transcript prefix, the encoder pass's reuse,
// the graph context, the caches and the timing report.
#include "graph_runner.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace whisper_test;
namespace w = transcribe::whisper;

// One model, loaded from a temporary file, serves the whole suite, while each test opens its own
// session and captures its own log. State that a test changes therefore belongs in the session or
// in a local cache, not in the model.
class WhisperSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testkit::init_cpu_only_backends();
    dir_ = new testkit::TempFolder();
    ASSERT_EQ(load_file(testkit::whisper_gguf(testkit::small_whisper_fixture()), *dir_, model_), 0);
  }
  static void TearDownTestSuite() {
    // The model goes before the folder, because its storage can map the file that lies there.
    model_.reset();
    delete dir_;
  }
  void SetUp() override {
    m = as_whisper(model_);
    // A fatal failure in SetUp keeps the test body from running with a null model.
    ASSERT_NE(m, nullptr);
  }
  static inline testkit::TempFolder* dir_ = nullptr;
  static inline ModelPtr model_;
  WhisperModel* m = nullptr;
  testkit::LogCapture log;
};

TEST_F(WhisperSessions, InitContextStoresParametersAndFlashDefaults) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = 3;
  sp.kv_type = 1;
  sp.n_ctx = 999;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(w::init_context(m, &sp, &raw), 0);
  // Ownership passes to the smart pointer at once, so a later failed assertion still releases the
  // session.
  SessionPtr s(raw);
  WhisperSession* ws = as_whisper(s);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->model, m);
  EXPECT_EQ(ws->n_threads, 3);
  EXPECT_EQ(ws->kv_type, 1);
  // The requested 999 is not taken over: the session's own n_ctx stays 0, unlike the thread count
  // and cache type above.
  EXPECT_EQ(ws->n_ctx, 0);
  EXPECT_EQ(ws->kv.n_seq, 1);
  const char* no = std::getenv("TRANSCRIBE_NO_FLASH");
  const char* force = std::getenv("TRANSCRIBE_FORCE_FLASH");
  // Fused attention is on unless TRANSCRIBE_NO_FLASH starts with '1', and TRANSCRIBE_FORCE_FLASH
  // starting with '1' overrides that. With both set to 1 the result is true; with only the first
  // set it is false.
  const bool expected = !(no != nullptr && no[0] == '1') || (force != nullptr && force[0] == '1');
  EXPECT_EQ(ws->flash_attn_enc, expected);
  EXPECT_EQ(ws->flash_attn_dec, expected);
  // An arbitrary nonzero size, so that the zero below can only come from on_release.
  ws->compute_ctx_size = 123;
  ws->on_release();
  EXPECT_EQ(ws->compute_ctx_size, 0u);
}

TEST_F(WhisperSessions, ForeignModelIsRefused) {
  // A plain base-class model is not a WhisperModel, so the hook must refuse it and leave the
  // output pointer null.
  transcribe_model other;
  transcribe_session* raw = nullptr;
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  EXPECT_EQ(w::init_context(&other, &sp, &raw), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
}

TEST_F(WhisperSessions, SupportsOnlyTheRunExtension) {
  // Both numbers have to match: changing either one alone is enough for a refusal.
  EXPECT_TRUE(w::supports_ext(m, 0, 0x4E524857));
  EXPECT_FALSE(w::supports_ext(m, 1, 0x4E524857));
  EXPECT_FALSE(w::supports_ext(m, 0, 0x4E524858));
}

TEST_F(WhisperSessions, CheckRun) {
  SessionPtr s = open_session(m);
  transcribe_run_params p{};
  p.struct_size = sizeof p;
  EXPECT_EQ(w::check_run(s.get(), nullptr), 0);
  EXPECT_EQ(w::check_run(s.get(), &p), 0);

  transcribe_whisper_run_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = 0x4E524857;
  p.family = &ext;
  EXPECT_EQ(w::check_run(s.get(), &p), 0);
  ext.tag = 0x12345678;
  EXPECT_EQ(w::check_run(s.get(), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ext.tag = 0x4E524857;
  // The tag is right again, so this refusal is about the size alone and carries its own status.
  ext.struct_size = 72;
  EXPECT_EQ(w::check_run(s.get(), &p), TRANSCRIBE_ERR_STRUCT_SIZE);
  // Restores a valid extension, so the next refusals can only come from the prompt rules.
  ext.struct_size = sizeof ext;

  // Generic prompting with the extension's own prompt.
  p.prompt = "context";
  ext.initial_prompt = "hello";
  EXPECT_EQ(w::check_run(s.get(), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                      "initial_prompt/prompt_tokens"));
  // The generic prompt passes once the extension's prompt is gone, which shows that only the
  // combination is refused.
  ext.initial_prompt = nullptr;
  EXPECT_EQ(w::check_run(s.get(), &p), 0);
  const int32_t tokens[] = {1, 2};
  // The other pairing of the same rule: prompt tokens in the extension against a generic
  // vocabulary.
  ext.prompt_tokens = tokens;
  ext.n_prompt_tokens = 2;
  p.prompt = nullptr;
  const char* vocabulary[] = {"term"};
  p.vocabulary = vocabulary;
  p.n_vocabulary = 1;
  EXPECT_EQ(w::check_run(s.get(), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Detaches the extension and the vocabulary so that they cannot influence the prefix checks.
  p.family = nullptr;
  p.vocabulary = nullptr;
  p.n_vocabulary = 0;

  // Prefixes: segment timestamps, length limit (448 positions: 223 tokens).
  p.prefix = "hello";
  p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  EXPECT_EQ(w::check_run(s.get(), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"));
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  // " t" is one merged token; each further "x" is one byte token.
  std::string fits = "t" + std::string(222, 'x');
  p.prefix = fits.c_str();
  std::vector<int32_t> ids;
  ASSERT_EQ(transcribe::whisper_encode_prefix(m, p.prefix, ids), 0);
  ASSERT_EQ(ids.size(), 223u);
  EXPECT_EQ(w::check_run(s.get(), &p), 0);
  // One more "x" makes 224 tokens, the first length that is refused.
  std::string too_long = fits + "x";
  p.prefix = too_long.c_str();
  EXPECT_EQ(w::check_run(s.get(), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: transcript prefix is 224 tokens; the limit is 223"));
}

TEST_F(WhisperSessions, EncodePrefix) {
  std::vector<int32_t> ids;
  ASSERT_EQ(transcribe::whisper_encode_prefix(m, "  t  ", ids), 0);
  EXPECT_EQ(ids, std::vector<int32_t>{256});  // trimmed, then " t"
  // ids still holds 256 from the call before, so an empty result shows that the output is cleared,
  // not appended to. A blank prefix is no error.
  ASSERT_EQ(transcribe::whisper_encode_prefix(m, "   ", ids), 0);
  EXPECT_TRUE(ids.empty());
  ASSERT_EQ(transcribe::whisper_encode_prefix(m, nullptr, ids), 0);
  EXPECT_TRUE(ids.empty());
  // Special-token text inside a prefix is refused, and no partial tokens are left behind.
  EXPECT_EQ(transcribe::whisper_encode_prefix(m, "a <|endoftext|>", ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(ids.empty());
}

TEST_F(WhisperSessions, EncoderPassReusesOutputAndScheduler) {
  SessionPtr s = open_session(m);
  WhisperSession* ws = as_whisper(s);
  // 80 mel bins by 200 frames; the encoder halves the frame count, hence T = 100 below.
  std::vector<float> mel(80 * 200, 0.25f);
  int T = 0;
  ASSERT_EQ(w::encode(*ws, *m, mel.data(), 80, 200, true, &T), 0);
  EXPECT_EQ(T, 100);
  EXPECT_EQ(ws->enc_n_frames, 100);
  ggml_tensor* out = ws->enc_out;
  ggml_backend_sched_t sched = ws->sched;
  ASSERT_NE(out, nullptr);
  ASSERT_NE(sched, nullptr);
  const std::vector<float> first = download(out);
  // A second pass of the same size must keep both the output tensor and the scheduler, so the
  // pointers are compared as well as the values.
  ASSERT_EQ(w::encode(*ws, *m, mel.data(), 80, 200, false, &T), 0);
  EXPECT_EQ(ws->enc_out, out);
  EXPECT_EQ(ws->sched, sched);
  EXPECT_EQ(download(ws->enc_out), first);
  // Slot 2 has been counted once for each of the two passes.
  EXPECT_EQ(ws->timing_slots[2].count, 2);
  EXPECT_EQ(ws->timing_slots[3].total_us, 0u);
  // A shorter window remakes the output.
  ASSERT_EQ(w::encode(*ws, *m, mel.data(), 80, 100, false, &T), 0);
  EXPECT_EQ(T, 50);
  EXPECT_EQ(ws->enc_out_ne1, 50);
  // Refused builds leave the output intact.
  ASSERT_EQ(w::encode(*ws, *m, mel.data(), 80, 99, false, &T), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(ws->enc_out_ne1, 50);
  ws->release_compute();
  EXPECT_EQ(ws->compute_ctx_size, 0u);
}

TEST_F(WhisperSessions, ComputeContextGrowsAndResets) {
  SessionPtr s = open_session(m);
  WhisperSession* ws = as_whisper(s);
  ASSERT_TRUE(w::ensure_compute_ctx(*ws, 16u << 20));
  ggml_context* big = ws->compute_ctx;
  // Puts something into the context, so that zero used memory below proves a reset.
  ggml_new_tensor_1d(big, GGML_TYPE_F32, 10);
  // A smaller request keeps the 16 MiB context but empties it. Tensors built earlier in that
  // context are invalid after such a call.
  ASSERT_TRUE(w::ensure_compute_ctx(*ws, 8u << 20));
  EXPECT_EQ(ws->compute_ctx, big);
  EXPECT_EQ(ws->compute_ctx_size, 16u << 20);
  EXPECT_EQ(ggml_used_mem(big), 0u);
}

TEST_F(WhisperSessions, CacheSizes) {
  // Cross positions are padded up to a multiple of 256: 1500 becomes 6 * 256 = 1536, 1536 stays as
  // it is, and 1537 needs 7 * 256 = 1792.
  for (auto [n_cross, padded] : {std::pair{1500, 1536}, std::pair{1536, 1536}, std::pair{1537, 1792}}) {
    w::WhisperKvCache kv;
    ASSERT_TRUE(w::kv_cache_init(kv, m->devices.primary, 16, n_cross, 32, 1, GGML_TYPE_F16));
    EXPECT_EQ(kv.n_cross_padded, padded);
    EXPECT_EQ(kv.n_cross, n_cross);
    // The cross cache is sized by the padded count times the width of 32 for one layer; the self
    // cache uses its 16 positions unpadded.
    EXPECT_EQ(ggml_nelements(kv.kv_cross_k), int64_t{padded} * 32);
    EXPECT_EQ(ggml_nelements(kv.kv_self_v), 16 * 32);
    EXPECT_EQ(kv.kv_self_k->type, GGML_TYPE_F16);
    EXPECT_STREQ(ggml_get_name(kv.kv_cross_v), "kv_cross_v");
    // The whole tensor must start at zero, padding included.
    const std::vector<float> zero = download(kv.kv_cross_k);
    for (float v : zero) ASSERT_EQ(v, 0.0f);
    w::kv_cache_free(kv);
    EXPECT_EQ(kv.ctx, nullptr);
    EXPECT_EQ(kv.n_cross_padded, 0);
  }
  w::WhisperKvCache kv;
  // A quantized type is refused before anything is allocated, so ctx stays null.
  EXPECT_FALSE(w::kv_cache_init(kv, m->devices.primary, 16, 100, 32, 1, GGML_TYPE_Q8_0));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
  EXPECT_EQ(kv.ctx, nullptr);
  // Freeing a cache that was never allocated must work too and restore the defaults, where n_seq
  // is 1, the single form, and not 0.
  w::WhisperKvCache never;
  never.n_past = 5;
  never.n_seq = 4;
  w::kv_cache_free(never);
  EXPECT_EQ(never.n_seq, 1);
  EXPECT_EQ(never.n_past, 0);
  EXPECT_FALSE(never.cross_filled);
}

// Runs under several TRANSCRIBE_PERF_DEBUG values (see CMakeLists.txt):
// WHISPER_PERF_LINES holds the expected line count.
TEST(WhisperPerfReport, LineCount) {
  // WHISPER_PERF_LINES must be set in the environment, since the value goes straight to atoi.
  const int expected = std::atoi(std::getenv("WHISPER_PERF_LINES"));
  transcribe::whisper::TimingSlots slots{};
  // 1500 microseconds over one encoder pass must be printed as 1.50 milliseconds.
  slots[2] = {1500, 1};
  slots[3] = {0, 0};
  testkit::LogCapture log;
  transcribe::whisper_perf_report(slots, 1);
  EXPECT_EQ(static_cast<int>(log.count(TRANSCRIBE_LOG_DEBUG, "[whisper-perf]")), expected) << log.dump();
  // The step slots are all empty, so their averages must come out as 0.0 despite a count of zero.
  // When no lines are expected, the count above is the whole test.
  if (expected > 0) {
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=1  encs=1  crosses=0  prompts=0  steps=0"));
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "compute=   1.50  tget=   0.00"));
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG,
                        "[whisper-perf] step avg us  build=   0.0  alloc=   0.0  compute=   0.0  tget=   0.0  cpu=   0.0"));
  }
}

}  // namespace
