// The stream entries over fake families loaded from small model files.
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "session.hpp"
#include "stream.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using testkit::FakeArchSpec;
using testkit::FakeFamily;
using testkit::fake_script;
using testkit::FakeStreamStep;
using testkit::Throw;

// Turns on the stream hooks, the check hook and the reset hook together. The name is written into
// the model file and also selects the commit policy, so tests pass "parakeet" or
// "moonshine_streaming" when they need hints in place of agreement.
FakeArchSpec streaming_spec(const char* name = "fake") {
  FakeArchSpec spec;
  spec.name = name;
  spec.streams = true;
  spec.stream_check = true;
  spec.reset_stream = true;
  return spec;
}

// Only the text is set; status, throw, hints and times keep their defaults until a test changes
// them on the returned copy.
FakeStreamStep step(std::string text) {
  FakeStreamStep s;
  s.text = std::move(text);
  return s;
}

// Each test scripts the fake family through fake_script(), opens a model and session with open(),
// then drives the public stream calls through the small wrappers below. The tests read the
// session's fields directly to see state that the public calls do not return.
class Streams : public ::testing::Test {

 public:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    // The script is shared by the whole process, so what an earlier test left in it must be wiped
    // here. Anything a test sets has to come after this call.
    fake_script() = {};
    fake_script().supports_streaming = 1;
    // The prefix feature is switched on so that the refusal of a prefix in BeginChecksInOrder
    // comes from streaming itself and not from a model that lacks the feature.
    fake_script().features = (uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY) |
                             (uint64_t{1} << TRANSCRIBE_FEATURE_CONTEXT_PROMPT) |
                             (uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
  }
  void TearDown() override {
    // The session goes before the model it was created from. Both pointers can still be null here:
    // CommitFunctionsOnTheirOwn never calls open(), and CommitPolicies calls this before its first
    // open().
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // The architecture in the file equals the family's name, which ties the load to this fake. Only
  // "en" and "ru" are listed, so "de" serves elsewhere as an unknown language. A failed ASSERT
  // leaves this helper only, and the calling test goes on with a null session or model.
  void open(FakeArchSpec spec = streaming_spec()) {
    family = std::make_unique<FakeFamily>(spec);
    testkit::GgufBuilder b;
    b.str("general.architecture", spec.name).arr_str("general.languages", {"en", "ru"});
    const std::string path = b.write(dir.file("model.gguf")).string();
    ASSERT_EQ(family->load(path, nullptr, &model), 0) << log.dump();
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0) << log.dump();
  }
  transcribe_status begin(const transcribe_run_params* params = nullptr, const transcribe_stream_params* sp = nullptr) {
    return transcribe_stream_begin(session, params, sp);
  }
  // The initialiser runs first because it fills in struct_size, which begin checks, and the fields
  // not set here.
  transcribe_status begin_with(int32_t mode, int32_t agreement) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.mode = mode;
    sp.agreement = agreement;
    return begin(nullptr, &sp);
  }
  // Sends the whole pcm buffer each time, so a test can spoil a single sample and call this again
  // to see the refusal.
  transcribe_status feed(transcribe_stream_update* update = nullptr) {
    return transcribe_stream_feed(session, pcm.data(), static_cast<int32_t>(pcm.size()), update);
  }
  std::string committed() const { return session->committed; }
  std::string tentative() const { return session->tentative; }

  testkit::TempFolder dir;
  testkit::LogCapture log;
  std::unique_ptr<FakeFamily> family;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  // The recognised text comes from the script, not from these samples; their values matter only to
  // the checks made on a feed.
  std::vector<float> pcm = std::vector<float>(160, 0.1f);
};

transcribe_run_params run_params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

