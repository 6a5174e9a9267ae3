// Caller text that is not valid UTF-8, through transcribe_run and through
// the batch hooks of every family that encodes caller text, on scripted
// model files: status 1 with the field named (10 for a language outside
// the model's list, as that check comes first), never an exception or a
// backend error, and the session then serves a good request.
#include "arch/funasr_nano/funasr_nano.hpp"
#include "arch/granite/granite.hpp"
#include "arch/moss/moss.hpp"
#include "arch/qwen3_asr/qwen3_asr.hpp"
#include "arch/voxtral/voxtral.hpp"
#include "arch/whisper/whisper.hpp"
#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/chat_scripted/voxtral_scripted.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/granite_scripted/granite_scripted.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "session.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

enum class Field { term, prompt, prefix, language, initial_prompt };

using BatchHook = transcribe_status (*)(transcribe_session*, const float* const*, const int32_t*, int32_t,
                                        const transcribe_run_params*);

// One row of the parameter table. The model is described by a function, so each test builds and
// writes its own file, and batch is the family's hook, called without going through
// transcribe_run. Only fields listed here are tried on that family.
struct Family {
  const char* name;
  std::function<testkit::GgufBuilder()> file;
  BatchHook batch;
  std::vector<Field> fields;
};

// The names are compared with logged messages, so they must match the library's wording. Term 0 is
// right because Request puts the malformed term in the first and only slot.
const char* field_name(Field f) {
  switch (f) {
    case Field::term: return "vocabulary term 0";
    case Field::prompt: return "prompt";
    case Field::prefix: return "prefix";
    case Field::language: return "language";
    case Field::initial_prompt: return "initial_prompt";
  }
  // Every enumerator returns above; this only gives the function a value for anything outside the
  // enumeration.
  return "";
}

// The run parameters with one malformed field (and the Whisper extension
// that carries an initial prompt).
struct Request {
  // Storage for a one-entry vocabulary: params.vocabulary points at this member, so the Request
  // must stay alive for the whole call.
  const char* term = nullptr;
  transcribe_run_params params;
  transcribe_whisper_run_ext ext;
  Request(Field f, const char* text) {
    // Both structures get their defaults first, because the switch then changes only the one field
    // under test.
    transcribe_run_params_init(&params);
    transcribe_whisper_run_ext_init(&ext);
    switch (f) {
      case Field::term:
        term = text;
        params.vocabulary = &term;
        params.n_vocabulary = 1;
        break;
      case Field::prompt: params.prompt = text; break;
      case Field::prefix: params.prefix = text; break;
      case Field::language: params.language = text; break;
      case Field::initial_prompt:
        ext.initial_prompt = text;
        // The extension is attached only for an initial prompt, and params then points into this
        // same object.
        params.family = &ext;
        break;
    }
  }
  // A copy would keep pointing at the term and ext of the object it was copied from, and would
  // dangle once that one was gone.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

// Builds, for each test, a fresh scripted model and session for the family given as parameter, on
// the CPU backend. Tests send one malformed request after another through the same session, so
// state left behind by a refusal would show up in a later step.
class FamilyTextEncoding : public ::testing::TestWithParam<Family> {
 protected:
  static void SetUpTestSuite() {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    // A nonzero status is accepted as long as at least one device is registered, since the tests
    // need a usable backend and not a first initialisation.
    ASSERT_TRUE(transcribe_init_backends_ex(&init) == 0 || transcribe_device_count() > 0);
  }
  void SetUp() override {
    const std::string path = GetParam().file().write(dir.file("m.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = TRANSCRIBE_BACKEND_CPU;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &model), 0) << log.dump();
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(transcribe_session_init(model, &sp, &session), 0) << log.dump();
    // A tone in place of silence: amplitude 0.3 and a period of about 126 samples (2π / 0.05).
    for (int i = 0; i < 16000; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  }
  void TearDown() override {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // A null pointer asks for a run without caller parameters, which the tests use as the good
  // request.
  transcribe_status run(const transcribe_run_params* p) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), p);
  }
  // Decides which status a malformed language should give. A model that lists its languages
  // rejects the text as unlisted before its encoding is looked at; a model without a list reaches
  // the UTF-8 check.
  bool lists_languages() const {
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    return transcribe_model_capabilities(model, &caps) == 0 && caps.n_languages > 0;
  }

  testkit::TempFolder dir;
  testkit::LogCapture log;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  std::vector<float> pcm = std::vector<float>(16000);
};

// A truncated two-byte sequence, and a lone continuation byte in the middle.
const char* const kMalformed[] = {"hello \xC3", "a\x80z"};

// Goes through every field the family lists with both malformed strings. Each refusal is followed
// by a normal run on the same session, so a request that left the session half changed would fail
// at the next step.
TEST_P(FamilyTextEncoding, RunsRefuseThenServeAGoodRequest) {
  for (Field f : GetParam().fields) {
    for (const char* bad : kMalformed) {
      SCOPED_TRACE(testing::Message() << field_name(f) << " " << testing::PrintToString(std::string(bad)));
      const Request r(f, bad);
      log.clear();
      const transcribe_status st = run(&r.params);
      const bool listed = f == Field::language && lists_languages();
      EXPECT_EQ(st, listed ? TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE : TRANSCRIBE_ERR_INVALID_ARGUMENT) << log.dump();
      if (!listed) {
        // The initial prompt travels in the Whisper extension and is checked by that family, so
        // its message starts differently from those for the common fields.
        const std::string message = f == Field::initial_prompt
                                        ? std::string("whisper run: initial_prompt is not valid UTF-8")
                                        : std::string("transcribe_run: ") + field_name(f) + " is not valid UTF-8";
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, message)) << log.dump();
      }
      EXPECT_EQ(log.count(-1, "caught"), 0u) << log.dump();  // no exception reached the guard
      log.clear();
      // This run must succeed and also yield text, since a success status alone would not show
      // that decoding still works.
      EXPECT_EQ(run(nullptr), 0) << log.dump();
      EXPECT_STRNE(transcribe_result_text(session), "");
    }
  }
}

