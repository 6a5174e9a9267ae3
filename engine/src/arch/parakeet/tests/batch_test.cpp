// Batched recognition: one padded encoder pass gives every item its single
// run's tokens; empty and long items and aborts take the serial paths.
#include "parakeet_test_util.hpp"

#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <gtest/gtest.h>

namespace {

using namespace parakeet_test;
using namespace transcribe::parakeet;

// The fixture holds no per-test state; each test builds its own model and session.
class ParakeetBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
};

// Members are destroyed in reverse order, so the session goes before its model, and the model
// before the temporary folder.
struct Model {
  explicit Model(const testkit::ParakeetScript& s) {
    // A fatal ASSERT returns from the function, which a constructor does not permit, so a failed
    // load is recorded here. If it leaves model null, session stays null too and the caller has to
    // check it.
    EXPECT_EQ(load_file(testkit::parakeet_scripted_gguf(s), dir, model), 0);
    if (model) session = open_session(model.get());
  }
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
};

struct Tokens {
  std::vector<int32_t> ids;
  std::vector<int64_t> t0, t1;
  // Memberwise equality compares ids, start times and end times together, so one EXPECT_EQ covers
  // a whole item.
  bool operator==(const Tokens&) const = default;
};

Tokens of(const std::vector<transcribe::ResultToken>& t) {
  Tokens out;
  for (const auto& x : t) {
    out.ids.push_back(x.id);
    out.t0.push_back(x.t0_ms);
    out.t1.push_back(x.t1_ms);
  }
  return out;
}

TEST_F(ParakeetBatch, EveryItemGetsItsSingleRunsTokens) {
  for (const char* head : {"ctc", "tdt"}) {
    for (bool masking : {false, true}) {
      SCOPED_TRACE(std::string(head) + (masking ? " with length masking" : ""));
      testkit::ParakeetScript s;
      s.head = head;
      testkit::GgufBuilder b = testkit::parakeet_scripted_gguf(s);
      if (masking) b.str("stt.parakeet.encoder.length_masking", "tirvane");
      // Here m supplies the temporary folder. Its constructor builds a file from s alone, without
      // the masking key, so the model under test is loaded separately from b.
      Model m(s);
      ModelPtr model;
      ASSERT_EQ(load_file(b, m.dir, model, nullptr, "masked.gguf"), 0);
      SessionPtr session = open_session(model.get());
      ParakeetSession& ps = *as_parakeet(session);
      // Items 0 and 2 have equal lengths, while items 1 and 3 are 7000 and 3655 samples shorter
      // than the longest. The pick {0, 2} therefore needs no padding and the pick of four does.
      const std::vector<std::vector<float>> audio = {tone(16000), tone(9000, 0.07f), tone(16000, 0.03f), tone(12345)};
      std::vector<Tokens> single;
      const transcribe_run_params p = run_params();
      for (const auto& a : audio) {
        ASSERT_EQ(transcribe::parakeet::run(session.get(), a.data(), static_cast<int32_t>(a.size()), &p), 0);
        // The tokens are copied at once because the next run on this session replaces them.
        single.push_back(of(ps.tokens));
        EXPECT_EQ(ps.text, "hello world");
      }
      for (const std::vector<size_t>& pick : {std::vector<size_t>{0, 2}, std::vector<size_t>{0, 1, 2, 3}}) {
        std::vector<const float*> pcm;
        std::vector<int32_t> n;
        for (size_t i : pick) {
          pcm.push_back(audio[i].data());
          n.push_back(static_cast<int32_t>(audio[i].size()));
        }
        // Clearing first makes the size check below count this call's results alone.
        ps.batch_results.clear();
        ASSERT_EQ(run_batch(session.get(), pcm.data(), n.data(), static_cast<int32_t>(pick.size()), &p), 0);
        ASSERT_EQ(ps.batch_results.size(), pick.size());
        for (size_t k = 0; k < pick.size(); ++k) {
          SCOPED_TRACE(k);
          EXPECT_EQ(ps.batch_results[k].status, 0);
          EXPECT_EQ(ps.batch_results[k].text, "hello world");
          // k is the position in the batch and pick[k] the index of the audio: for {0, 2}, result
          // 1 must equal single run 2.
          EXPECT_EQ(of(ps.batch_results[k].tokens), single[pick[k]]);
        }
      }
    }
  }
}

TEST_F(ParakeetBatch, EmptyItemsAndLongItemsRunSerially) {
  testkit::ParakeetScript s;
  s.vad_head = true;
  s.max_segment_seconds = 2.0f;
  s.scan_block_seconds = 3.0f;
  Model m(s);
  ASSERT_NE(m.session, nullptr);
  ParakeetSession& ps = *as_parakeet(m.session);
  const std::vector<float> a = tone(16000), long_one = tone(48000);
  const transcribe_run_params p = run_params();
  {
    // The middle item has a null pointer but a count of 16000. It gets status 1 and empty text in
    // its own slot, while the call still returns 0 and its neighbours are recognised.
    const float* pcm[3] = {a.data(), nullptr, a.data()};
    const int32_t n[3] = {16000, 16000, 16000};
    ASSERT_EQ(run_batch(m.session.get(), pcm, n, 3, &p), 0);
    ASSERT_EQ(ps.batch_results.size(), 3u);
    EXPECT_EQ(ps.batch_results[0].text, "hello world");
    EXPECT_EQ(ps.batch_results[1].status, 1);
    EXPECT_TRUE(ps.batch_results[1].text.empty());
    EXPECT_EQ(ps.batch_results[2].text, "hello world");
  }
  ps.batch_results.clear();
  {
    const float* pcm[2] = {a.data(), long_one.data()};
    const int32_t n[2] = {16000, 48000};
    ASSERT_EQ(run_batch(m.session.get(), pcm, n, 2, &p), 0);
    ASSERT_EQ(ps.batch_results.size(), 2u);
    EXPECT_EQ(ps.batch_results[0].text, "hello world");
    EXPECT_EQ(ps.batch_results[1].text, "hello world hello world");
    EXPECT_EQ(ps.batch_results[1].segments.size(), 2u);
  }
  ps.batch_results.clear();
  {
    // The abort callback answers false once, then true.
    static int calls = 0;
    // The counter is static because a lambda that captures nothing can convert to a plain function
    // pointer yet still reach it. The reset keeps repeated runs of the test in one process
    // independent.
    calls = 0;
    ps.abort_callback = [](void*) { return ++calls > 1; };
    const float* pcm[3] = {a.data(), nullptr, a.data()};
    const int32_t n[3] = {16000, 0, 16000};
    // An abort is reported by the call's own status, 13, and batch_results may then hold fewer
    // entries than there were items, here 1 of 3.
    EXPECT_EQ(run_batch(m.session.get(), pcm, n, 3, &p), 13);
    EXPECT_EQ(ps.batch_results.size(), 1u);
  }
  // The abort callback is still set and would answer true, so status 1 instead of 13 shows that
  // null arrays are rejected as bad arguments.
  EXPECT_EQ(run_batch(m.session.get(), nullptr, nullptr, 1, &p), 1);
}

}  // namespace