// All refusals run on one session, so each must leave it in state 0 or the cases after it would be
// testing something else. The accepted forms follow, with a reset after each begin that is
// followed by another.
TEST_F(Streams, BeginChecksInOrder) {
  open();
  struct Case {
    const char* what;
    std::function<transcribe_status(Streams&)> call;
    transcribe_status want;
  };
  // A hand-made extension whose leading size field says 8, below the 16 bytes an extension must
  // have. The buffer itself is 16 bytes and aligned to 8, so reading its header stays in bounds.
  alignas(8) unsigned char short_ext[16] = {};
  const uint64_t eight = 8;
  std::memcpy(short_ext, &eight, sizeof eight);
  transcribe_moonshine_stream_ext moonshine;
  transcribe_moonshine_stream_ext_init(&moonshine);
  const std::vector<Case> cases = {
      {"null session", [](Streams&) { return transcribe_stream_begin(nullptr, nullptr, nullptr); }, 1},
      {"run params of 67 bytes", [](Streams& t) {
         auto p = run_params();
         p.struct_size = 67;
         return t.begin(&p);
       }, 14},
      {"stream params of 15 bytes", [](Streams& t) {
         transcribe_stream_params sp;
         transcribe_stream_params_init(&sp);
         sp.struct_size = 15;
         return t.begin(nullptr, &sp);
       }, 14},
      {"mode 3", [](Streams& t) { return t.begin_with(3, 0); }, 1},
      {"agreement 33", [](Streams& t) { return t.begin_with(0, 33); }, 1},
      {"agreement -1", [](Streams& t) { return t.begin_with(0, -1); }, 1},
      {"unknown language before the task", [](Streams& t) {
         // Both the language and the task are unacceptable here. Getting 10 and not the 11 of the
         // next case shows that the language is checked first.
         auto p = run_params();
         p.task = TRANSCRIBE_TASK_TRANSLATE;
         p.language = "de";
         return t.begin(&p);
       }, 10},
      {"translate", [](Streams& t) {
         auto p = run_params();
         p.task = TRANSCRIBE_TASK_TRANSLATE;
         // A language the model lists, so the call gets past the language check and is refused for
         // the task.
         p.language = "en";
         return t.begin(&p);
       }, 11},
      {"prefix", [](Streams& t) {
         auto p = run_params();
         p.prefix = "so far";
         return t.begin(&p);
       }, 1},
      {"extension below 16 bytes", [&](Streams& t) {
         transcribe_stream_params sp;
         transcribe_stream_params_init(&sp);
         sp.ext = short_ext;
         return t.begin(nullptr, &sp);
       }, 14},
      {"extension with a tag the model does not accept", [&](Streams& t) {
         transcribe_stream_params sp;
         transcribe_stream_params_init(&sp);
         // The extension is well formed; only its tag is missing from the accepted list. The same
         // object is accepted further down once accepted_stream_tags holds that tag.
         sp.ext = &moonshine;
         return t.begin(nullptr, &sp);
       }, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(*this), c.want) << c.what;
    EXPECT_EQ(transcribe_stream_state(session), 0) << c.what;
  }
  // The refusals come before the family is involved: neither its check hook nor its begin hook has
  // run for any case in the table.
  EXPECT_EQ(fake_script().begins, 0);
  EXPECT_EQ(fake_script().stream_checks, 0);
  EXPECT_TRUE(log.has(3, "transcribe_stream_begin: a transcript prefix is not accepted for streaming"));

  // Accepted forms: 16-byte stream parameters (mode and agreement 0), an
  // empty prefix, an accepted extension.
  transcribe_stream_params sp16;
  transcribe_stream_params_init(&sp16);
  // The size is cut after the initialiser has written the full one. Sixteen is the smallest size
  // accepted here, one more than the 15 refused in the table.
  sp16.struct_size = 16;
  sp16.mode = 7;  // beyond the caller's struct: never read
  sp16.agreement = 99;
  ASSERT_EQ(begin(nullptr, &sp16), 0) << log.dump();
  // Had 7 and 99 been read, begin would have refused them, as it does mode 3 and agreement 33.
  // Fields past the stated size count as 0.
  EXPECT_EQ(session->stream_mode, 0);
  EXPECT_EQ(session->agreement, 0);
  EXPECT_EQ(transcribe_stream_state(session), 1);
  EXPECT_EQ(begin(), 1) << "a second begin while streaming";
  transcribe_stream_reset(session);

  auto p = run_params();
  p.prefix = "";
  EXPECT_EQ(begin(&p), 0);
  transcribe_stream_reset(session);
  fake_script().accepted_stream_tags = {TRANSCRIBE_MOONSHINE_STREAM_EXT_TAG};
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = &moonshine;
  EXPECT_EQ(begin(nullptr, &sp), 0);
  // Compares addresses: the hook sees the caller's own extension object, unlike the run
  // parameters, whose strings are copied into the session.
  EXPECT_EQ(fake_script().begin_stream.ext, &moonshine) << "the stream parameters go to the hook as given";
}