// Calls each family's hook directly, so the check in transcribe_run cannot do the work for it.
// Unlike the single runs, a malformed language is expected to give the invalid-argument status
// here even for a model with a language list.
TEST_P(FamilyTextEncoding, BatchHooksRefuseBeforeChoosingAPath) {
  // Both utterances read the same buffer; the second uses only its first 8000 samples.
  const float* samples[2] = {pcm.data(), pcm.data()};
  const int32_t counts[2] = {16000, 8000};
  for (Field f : GetParam().fields) {
    if (f == Field::initial_prompt) continue;  // the extension's own check runs per utterance
    SCOPED_TRACE(field_name(f));
    const Request r(f, kMalformed[0]);
    log.clear();
    // Emptied by hand so that the last check in the loop proves this call added no results.
    session->batch_results.clear();
    // A value the hook is not expected to return: if the call throws, the status comparison below
    // fails as well.
    transcribe_status st = -1;
    EXPECT_NO_THROW(st = GetParam().batch(session, samples, counts, 2, &r.params));
    EXPECT_EQ(st, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, std::string("transcribe_run: ") + field_name(f) + " is not valid UTF-8"))
        << log.dump();
    EXPECT_TRUE(session->batch_results.empty());
  }
}

// These functions fix the script and take no arguments, which is the form Family::file needs. Each
// script has to produce some text, because the good request is checked for a non-empty transcript.
testkit::GgufBuilder whisper_file() { return testkit::whisper_scripted_gguf(testkit::hello_world_script()); }
testkit::GgufBuilder qwen3_file() { return testkit::qwen3_asr_scripted_gguf(testkit::Qwen3AsrScript::kHelloWorld); }
testkit::GgufBuilder funasr_file() {
  return testkit::funasr_nano_scripted_gguf(testkit::FunAsrNanoScript::kHelloWorld);
}
testkit::GgufBuilder granite_file() { return testkit::granite_scripted_gguf(testkit::GraniteScript::kHelloWorld); }
testkit::GgufBuilder moss_file() { return testkit::moss_scripted_gguf(testkit::MossScript::kSpeakers); }
testkit::GgufBuilder voxtral_file() { return testkit::voxtral_scripted_gguf(testkit::VoxtralScript::kHello); }

// The last argument turns the family name into the test name suffix, so names must be unique and
// limited to letters, digits and underscores. A new family needs its file builder, its batch hook
// and the fields whose text it encodes.
INSTANTIATE_TEST_SUITE_P(
    Families, FamilyTextEncoding,
    ::testing::Values(
        Family{"whisper", whisper_file, transcribe::whisper::run_batch,
               {Field::prompt, Field::term, Field::prefix, Field::initial_prompt}},
        Family{"qwen3_asr", qwen3_file, transcribe::qwen3_asr::run_batch,
               {Field::term, Field::prompt, Field::language}},
        Family{"funasr_nano", funasr_file, transcribe::funasr_nano::run_batch, {Field::term, Field::language}},
        Family{"granite", granite_file, transcribe::granite::run_batch, {Field::term, Field::prefix}},
        Family{"moss", moss_file, transcribe::moss::run_batch, {Field::term}},
        Family{"voxtral", voxtral_file, transcribe::voxtral::run_batch, {Field::prompt, Field::language}}),
    [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
