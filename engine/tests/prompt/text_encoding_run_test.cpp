// Caller text that is not valid UTF-8 refused with status 1 by
// transcribe_run and transcribe_stream_begin, through a fake family, before
// the family or the tokenizer sees it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"
#include "transcribe.h"

namespace {

using testkit::fake_script;

// Truncated 2-, 3- and 4-byte sequences, a lone continuation byte, and a
// well-formed sequence above U+10FFFF.
const std::vector<std::string> kMalformed = {"ab\xC3", "\xE2\x82 x", "x\xF0\x9F\x98", "\x80", "\xF4\x90\x80\x80"};
// Two-, three- and four-byte characters and U+10FFFF itself.
const std::string kValid = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF";

enum class Field { term, prompt, prefix, language, target_language };

// Holds one request with the given text in a single field. The parameters point into the vector
// and at the caller's string, so both must live until the call has returned.
struct Request {
  std::vector<const char*> vocabulary;
  transcribe_run_params params;
  Request(Field field, const char* text) {
    transcribe_run_params_init(&params);
    // A target language is read on a translation; streams refuse that
    // task, but only after the text checks.
    if (field == Field::target_language) params.task = TRANSCRIBE_TASK_TRANSLATE;
    switch (field) {
      // The bad term comes second, so the expected "term 1" shows that the message gives the
      // zero-based position of the failing entry and not simply the first.
      case Field::term: vocabulary = {"fine", text}; break;
      case Field::prompt: params.prompt = text; break;
      case Field::prefix: params.prefix = text; break;
      case Field::language: params.language = text; break;
      case Field::target_language: params.target_language = text; break;
    }
    // Taken after the switch, because filling the vector would invalidate a pointer obtained
    // earlier.
    params.vocabulary = vocabulary.empty() ? nullptr : vocabulary.data();
    params.n_vocabulary = static_cast<int32_t>(vocabulary.size());
  }
};

struct FieldCase {
  Field field;
  const char* name;  // as the message names it
};
constexpr FieldCase kFields[] = {{Field::term, "vocabulary term 1"},
                                 {Field::prompt, "prompt"},
                                 {Field::prefix, "prefix"},
                                 {Field::language, "language"},
                                 {Field::target_language, "target_language"}};

// Runs each request through transcribe_run or transcribe_stream_begin on a fake family that counts
// the calls reaching it. Those counters are how the tests tell a refusal made up front from one
// made by the family.
class TextEncodingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    fake_script() = {};
    fake_script().roles = TRANSCRIBE_ROLE_ASR;
    // Translation and streaming are switched on so that a lack of either in the model is not what
    // turns a request away.
    fake_script().supports_translate = 1;
    fake_script().supports_streaming = 1;
  }
  void TearDown() override {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }

  void open(std::uint64_t features) {
    fake_script().features = features;
    testkit::FakeArchSpec spec;
    spec.streams = true;
    // Built here and not as a plain member, since the specification must have streaming set before
    // the family is constructed from it.
    family = std::make_unique<testkit::FakeFamily>(spec);
    testkit::GgufBuilder b;
    b.str("general.architecture", "fake").str("stt.variant", "tiny");
    testkit::copy_tokenizer_keys(testkit::gpt2_vocab().get(), b);
    const std::string path = b.write(dir.file("model.gguf")).string();
    ASSERT_EQ(family->load(path, nullptr, &model), TRANSCRIBE_OK) << log.dump();
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK) << log.dump();
  }

  transcribe_status run(const Request& r) {
    return transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &r.params);
  }
  // The status is saved first, then the stream is reset whether or not it began, so the session is
  // ready for the next request.
  transcribe_status begin(const Request& r) {
    const transcribe_status st = transcribe_stream_begin(session, &r.params, nullptr);
    transcribe_stream_reset(session);
    return st;
  }

  static constexpr std::uint64_t kAll = (1u << TRANSCRIBE_FEATURE_VOCABULARY) |
                                        (1u << TRANSCRIBE_FEATURE_CONTEXT_PROMPT) |
                                        (1u << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
  std::unique_ptr<testkit::FakeFamily> family;
  testkit::TempFolder dir;
  testkit::LogCapture log;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  std::vector<float> audio = std::vector<float>(16000, 0.0f);
};

}  // namespace

// Five fields, five malformed strings and two entry points give 50 refusals on one session. The
// expected message begins with "transcribe_run:" for stream begins as well.
TEST_F(TextEncodingRun, EveryFieldRefusedOnRunsAndStreamBegins) {
  open(kAll);
  for (const FieldCase& f : kFields) {
    for (const std::string& bad : kMalformed) {
      SCOPED_TRACE(testing::Message() << f.name << " " << testing::PrintToString(bad));
      const Request r(f.field, bad.c_str());
      const std::string message = std::string("transcribe_run: ") + f.name + " is not valid UTF-8";
      for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream begin" : "run");
        log.clear();
        // Both counters are compared for both entry points, so a run that wrongly began a stream,
        // or the reverse, would be noticed too.
        const int runs = fake_script().runs;
        const int begins = fake_script().begins;
        EXPECT_EQ(stream ? begin(r) : run(r), TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "is not valid UTF-8"), 1u) << log.dump();
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, message)) << log.dump();
        EXPECT_EQ(fake_script().runs, runs);  // the family never saw it
        EXPECT_EQ(fake_script().begins, begins);
      }
    }
  }
}

// The counterpart of the refusals: characters of two, three and four bytes, up to the highest code
// point, must pass without an encoding message.
TEST_F(TextEncodingRun, ValidMultiByteTextPasses) {
  open(kAll);
  for (const FieldCase& f : kFields) {
    if (f.field == Field::language || f.field == Field::target_language) continue;  // not a language code
    SCOPED_TRACE(f.name);
    const Request r(f.field, kValid.c_str());
    log.clear();
    EXPECT_EQ(run(r), TRANSCRIBE_OK) << log.dump();
    if (f.field != Field::prefix) {  // streams take no prefix
      EXPECT_EQ(begin(r), TRANSCRIBE_OK) << log.dump();
    }
    EXPECT_EQ(log.count(-1, "is not valid UTF-8"), 0u);
  }
  // A language code with a multi-byte character on a model without a list.
  EXPECT_EQ(run(Request(Field::language, "\xC3\xA9n")), TRANSCRIBE_OK) << log.dump();
}

// The model lacks the vocabulary feature, so the term would be ignored anyway. The encoding check
// still comes first: the request fails and no warning about unsupported vocabulary is logged.
// Control tokens differ here, as they are not looked for in a vocabulary that is dropped.
TEST_F(TextEncodingRun, MalformedTermRefusedBeforeTheVocabularyIsDropped) {
  open(1u << TRANSCRIBE_FEATURE_CONTEXT_PROMPT);
  EXPECT_EQ(run(Request(Field::term, "\xC3")), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "transcribe_run: vocabulary term 1 is not valid UTF-8")) << log.dump();
  EXPECT_EQ(log.count(-1, "does not support vocabulary"), 0u) << log.dump();
  // Compared with 0 directly, since SetUp reset the script and this test makes only the one
  // refused run.
  EXPECT_EQ(fake_script().runs, 0);
}