// SetUp has left supports_streaming at 1, so the refusal comes from the missing hooks alone. The
// next test covers the opposite case, with hooks present and the capability off.
TEST_F(Streams, ModelsWithoutStreamingGiveNotImplemented) {
  FakeArchSpec no_hooks;
  open(no_hooks);
  EXPECT_EQ(begin(), 2);
  EXPECT_EQ(transcribe_stream_state(session), 0);
}

TEST_F(Streams, StreamingCapabilityOffGivesNotImplemented) {
  // Set before open() so that the model is loaded with the capability already off.
  fake_script().supports_streaming = 0;
  open();
  EXPECT_EQ(begin(), 2);
}

// Separates two kinds of failure. A failing check hook leaves the session in state 0 as if begin
// had not been called, while a failing or throwing begin hook puts it in state 3 and records
// last_status.
TEST_F(Streams, HookFailuresAtBegin) {
  open();
  fake_script().stream_check_status = 12;
  EXPECT_EQ(begin(), 12);
  EXPECT_EQ(transcribe_stream_state(session), 0);
  EXPECT_EQ(fake_script().begins, 0);
  fake_script().stream_check_status = 0;

  fake_script().begin_status = 6;
  EXPECT_EQ(begin(), 6);
  EXPECT_EQ(transcribe_stream_state(session), 3);
  EXPECT_EQ(session->last_status, 6);
  fake_script().begin_status = 0;
  EXPECT_EQ(begin(), 0) << "a begin after a failed stream is accepted";
  transcribe_stream_reset(session);

  // No reset is needed between the rounds, since begin is accepted from state 3. begin_status is 0
  // again by now, so 7 and 8 can come only from the exceptions.
  for (auto [kind, want] : {std::pair{Throw::bad_alloc, 7}, std::pair{Throw::runtime_error, 8}}) {
    fake_script().begin_throw = kind;
    EXPECT_EQ(begin(), want);
    EXPECT_EQ(transcribe_stream_state(session), 3);
    EXPECT_EQ(session->last_status, want);
  }
  EXPECT_TRUE(log.has(3, "transcribe_stream_begin: out of memory"));
  EXPECT_TRUE(log.has(3, "transcribe_stream_begin: caught backend exception: fake family failure"));
}

TEST_F(Streams, TheHookGetsCopiesThatOutliveTheCaller) {
  open();
  fake_script().feed_steps = {step("a"), step("ab")};
  {
    std::string language = "ru";
    std::string prompt = "context";
    // The empty term must be dropped on the way: three terms go in and two reach the hook.
    std::vector<std::string> terms = {"Vocarin", "", "ggml"};
    std::vector<const char*> ptrs;
    // These pointers refer to the strings inside terms, so the vector must not grow or shrink
    // while they are in use.
    for (auto& t : terms) ptrs.push_back(t.c_str());
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    auto p = run_params();
    p.language = language.c_str();
    p.prompt = prompt.c_str();
    p.vocabulary = ptrs.data();
    p.n_vocabulary = static_cast<int32_t>(ptrs.size());
    // A non-null extension is passed on purpose, so that the null seen by the hook below shows it
    // was removed and not merely absent.
    p.family = &ext;
    p.prefix = "";
    ASSERT_EQ(begin(&p), 0) << log.dump();
    const transcribe_run_params& seen = fake_script().begin_params;
    // Both sides are character pointers, so this compares addresses, not text. The hook must be
    // given the session's own storage; equal text in the caller's buffer would not pass. The
    // prompt and vocabulary checks below work the same way.
    EXPECT_EQ(seen.language, session->stream_language.c_str());
    EXPECT_EQ(seen.target_language, nullptr);
    EXPECT_EQ(seen.family, nullptr);
    EXPECT_EQ(seen.prefix, nullptr);
    EXPECT_EQ(seen.prompt, session->stream_prompt.c_str());
    EXPECT_EQ(seen.vocabulary, session->stream_vocabulary_ptrs.data());
    EXPECT_EQ(fake_script().begin_vocabulary, (std::vector<std::string>{"Vocarin", "ggml"}));
    // The caller's buffers are overwritten and then freed.
    language.assign(64, 'x');
    prompt.assign(64, 'y');
    for (auto& t : terms) t.assign(64, 'z');
  }
  ASSERT_EQ(feed(), 0);
  ASSERT_EQ(feed(), 0);
  ASSERT_EQ(fake_script().feed_seen.size(), 2u);
  // Recorded by the hook during each feed, after the caller's strings were overwritten and
  // destroyed. Parameters that still pointed at the caller would show the filler letters or read
  // freed memory.
  for (const std::string& seen : fake_script().feed_seen) EXPECT_EQ(seen, "ru|(null)|context|Vocarin|ggml");
}

// Each case lists the text the hook gives per feed and the split expected after it. Together,
// committed and tentative normally make up the current text, and finalize empties the tentative
// part.
TEST_F(Streams, CommitPolicies) {
  struct Case {
    const char* what;
    // Selects the policy: "fake" uses agreement between successive texts, the other two names use
    // the hints the hook supplies.
    const char* arch;
    int32_t mode;
    int32_t agreement;
    std::vector<FakeStreamStep> feeds;
    // One entry per feed here and in tentative; the loop indexes both by feed number, so a shorter
    // list would be read out of bounds.
    std::vector<std::string> committed;  // after each feed
    std::vector<std::string> tentative;
    std::string final_committed;
    // Counted in bytes, not characters: "про" ends at 6.
    uint64_t final_commit_pos;
  };
  // The counts come in pairs, final and total. With two words, final_words 1 commits nothing, and
  // 2 commits the whole text.
  auto hint = [](std::string text, std::vector<std::string> tokens, int32_t commit_tokens, int32_t final_words = 0,
                 int32_t n_words = 0, int32_t final_segments = 0, int32_t n_segments = 0) {
    FakeStreamStep s = step(std::move(text));
    s.tokens = std::move(tokens);
    s.commit_tokens = commit_tokens;
    s.final_words = final_words;
    s.n_words = n_words;
    s.final_segments = final_segments;
    s.n_segments = n_segments;
    return s;
  };
  // With agreement 3 the committed part is what the last three texts share: "he", "hello", "hello
  // w" give "he", and the next feed gives "hello". "при" and "про" share five raw bytes, cut back
  // to four to end on a whole letter. In the rewrite case "hello" stays committed although the
  // text now starts "hallo"; tentative is what follows byte 5, and finalize moves commit_pos to
  // 12, the length of "hallo world!", without changing the committed text.
  const std::vector<Case> cases = {
      {"agreement 1 commits everything", "fake", 0, 1, {step("he"), step("hello")}, {"he", "hello"}, {"", ""},
       "hello", 5},
      {"agreement 3", "fake", 0, 3,
       {step("he"), step("hello"), step("hello w"), step("hello wo")},
       {"", "", "he", "hello"},
       {"he", "hello", "llo w", " wo"},
       "hello wo", 8},
      {"agreement 0 means 3", "fake", 0, 0, {step("a"), step("ab"), step("abc")}, {"", "", "a"}, {"a", "ab", "bc"},
       "abc", 3},
      // "при" and "про" share the bytes of "пр" and the first byte of the
      // next letter.
      {"never inside a character", "fake", 0, 2, {step("при"), step("про")}, {"", "пр"}, {"при", "о"}, "про", 6},
      {"a rewrite below the commit point stops commitment", "fake", 0, 1,
       {step("hello"), step("hallo world"), step("hallo world!")},
       {"hello", "hello", "hello"},
       {"", " world", " world!"},
       "hello", 12},
      {"mode 1 commits only at finalize", "fake", 1, 1, {step("he"), step("hello")}, {"", ""}, {"he", "hello"},
       "hello", 5},
      {"mode 2 is mode 0", "fake", 2, 1, {step("he")}, {"he"}, {""}, "he", 2},
      {"token hints ignore the joined leading space", "parakeet", 0, 0,
       {hint("hello world", {" he", "llo", " world"}, 2)}, {"hello"}, {" world"}, "hello world", 11},
      {"no hint commits nothing", "parakeet", 0, 0, {hint("hello", {"hello"}, 0)}, {""}, {"hello"}, "hello", 5},
      {"final words at the count", "parakeet", 0, 0,
       {hint("one two", {}, 0, 1, 2), hint("one two", {}, 0, 2, 2)}, {"", "one two"}, {"one two", ""}, "one two", 7},
      {"final segments at the count", "moonshine_streaming", 0, 0, {hint("seg", {}, 0, 0, 0, 3, 3)}, {"seg"}, {""},
       "seg", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs the fixture's cleanup and setup by hand so that every case gets its own model, session
    // and script.
    TearDown();
    // TearDown leaves the freed pointers in place. Without clearing them, a failed open() could
    // let a later TearDown free the same objects again.
    session = nullptr;
    model = nullptr;
    // Destroyed before open() builds the next family; the assignment there would otherwise keep
    // the old one alive until the new one was constructed.
    family.reset();
    SetUp();
    open(streaming_spec(c.arch));
    // Must follow SetUp, which wipes the script.
    fake_script().feed_steps = c.feeds;
    ASSERT_EQ(begin_with(c.mode, c.agreement), 0) << log.dump();
    for (size_t i = 0; i < c.feeds.size(); ++i) {
      ASSERT_EQ(feed(), 0);
      EXPECT_EQ(committed(), c.committed[i]) << "feed " << i;
      EXPECT_EQ(tentative(), c.tentative[i]) << "feed " << i;
    }
    ASSERT_EQ(transcribe_stream_finalize(session, nullptr), 0);
    EXPECT_EQ(committed(), c.final_committed);
    EXPECT_EQ(session->commit_pos, c.final_commit_pos);
    EXPECT_EQ(tentative(), "");
    EXPECT_EQ(transcribe_stream_state(session), 2);
  }
}

// Tests the helpers behind the commit policies directly. No model is opened, so the fixture's
// session and model stay null throughout.
TEST_F(Streams, CommitFunctionsOnTheirOwn) {
  // Four letters of two bytes match. The fifth letters differ but share their first byte, so a
  // plain byte comparison would give 9.
  EXPECT_EQ(transcribe::utf8_common_prefix("привет", "прива"), 8u);
  EXPECT_EQ(transcribe::utf8_common_prefix("при", "про"), 4u);
  EXPECT_EQ(transcribe::utf8_common_prefix("abc", "abcdef"), 3u);
  EXPECT_EQ(transcribe::utf8_common_prefix("", "x"), 0u);
  // Offset 3 falls inside the second letter and moves back to its start at 2. An offset past the
  // end, as on the next line, is limited to the length.
  EXPECT_EQ(transcribe::utf8_boundary("при", 3), 2u);
  EXPECT_EQ(transcribe::utf8_boundary("при", 99), 6u);
  EXPECT_EQ(transcribe::commit_policy_for("parakeet"), transcribe::CommitPolicy::hints);
  EXPECT_EQ(transcribe::commit_policy_for("moonshine_streaming"), transcribe::CommitPolicy::hints);
  // The name must match in full: "moonshine" does not get the hints policy of
  // "moonshine_streaming".
  EXPECT_EQ(transcribe::commit_policy_for("moonshine"), transcribe::CommitPolicy::agreement);
  EXPECT_EQ(transcribe::commit_policy_for(nullptr), transcribe::CommitPolicy::agreement);

  transcribe_session s;
  s.valid = 1;
  // The tokens below join to " ab cd", with a leading space this text lacks. The prefix has to
  // skip that space, so one token covers 2 bytes and not 3.
  s.text = "ab cd";
  for (const char* t : {" ab", " cd"}) {
    transcribe::ResultToken tok;
    tok.text = t;
    s.tokens.push_back(tok);
  }
  EXPECT_EQ(transcribe::stream_tokens_prefix(s, 1), 2u);
  EXPECT_EQ(transcribe::stream_tokens_prefix(s, 5), 5u) << "N is limited to the token count";
  EXPECT_EQ(transcribe::stream_tokens_prefix(s, 0), 0u);
  // Now the text has the leading space too, so it is counted and the same token covers 3 bytes.
  s.text = " ab";
  EXPECT_EQ(transcribe::stream_tokens_prefix(s, 1), 3u);
  // The token and the text part after "a", so only the matching byte counts, even though a whole
  // token was asked for.
  s.text = "ax";
  EXPECT_EQ(transcribe::stream_tokens_prefix(s, 1), 1u);
  // Without a valid result nothing may be committed.
  s.valid = 0;
  EXPECT_FALSE(transcribe::stream_commit_to(s, 1));
}

TEST_F(Streams, ChangeDetectionAndUpdates) {
  open();
  FakeStreamStep same = step("hi");
  FakeStreamStep counted = step("hi there");
  // The hook raises the revision itself. The feed must then go from 1 to 2, not to 3.
  counted.bump_revision = true;
  FakeStreamStep flagged = step("hi there");
  // The text is the same as in the step before, so only this flag can make the feed count as a
  // change.
  flagged.changed = 1;
  flagged.audio_ms = 1200;
  flagged.decoded_ms = 800;
  flagged.pending_ms = 400;
  fake_script().feed_steps = {step("hi"), same, counted, flagged};
  // Agreement 8 is more than the five feeds that succeed below, so nothing is committed before
  // finalize and committed_changed stays 0.
  ASSERT_EQ(begin_with(0, 8), 0);

  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(feed(&u), 0);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.revision, 1);
  EXPECT_EQ(u.tentative_changed, 1);
  EXPECT_EQ(u.committed_changed, 0);
  ASSERT_EQ(feed(&u), 0);
  EXPECT_EQ(u.changed, 0) << "nothing changed";
  EXPECT_EQ(u.revision, 1);
  ASSERT_EQ(feed(&u), 0);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.revision, 2) << "a hook that counted is not counted twice";

  // A 40-byte update: no change flags; the bytes beyond stay untouched.
  alignas(8) unsigned char raw[48];
  // The filler makes any write past the stated size visible, because an untouched byte still reads
  // 0xAB.
  std::memset(raw, 0xAB, sizeof raw);
  auto* small = reinterpret_cast<transcribe_stream_update*>(raw);
  small->struct_size = 40;
  ASSERT_EQ(feed(small), 0);
  EXPECT_EQ(small->changed, 1);
  EXPECT_EQ(small->revision, 3);
  EXPECT_EQ(small->audio_ms, 1200);
  EXPECT_EQ(small->decoded_ms, 800);
  EXPECT_EQ(small->pending_ms, 400);
  EXPECT_EQ(raw[40], 0xAB);
  EXPECT_EQ(raw[41], 0xAB);

  // 41 bytes: only the committed flag.
  std::memset(raw, 0xAB, sizeof raw);
  small->struct_size = 41;
  ASSERT_EQ(feed(small), 0);
  // Zero means the flag was written, since the byte held 0xAB before. It is 0 and not 1 because
  // nothing has been committed yet.
  EXPECT_EQ(raw[40], 0);
  EXPECT_EQ(raw[41], 0xAB);

  // Refusals: 39 bytes, NaN samples, outside state 1.
  small->struct_size = 39;
  EXPECT_EQ(feed(small), 14);
  transcribe_stream_update refused;
  transcribe_stream_update_init(&refused);
  // Stale values are planted so that the zeros checked below must have been written by the refused
  // call. The size survives, which keeps the struct usable for another call.
  refused.changed = refused.final = 1;
  refused.revision = 77;
  pcm[5] = std::numeric_limits<float>::quiet_NaN();
  const int32_t revision = session->revision;
  EXPECT_EQ(feed(&refused), 1);
  EXPECT_EQ(refused.struct_size, 48u);
  EXPECT_EQ(refused.changed + refused.final + refused.revision, 0) << "a refused feed leaves its update zeroed";
  // Bad samples refuse the one feed and do not fail the stream: it stays in state 1 with its
  // revision unchanged.
  EXPECT_EQ(transcribe_stream_state(session), 1);
  EXPECT_EQ(session->revision, revision);
  pcm[5] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(feed(), 1);
  // Makes the buffer valid again, so the next two refusals are due to the null pointer and the
  // zero count alone.
  pcm[5] = 0.0f;
  EXPECT_EQ(transcribe_stream_feed(session, nullptr, 10, nullptr), 1);
  EXPECT_EQ(transcribe_stream_feed(session, pcm.data(), 0, nullptr), 1);

  ASSERT_EQ(transcribe_stream_finalize(session, &u), 0);
  EXPECT_EQ(u.final, 1);
  EXPECT_EQ(transcribe_stream_state(session), 2);
  EXPECT_EQ(feed(), 1);
  EXPECT_EQ(transcribe_stream_finalize(session, nullptr), 1);
  transcribe_stream_reset(session);
  EXPECT_EQ(feed(), 1);
  EXPECT_EQ(transcribe_stream_finalize(nullptr, nullptr), 1);
}

// Uses a family with the hints policy and gives it hints that would commit text, to show that mode
// 1 overrides them. The audio time still comes through, while the decoded time is reported as 0
// although the hook gave 800.
TEST_F(Streams, ModeOneHidesProgressAndHints) {
  open(streaming_spec("parakeet"));
  FakeStreamStep hinted = step("hello world");
  hinted.tokens = {"hello"};
  hinted.commit_tokens = 1;
  hinted.final_words = 5;
  hinted.decoded_ms = 800;
  hinted.audio_ms = 1000;
  fake_script().feed_steps = {hinted};
  ASSERT_EQ(begin_with(1, 0), 0);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(feed(&u), 0);
  EXPECT_EQ(u.decoded_ms, 0);
  EXPECT_EQ(u.audio_ms, 1000);
  // The hints must be cleared in the session itself, not just ignored when committing.
  EXPECT_EQ(session->commit_tokens + session->final_words + session->final_segments, 0);
  EXPECT_EQ(committed(), "");
  EXPECT_EQ(tentative(), "hello world");
}

// Follows each failure from the hook's status or exception to the returned status, last_status and
// state 3. Each stage resets first, and settings in the script last until they are changed.
TEST_F(Streams, HookFailuresDuringTheStream) {
  open();
  FakeStreamStep failing = step("x");
  failing.status = 8;
  fake_script().feed_steps = {failing};
  ASSERT_EQ(begin(), 0);
  EXPECT_EQ(feed(), 8);
  EXPECT_EQ(transcribe_stream_state(session), 3);
  EXPECT_EQ(session->last_status, 8);
  EXPECT_EQ(feed(), 1) << "a failed stream takes no audio";

  transcribe_stream_reset(session);
  FakeStreamStep throwing = step("x");
  throwing.throws = Throw::bad_alloc;
  // The step counter runs on across streams, so it is rewound to make the next feed use the first
  // step of the new list.
  fake_script().feeds = 0;
  fake_script().feed_steps = {throwing};
  ASSERT_EQ(begin(), 0);
  EXPECT_EQ(feed(), 7);
  EXPECT_EQ(session->last_status, 7);
  EXPECT_EQ(transcribe_stream_state(session), 3);

  transcribe_stream_reset(session);
  ASSERT_EQ(begin(), 0);
  fake_script().finalize_step.status = 19;
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(transcribe_stream_finalize(session, &u), 19);
  EXPECT_EQ(u.final, 1) << "final is set whatever the status";
  EXPECT_EQ(transcribe_stream_state(session), 3);

  transcribe_stream_reset(session);
  ASSERT_EQ(begin(), 0);
  // The status from the previous stage is still in the script; clearing it means the 8 below can
  // come only from the exception.
  fake_script().finalize_step.status = 0;
  fake_script().finalize_step.throws = Throw::runtime_error;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(transcribe_stream_finalize(session, &u), 8);
  EXPECT_EQ(u.final, 1);
  EXPECT_EQ(session->last_status, 8);
}

TEST_F(Streams, ResetFromEveryState) {
  open();
  fake_script().feed_steps = {step("abc")};
  transcribe_stream_reset(nullptr);
  // The numbers are the values transcribe_stream_state returns, and the body brings the session to
  // each one before resetting it.
  for (int target : {0, 1, 2, 3}) {
    SCOPED_TRACE(target);
    if (target != 0) { ASSERT_EQ(begin_with(0, 1), 0); }
    if (target == 1) {
      // An earlier round may already have used up the single step, so the counter goes back to the
      // start before each feed in this loop.
      fake_script().feeds = 0;
      ASSERT_EQ(feed(), 0);
      // Agreement 1 commits at once, which gives the reset below committed text to clear.
      EXPECT_EQ(committed(), "abc");
    }
    if (target == 2) { ASSERT_EQ(transcribe_stream_finalize(session, nullptr), 0); }
    if (target == 3) {
      FakeStreamStep failing;
      failing.status = 5;
      fake_script().feeds = 0;
      fake_script().feed_steps = {failing};
      ASSERT_EQ(feed(), 5);
      // Puts back the normal step, so the failing one does not reach the streams started after the
      // loop.
      fake_script().feed_steps = {step("abc")};
    }
    EXPECT_EQ(transcribe_stream_state(session), target);
    transcribe_stream_reset(session);
    EXPECT_EQ(transcribe_stream_state(session), 0);
    EXPECT_EQ(session->committed, "");
    EXPECT_EQ(session->text, "");
    EXPECT_EQ(session->revision, 0);
  }

  // A throwing reset hook is logged; the session is idle anyway and runs.
  ASSERT_EQ(begin(), 0);
  fake_script().reset_throw = Throw::runtime_error;
  transcribe_stream_reset(session);
  EXPECT_EQ(transcribe_stream_state(session), 0);
  EXPECT_TRUE(log.has(2, "transcribe_stream_reset: caught backend exception during teardown: fake family failure"));
  // Left set, it would make the hook throw in every later reset of this test.
  fake_script().reset_throw = Throw::none;

  // Runs: refused while streaming, accepted after a finalized or failed
  // stream.
  ASSERT_EQ(begin(), 0);
  // The refused run must not disturb the stream, which is why finalize still succeeds on the next
  // line.
  EXPECT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 1);
  ASSERT_EQ(transcribe_stream_finalize(session, nullptr), 0);
  EXPECT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
  // The run has also cleared the finished stream, so the next begin starts from state 0 with no
  // reset in between.
  EXPECT_EQ(transcribe_stream_state(session), 0);
  ASSERT_EQ(begin(), 0);
  fake_script().finalize_step.status = 4;
  EXPECT_EQ(transcribe_stream_finalize(session, nullptr), 4);
  EXPECT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
}

TEST_F(Streams, StreamTextReadsTheCommitment) {
  open();
  fake_script().feed_steps = {step("hello"), step("hello world")};
  // With agreement 2 the two texts share "hello", so that part is committed, " world" stays
  // tentative and stable_len is 5.
  ASSERT_EQ(begin_with(0, 2), 0);
  ASSERT_EQ(feed(), 0);
  ASSERT_EQ(feed(), 0);
  transcribe_stream_text_info info;
  // The struct is zeroed and given its size by hand, as no initialiser is used for it here.
  std::memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  ASSERT_EQ(transcribe_stream_text(session, &info), 0);
  EXPECT_STREQ(info.text, "hello world");
  EXPECT_STREQ(info.committed, "hello");
  EXPECT_STREQ(info.tentative, " world");
  EXPECT_EQ(info.stable_len, 5u);
}

TEST(StreamExtensions, InitialisersWriteTheirDefaults) {
  transcribe_parakeet_stream_ext pk;
  // Fills the struct with a non-zero pattern first, so a field the initialiser forgot would not
  // pass as 0 or -1.
  std::memset(&pk, 0x5A, sizeof pk);
  transcribe_parakeet_stream_ext_init(&pk);
  EXPECT_EQ(pk.struct_size, 24u);
  EXPECT_EQ(pk.tag, TRANSCRIBE_TAG('P', 'K', 'S', 'T'));
  // Checks the layout as well as the value: the tag's letters lie in order from byte 8, right
  // after the size, followed by four zero bytes.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&pk) + 8, "PKST\0\0\0\0", 8), 0);
  EXPECT_EQ(pk.att_context_right, -1);
  EXPECT_EQ(pk.reserved, 0);
  transcribe_parakeet_buffered_ext pb;
  transcribe_parakeet_buffered_ext_init(&pb);
  EXPECT_EQ(pb.struct_size, 32u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&pb) + 8, "PKBS\0\0\0\0", 8), 0);
  EXPECT_EQ(pb.left_ms, -1);
  EXPECT_EQ(pb.chunk_ms, -1);
  EXPECT_EQ(pb.right_ms, -1);
  EXPECT_EQ(pb.reserved, 0);
  transcribe_moonshine_stream_ext ms;
  transcribe_moonshine_stream_ext_init(&ms);
  EXPECT_EQ(ms.struct_size, 24u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&ms) + 8, "MSST\0\0\0\0", 8), 0);
  EXPECT_EQ(ms.update_ms, -1);
  EXPECT_EQ(ms.reserved, 0);
  transcribe_voxtral_realtime_stream_ext vr;
  transcribe_voxtral_realtime_stream_ext_init(&vr);
  EXPECT_EQ(vr.struct_size, 24u);
  EXPECT_EQ(vr.tag, 0x54535256u);
  EXPECT_EQ(vr.delay_tokens, -1);
  EXPECT_EQ(vr.step_ms, -1);
  // Every initialiser must accept null and do nothing; the test passes here simply by not
  // crashing.
  transcribe_parakeet_stream_ext_init(nullptr);
  transcribe_parakeet_buffered_ext_init(nullptr);
  transcribe_moonshine_stream_ext_init(nullptr);
  transcribe_voxtral_realtime_stream_ext_init(nullptr);
}

}  // namespace
