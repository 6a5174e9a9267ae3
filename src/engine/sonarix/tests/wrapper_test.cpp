/*
 * Runs the wrapper against a fake engine whose script sets statuses, results and devices, and
 * which records the entry points called together with their fields. A test edits the script, calls
 * the wrapper, then checks the returned value or error as well as the recorded calls. Script and
 * call record are shared state, so the fixture resets them before each of its tests. Order inside
 * a test matters too: a status scripted for an entry point stays in force until it is erased or
 * the script is reset. Many error texts are compared in full, so rewording a message in the
 * wrapper means changing it here as well.
 */
#include "engine/sonarix/sonarix.hpp"
#include "fake_engine/fake_engine.hpp"

#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <sys/mman.h>

namespace sonarix {
namespace {

namespace vp = vocarin::protocol;

// The reset in SetUp drops the statuses and calls left by the previous test. Without it, checks on
// the number of recorded calls would depend on the order in which tests run.
class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override { fake_engine::reset(); }

  // Returns the session only. The local model handle is gone once this returns, so the session's
  // own reference is what keeps the engine model loaded. EXPECT is used because the ASSERT macros
  // of gtest need a function that returns void.
  AsrSession loaded_session() {
    auto model = model_load_file("/models/tiny.gguf", {});
    EXPECT_TRUE(model) << model.error().text();
    auto session = session_init(*model);
    EXPECT_TRUE(session) << session.error().text();
    return std::move(*session);
  }

  // Reads the latest run, so a test with several runs has to call this after each one it wants to
  // inspect. The empty map stands in for back() on an empty vector, which would be undefined.
  std::map<std::string, std::string> last_run_fields() {
    auto runs = fake_engine::calls_of("transcribe_run");
    EXPECT_FALSE(runs.empty());
    return runs.empty() ? std::map<std::string, std::string>{} : runs.back().fields;
  }
};

// A read-only span over untouched zero pages: no memory is committed.
struct ZeroPages {
  // The size is counted in floats of 4 bytes, so 2147483648 samples reserve 8 GiB of address
  // space. The mapping may be refused; users compare data with MAP_FAILED before they take a span.
  explicit ZeroPages(std::size_t n) : count(n) {
    data = ::mmap(nullptr, n * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ZeroPages() { ::munmap(data, count * 4); }
  // The span is valid only while this object lives, since the destructor unmaps the pages.
  std::span<const float> span() const { return {static_cast<const float*>(data), count}; }
  void* data;
  std::size_t count;
};

// Pins how an engine status becomes an error kind and a text. The text has up to three parts: a
// prefix for the kind, the operation name, and the engine's wording with the number in brackets,
// as in "model file not found: op: file not found (status 3)".
TEST_F(Wrapper, StatusTable) {
  struct Case {
    transcribe_status status;
    AsrErrorKind kind;
    std::string_view text;
  };
  // Several statuses share one kind: 4, 5 and 6 are LoadFailed, 1 and 9 are InvalidArgument, and
  // 10, 11, 12, 15 and 16 are Unsupported. The number in the text keeps them apart. Status 99
  // falls through to Other, which adds no prefix of its own.
  const Case cases[] = {
      {1, AsrErrorKind::InvalidArgument, "invalid argument: op: invalid argument (status 1)"},
      {2, AsrErrorKind::NotImplemented, "not implemented by this model: op: not implemented (status 2)"},
      {3, AsrErrorKind::FileNotFound, "model file not found: op: file not found (status 3)"},
      {4, AsrErrorKind::LoadFailed, "model load failed: op: gguf load error (status 4)"},
      {5, AsrErrorKind::LoadFailed, "model load failed: op: unsupported architecture (status 5)"},
      {6, AsrErrorKind::LoadFailed, "model load failed: op: unsupported variant (status 6)"},
      {7, AsrErrorKind::OutOfMemory, "out of memory: op: out of memory (status 7)"},
      {8, AsrErrorKind::BackendFailure, "backend error: op: backend error (status 8)"},
      {9, AsrErrorKind::InvalidArgument, "invalid argument: op: sample rate mismatch (status 9)"},
      {10, AsrErrorKind::Unsupported, "unsupported request: op: unsupported language (status 10)"},
      {11, AsrErrorKind::Unsupported, "unsupported request: op: unsupported task (status 11)"},
      {12, AsrErrorKind::Unsupported, "unsupported request: op: unsupported timestamp granularity (status 12)"},
      {13, AsrErrorKind::Aborted, "operation aborted: op: aborted by callback (status 13)"},
      {14, AsrErrorKind::StructSize,
       "ABI struct-size mismatch: op: caller-owned struct missing or has bad struct_size (status 14)"},
      {15, AsrErrorKind::Unsupported,
       "unsupported request: op: model does not support runtime PNC control (reserved; not currently returned) "
       "(status 15)"},
      {16, AsrErrorKind::Unsupported,
       "unsupported request: op: model does not support runtime ITN control (reserved; not currently returned) "
       "(status 16)"},
      {17, AsrErrorKind::InputTooLong, "input too long: op: input audio too long for model context (status 17)"},
      {18, AsrErrorKind::Truncated,
       "output truncated before end-of-stream: op: output truncated: decode hit the context/generation cap before "
       "end-of-stream (status 18)"},
      {19, AsrErrorKind::Repetition,
       "output began repeating before end-of-stream: op: output repetition: decode stopped when the output began "
       "repeating itself (status 19)"},
      {20, AsrErrorKind::UnsupportedRole, "unsupported role: op: model does not serve the requested role (status 20)"},
      {21, AsrErrorKind::InputTooShort, "input too short: op: input audio too short (status 21)"},
      {99, AsrErrorKind::Other, "op: unknown status (status 99)"},
  };
  for (const auto& c : cases) {
    const AsrError e = status_to_error(c.status, "op");
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(e.text(), c.text);
  }
  // An empty operation name drops its part together with the colon, so no stray separator is left.
  EXPECT_EQ(status_to_error(3, "").text(), "model file not found: file not found (status 3)");
  // The engine may have no wording for a status. The number then takes its place, which is why
  // "status 8" shows up twice in the expected text.
  fake_engine::script().null_status_text = {8};
  EXPECT_EQ(status_to_error(8, "op").text(), "backend error: op: status 8 (status 8)");
}

// Tests both sides of the 32-bit sample count: 2147483648 is refused without an engine call,
// 2147483647 is handed on unchanged.
TEST_F(Wrapper, SampleCountLimit) {
  auto session = loaded_session();
  {
    // One more than an int32 can hold. Cast to int32 it would turn negative, so the refusal has to
    // come before the cast.
    ZeroPages too_many(2147483648ull);
    ASSERT_NE(too_many.data, MAP_FAILED);
    auto r = session_run(session, too_many.span(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AsrErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), "invalid argument: length 2147483648 exceeds i32::MAX");
    EXPECT_TRUE(fake_engine::calls_of("transcribe_run").empty());
  }
  // The scope above has ended, so the two mappings of about 8 GiB do not exist at the same time.
  ZeroPages most(2147483647ull);
  ASSERT_NE(most.data, MAP_FAILED);
  ASSERT_TRUE(session_run(session, most.span(), {}));
  EXPECT_EQ(last_run_fields()["n_samples"], "2147483647");
}

// A C string ends at its first NUL, so text with a NUL inside would reach the engine cut short.
// The wrapper reports it instead, and the run is never started.
TEST_F(Wrapper, InteriorNulIsRefusedBeforeTheEngine) {
  auto session = loaded_session();
  RunOptions o;
  // The explicit length of 4 keeps the NUL and the "c" after it; built from the plain literal, the
  // string would end at "ab". The NUL sits at index 2, the position named in the message.
  o.vocabulary = {"ok", std::string("ab\0c", 4)};
  auto r = session_run(session, {}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AsrErrorKind::InteriorNul);
  EXPECT_EQ(r.error().text(), "string contains an interior NUL byte: nul byte found in provided data at position: 2");
  // With the vocabulary cleared, the prompt is the only bad string left, so the next error cannot
  // come from the entry above.
  o.vocabulary.clear();
  // A length of 1 makes a string that holds one NUL. Without the length it would be an empty
  // string, which contains no NUL at all.
  o.prompt = std::string("\0", 1);
  EXPECT_EQ(session_run(session, {}, o).error().kind, AsrErrorKind::InteriorNul);
  EXPECT_TRUE(fake_engine::calls_of("transcribe_run").empty());
}

TEST_F(Wrapper, PartialTranscripts) {
  auto session = loaded_session();
  fake_engine::script().result.text = "partial";
  // Aborted, truncated and repeating runs are the three failures after which session_run still
  // collects a transcript and attaches it to the error.
  for (transcribe_status st : {13, 18, 19}) {
    fake_engine::script().status["transcribe_run"] = st;
    auto r = session_run(session, {}, {});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().partial) << st;
    EXPECT_EQ(r.error().partial->text, "partial");
    // The message field lacks the prefix of the error kind, which text() puts in front. That is
    // why it starts with the operation name here.
    EXPECT_TRUE(r.error().message.starts_with("run: ")) << r.error().message;
  }
  // The script still holds the text "partial", but an ordinary backend failure must not carry a
  // transcript.
  fake_engine::script().status["transcribe_run"] = 8;
  auto other = session_run(session, {}, {});
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().partial);
  EXPECT_EQ(other.error().text(), "backend error: run: backend error (status 8)");
}

// Covers a failure reported by the engine and one found by the wrapper before the engine is asked.
TEST_F(Wrapper, LoadFailures) {
  fake_engine::script().status["transcribe_model_load_file"] = 3;
  auto r = model_load_file("/no/such.gguf", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AsrErrorKind::FileNotFound);
  EXPECT_EQ(r.error().text(), "model file not found: load /no/such.gguf: file not found (status 3)");
  // The byte 0xFF cannot occur in UTF-8, so c_path refuses the path. The message shows U+FFFD in
  // its place, whose UTF-8 bytes are EF BF BD.
  auto bad = model_load_file(std::string("/m/\xff.gguf"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid argument: non-UTF-8 path: /m/\xEF\xBF\xBD.gguf");
  // The one recorded call belongs to the missing file; the path with the bad byte never got that
  // far.
  EXPECT_EQ(fake_engine::calls_of("transcribe_model_load_file").size(), 1u);
}

TEST_F(Wrapper, LoadOptionsReachTheEngine) {
  auto devices = list_devices();
  ASSERT_EQ(devices.size(), 1u);
  // The members are backend, device and extra_flag, in that order. The last of them is what the
  // engine receives as no_mmap.
  LoadOptions o{Backend::CpuAccel, devices[0], true};
  auto model = model_load_file("/m/модель.gguf", o);
  ASSERT_TRUE(model);
  auto call = fake_engine::calls_of("transcribe_model_load_file").back();
  EXPECT_EQ(call.fields["path"], "/m/модель.gguf");
  EXPECT_EQ(call.fields["backend_request"], "4");
  EXPECT_EQ(call.fields["device"], "0");
  EXPECT_EQ(call.fields["no_mmap"], "1");
  // Backend numbers of the engine differ from the enumeration's order.
  const std::pair<Backend, std::string> map[] = {{Backend::Auto, "0"},  {Backend::Cpu, "1"},  {Backend::Metal, "2"},
                                                 {Backend::Vulkan, "3"}, {Backend::Cuda, "5"}, {Backend::Rocm, "6"}};
  // CpuAccel was checked above as 4, which is why the table lacks it; together they cover the
  // values backend_request switches on. Each load also shows that a missing device arrives as null
  // and not as device 0.
  for (auto& [b, n] : map) {
    ASSERT_TRUE(model_load_file("/m", {b, std::nullopt, false}));
    auto c = fake_engine::calls_of("transcribe_model_load_file").back();
    EXPECT_EQ(c.fields["backend_request"], n);
    EXPECT_EQ(c.fields["device"], "null");
    EXPECT_EQ(c.fields["no_mmap"], "0");
  }
}

// Checks ownership: the session goes first, then the model it depends on, and each of them once,
// even after a move.
TEST_F(Wrapper, HandlesAreFreedOnceInOrder) {
  {
    auto session = loaded_session();
    // The move has to leave a null handle in the source. Otherwise both destructors would free the
    // same session.
    AsrSession moved = std::move(session);
    // The model handle made in loaded_session is already destroyed, so this shows that the
    // session's reference alone keeps the model loaded.
    EXPECT_TRUE(fake_engine::calls_of("transcribe_model_free").empty());
  }
  const auto calls = fake_engine::calls();
  std::vector<std::string> frees;
  // Filtering the full call list keeps the relative order of the two entry points. Asking for each
  // entry point separately would lose it.
  for (auto& c : calls)
    if (c.entry == "transcribe_session_free" || c.entry == "transcribe_model_free") frees.push_back(c.entry);
  EXPECT_EQ(frees, (std::vector<std::string>{"transcribe_session_free", "transcribe_model_free"}));
}

// Sets a single option and checks that the others keep what the engine's initialiser wrote, for
// example 0.2 for temperature_inc. A wrapper that wrote zeros for unset options would fail here.
TEST_F(Wrapper, WhisperOnlyTemperature) {
  auto session = loaded_session();
  RunOptions o;
  vp::WhisperRunOptions w;
  w.temperature = 0.5f;
  o.family = vp::FamilyRunOptions{w};
  ASSERT_TRUE(session_run(session, {}, o));
  auto f = last_run_fields();
  EXPECT_EQ(f["family"], "WHRN");
  EXPECT_EQ(f["family.struct_size"], "80");
  EXPECT_EQ(f["family.temperature"], "0.5");
  EXPECT_EQ(f["family.temperature_inc"], "0.2");
  EXPECT_EQ(f["family.compression_ratio_thold"], "2.4");
  EXPECT_EQ(f["family.logprob_thold"], "-1");
  EXPECT_EQ(f["family.no_speech_thold"], "0.6");
  EXPECT_EQ(f["family.max_prev_context_tokens"], "223");
  EXPECT_EQ(f["family.seed"], "0");
  EXPECT_EQ(f["family.max_initial_timestamp"], "1");
  EXPECT_EQ(f["family.initial_prompt"], "null");
  EXPECT_EQ(f["family.condition_on_prev_tokens"], "0");
  // The wrapper does not write the token prompt fields, so both stay as the initialiser left them.
  EXPECT_EQ(f["family.prompt_tokens"], "null");
  EXPECT_EQ(f["family.n_prompt_tokens"], "0");
}

TEST_F(Wrapper, RunOptionsReachTheEngine) {
  auto session = loaded_session();
  // Default options come first: unset strings must arrive as null, not as empty strings, and an
  // empty vocabulary as a null pointer with a count of 0.
  ASSERT_TRUE(session_run(session, {}, {}));
  auto f = last_run_fields();
  EXPECT_EQ(f["vocabulary"], "null");
  EXPECT_EQ(f["n_vocabulary"], "0");
  EXPECT_EQ(f["family"], "null");
  EXPECT_EQ(f["timestamps"], "1");
  EXPECT_EQ(f["spec_k_drafts"], "-1");
  EXPECT_EQ(f["language"], "null");

  RunOptions o;
  o.task = vp::Task::Instruct;
  o.timestamps = vp::TimestampKind::Token;
  o.pnc = vp::Toggle::On;
  o.itn = vp::Toggle::Off;
  o.diarize = vp::Toggle::On;
  o.language = "ru";
  o.target_language = "en";
  o.keep_special_tags = true;
  o.spec_k_drafts = 3;
  o.vocabulary = {"Вокарин", "ggml"};
  o.prompt = "p";
  o.prefix = "q";
  // The second run uses the same session, so the fields have to be fetched again to see its
  // values.
  ASSERT_TRUE(session_run(session, {}, o));
  f = last_run_fields();
  // Enumerators are passed on by plain casts, so these digits pin their numbers: Instruct is 2,
  // Token is 4, Off is 1 and On is 2. Renumbering one of them would silently change what the
  // engine is asked to do.
  const std::map<std::string, std::string> want{
      {"task", "2"},       {"timestamps", "4"},      {"pnc", "2"},         {"itn", "1"},
      {"diarize", "2"},    {"language", "ru"},       {"target_language", "en"}, {"keep_special_tags", "1"},
      {"spec_k_drafts", "3"}, {"n_vocabulary", "2"}, {"vocabulary[0]", "Вокарин"}, {"vocabulary[1]", "ggml"},
      {"prompt", "p"},     {"prefix", "q"}};
  // Indexing inserts an empty string for a missing key, so a field that was not recorded shows up
  // as a mismatch with its name.
  for (auto& [k, v] : want) EXPECT_EQ(f[k], v) << k;
}

// Structs passed to the engine carry their own size. The test first provokes each listed entry
// point at least once and then compares the size recorded with every call.
TEST_F(Wrapper, StructSizesMatchTheInterface) {
  ASSERT_TRUE(init_backends_with(std::nullopt, 1));
  (void)list_devices();
  auto session = loaded_session();
  ASSERT_TRUE(model_capabilities(session.model()));
  ASSERT_TRUE(model_device_info(session.model()));
  auto& r = fake_engine::script().result;
  // One element in each list is enough to make the wrapper call the getter for that kind of item.
  // With empty lists those calls would not happen, and the check for recorded calls below would
  // fail.
  r.segments = {vp::Segment{}};
  r.words = {vp::Word{}};
  r.tokens = {vp::Token{}};
  r.speaker_segments = {vp::SpeakerSegment{}};
  RunOptions o;
  o.family = vp::FamilyRunOptions{vp::WhisperRunOptions{}};
  ASSERT_TRUE(session_run(session, {}, o));
  // Capabilities and segment are both 56 bytes. The wrapper depends on that, because it prepares a
  // segment with the capabilities initialiser; should one of the two sizes change, that borrowing
  // has to go.
  const std::map<std::string, std::uint64_t> sizes{
      {"transcribe_init_backends_ex", 24}, {"transcribe_model_load_file", 32}, {"transcribe_session_init", 24},
      {"transcribe_run", 104},             {"transcribe_model_capabilities", 56}, {"transcribe_device_get_info", 64},
      {"transcribe_result_timings", 24},   {"transcribe_result_segment", 56},    {"transcribe_result_word", 48},
      {"transcribe_result_token", 48},     {"transcribe_result_speaker_segment", 32}};
  for (auto& [entry, size] : sizes) {
    auto calls = fake_engine::calls_of(entry);
    ASSERT_FALSE(calls.empty()) << entry;
    for (auto& c : calls) EXPECT_EQ(c.struct_size, size) << entry;
  }
  EXPECT_EQ(last_run_fields()["family.struct_size"], "80");
  // session_init changes nothing after the initialiser, so the session parameters are expected to
  // be zero.
  auto session_call = fake_engine::calls_of("transcribe_session_init").back();
  EXPECT_EQ(session_call.fields["n_threads"], "0");
  EXPECT_EQ(session_call.fields["kv_type"], "0");
  EXPECT_EQ(session_call.fields["n_ctx"], "0");
  auto init = fake_engine::calls_of("transcribe_init_backends_ex").back();
  EXPECT_EQ(init.fields["backend_dir"], "null");
  EXPECT_EQ(init.fields["allowed_backends"], "1");
}

TEST_F(Wrapper, InitBackendsFailure) {
  fake_engine::script().status["transcribe_init_backends_ex"] = 8;
  // A mask with all bits set has to arrive as 4294967295. Passing it through a signed type would
  // show -1 instead.
  auto r = init_backends_with(std::filesystem::path("/opt/backends"), 0xFFFFFFFFu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "backend error: init_backends_with: backend error (status 8)");
  auto c = fake_engine::calls_of("transcribe_init_backends_ex").back();
  EXPECT_EQ(c.fields["backend_dir"], "/opt/backends");
  EXPECT_EQ(c.fields["allowed_backends"], "4294967295");
}

// Covers devices with odd data, the device of a loaded model, and what happens when device details
// cannot be read.
TEST_F(Wrapper, Devices) {
  fake_engine::Script s;
  // The first device has an empty id and the second has none; both cases are meant to end up
  // without an id. The types 7 and -1 lie outside the known range of 0 to 3 and both become 4.
  s.devices = {fake_engine::Device{"Vulkan0", "Fake GPU", "vulkan", std::string(""), 3ull << 30, 1ull << 30, 1},
               fake_engine::Device{"X", "Odd", "gpu", std::nullopt, 0, 0, 7},
               fake_engine::Device{"CPU", "Proc", "cpu", std::string("cpu0"), 1, 1, -1}};
  s.model_device = 0;
  fake_engine::reset(s);
  auto devices = list_devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].index, 0u);
  EXPECT_FALSE(devices[0].id);
  EXPECT_EQ(devices[0].kind, "vulkan");
  EXPECT_EQ(devices[0].device_type, 1);
  EXPECT_EQ(devices[0].memory_total, 3ull << 30);
  EXPECT_EQ(devices[1].device_type, 4);
  EXPECT_EQ(devices[2].device_type, 4);
  EXPECT_EQ(devices[2].id, "cpu0");

  auto model = model_load_file("/m", {});
  ASSERT_TRUE(model);
  auto info = model_device_info(*model);
  ASSERT_TRUE(info);
  // A position is known only when the list is walked, so a device reached through its model has no
  // index.
  EXPECT_FALSE(info->index);
  EXPECT_EQ(info->description, "Fake GPU");
  // The script is changed after the load and still takes effect, because the wrapper asks the
  // engine for the device on each call and keeps no copy.
  fake_engine::script().model_device = -1;
  auto none = model_device_info(*model);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "backend error: model has no resolved device");
  // A device whose details cannot be read is left out of the list. Here that hits all three, so
  // the result is an empty list and not an error.
  fake_engine::script().status["transcribe_device_get_info"] = 1;
  EXPECT_TRUE(list_devices().empty());
}

TEST_F(Wrapper, CapabilitiesAndFeatures) {
  // Kinds run from 0 to 4, so 9 has to come back as None.
  fake_engine::script().max_timestamp_kind = 9;
  // Bits 7 and 0 are set and 2 is clear. The calls below show that model_supports takes a bit
  // number, not a mask.
  fake_engine::script().features = (1u << 7) | (1u << 0);
  fake_engine::script().translate_target_languages.clear();
  auto model = model_load_file("/m", {});
  ASSERT_TRUE(model);
  auto caps = model_capabilities(*model);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->native_sample_rate, 16000);
  EXPECT_EQ(caps->languages, (std::vector<std::string>{"en", "ru"}));
  EXPECT_TRUE(caps->translate_target_languages.empty());
  EXPECT_EQ(caps->max_timestamp_kind, vp::TimestampKind::None);
  EXPECT_EQ(caps->max_audio_ms, 30000);
  EXPECT_TRUE(model_supports(*model, 7));
  EXPECT_TRUE(model_supports(*model, 0));
  EXPECT_FALSE(model_supports(*model, 2));
  EXPECT_EQ(model_arch(*model), "whisper");
  EXPECT_EQ(model_variant(*model), "tiny");
  EXPECT_EQ(model_backend_name(*model), "CPU");
  fake_engine::script().status["transcribe_model_capabilities"] = 20;
  EXPECT_EQ(model_capabilities(*model).error().text(),
            "unsupported role: capabilities: model does not serve the requested role (status 20)");
}

// Fills each list with one item and sends it through a run, with a bad byte, an empty language and
// an unknown timestamp kind mixed in.
TEST_F(Wrapper, TranscriptFromTheEngine) {
  auto& r = fake_engine::script().result;
  r.text = "ok \xff";
  r.raw_text = "raw";
  // An empty language counts as no language, so the optional is expected to be unset.
  r.language = "";
  r.timestamp_kind = static_cast<vp::TimestampKind>(7);
  // The numbers differ from field to field, so two swapped fields would be noticed: n_tokens has
  // to be 6 and the speaker 9.
  r.segments = {vp::Segment{1, 2, 3, 4, 5, 6, "seg", 9}};
  // The word index of -1 has to pass through unchanged, without being clamped or turned into an
  // unsigned number.
  r.tokens = {vp::Token{11, 0.5f, 1, 2, 0, -1, "tok"}};
  r.words = {vp::Word{1, 2, 0, 0, 1, "w"}};
  r.speaker_segments = {vp::SpeakerSegment{0, 5, 1, 0.25f}};
  r.timings = vp::Timings{1, 2, 3, 4};
  auto session = loaded_session();
  auto t = session_run(session, {}, {});
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->text, "ok \xEF\xBF\xBD");
  EXPECT_EQ(t->raw_text, "raw");
  EXPECT_FALSE(t->language);
  EXPECT_EQ(t->timestamp_kind, vp::TimestampKind::None);
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0].n_tokens, 6);
  EXPECT_EQ(t->segments[0].speaker_id, 9);
  EXPECT_EQ(t->segments[0].text, "seg");
  EXPECT_EQ(t->tokens[0].word_index, -1);
  EXPECT_EQ(t->tokens[0].p, 0.5f);
  EXPECT_EQ(t->words[0].text, "w");
  EXPECT_EQ(t->speaker_segments[0].p, 0.25f);
  EXPECT_EQ(t->timings.decode_ms, 4.0f);
}

// Sets the flag by hand without opening a stream, which shows that session_run goes by the model's
// flag alone.
TEST_F(Wrapper, OneStreamPerModel) {
  auto session = loaded_session();
  {
    // The inner scope releases the lock before session_run, which takes the same one.
    std::lock_guard lock(session.model().state().lock);
    session.model().state().stream_active = true;
  }
  auto r = session_run(session, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "model busy: a stream is active on this model; finish or drop it before run()");
  EXPECT_TRUE(fake_engine::calls_of("transcribe_run").empty());
}

TEST_F(Wrapper, StreamLifecycleAndBusyRules) {
  auto session = loaded_session();
  // Each entry scripts one feed: its status, then the whole text, the committed part and the
  // tentative part. In the second one "hello" and " wor" join to "hello wor".
  fake_engine::script().stream_feeds = {{0, "hel", "", "hel", {}}, {0, "hello wor", "hello", " wor", {}}};
  auto stream = session_stream_begin(session, {}, {});
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(stream->active());
  // The flag lives in the model's state and not in the session, so it also blocks other sessions
  // on the same model.
  EXPECT_TRUE(session.model().state().stream_active);
  auto begin = fake_engine::calls_of("transcribe_stream_begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0].struct_size, 24u);
  EXPECT_EQ(begin[0].fields["mode"], "0");
  EXPECT_EQ(begin[0].fields["agreement"], "0");
  EXPECT_EQ(begin[0].fields["ext"], "null");
  EXPECT_EQ(begin[0].fields["run_params.struct_size"], "104");

  // One stream per model, no run while it is open.
  auto second = session_stream_begin(session, {}, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "model busy: a stream is already active on this model");
  auto run = session_run(session, std::vector<float>(10, 0.0f), {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, AsrErrorKind::Busy);
  // Still one begin: the second attempt was refused by the wrapper before it reached the engine.
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_begin").size(), 1u);

  const std::vector<float> samples(160, 0.1f);
  auto update = stream_feed(*stream, samples);
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_TRUE(update->changed);
  EXPECT_EQ(update->revision, 1);
  ASSERT_TRUE(stream_feed(*stream, samples));
  auto texts = stream_text_from_engine(session);
  EXPECT_EQ(texts.text, "hello wor");
  EXPECT_EQ(texts.committed, "hello");
  EXPECT_EQ(texts.tentative, " wor");
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_feed").back().struct_size, 48u);
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_text").back().struct_size, 64u);

  // A failed finalize still ends the stream; a new stream and a run follow.
  fake_engine::script().status["transcribe_stream_finalize"] = 8;
  // Finalize returns the bare engine status and builds no error object.
  EXPECT_EQ(stream_finalize(*stream), 8);
  EXPECT_FALSE(stream->active());
  EXPECT_FALSE(session.model().state().stream_active);
  // Finalizing leaves the stream attached to its session; the reset detaches it. From here on its
  // destructor has nothing to do, so it adds no further reset to the counts below.
  stream_reset(*stream);
  EXPECT_EQ(stream->session(), nullptr);
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_reset").size(), 1u);
  EXPECT_TRUE(session_run(session, std::vector<float>(10, 0.0f), {}));

  // The scripted failure would otherwise also hit the next finalize.
  fake_engine::script().status.erase("transcribe_stream_finalize");
  {
    auto again = session_stream_begin(session, {}, {});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(stream_finalize(*again), 0);
  }
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_reset").size(), 2u) << "a dropped stream resets the engine";
  {
    // Dropped without a finalize, so the destructor alone has to reset the engine and clear the
    // model's flag.
    auto dropped = session_stream_begin(session, {}, {});
    ASSERT_TRUE(dropped);
  }
  EXPECT_FALSE(session.model().state().stream_active);
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_reset").size(), 3u);
}

TEST_F(Wrapper, StreamFailures) {
  auto session = loaded_session();
  // The flag is set only after a successful begin, so a refused one must leave the model free for
  // others.
  fake_engine::script().status["transcribe_stream_begin"] = 2;
  auto refused = session_stream_begin(session, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not implemented by this model: stream begin: not implemented (status 2)");
  EXPECT_FALSE(session.model().state().stream_active);
  fake_engine::script().status.erase("transcribe_stream_begin");

  // A feed after which the engine reports the failed state ends the
  // stream for the wrapper as well.
  fake_engine::script().stream_feeds = {{8, "", "", "", {}}};
  auto stream = session_stream_begin(session, {}, {});
  ASSERT_TRUE(stream);
  auto update = stream_feed(*stream, std::vector<float>(16, 0.0f));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text(), "backend error: stream feed: backend error (status 8)");
  EXPECT_FALSE(stream->active());
  EXPECT_FALSE(session.model().state().stream_active);
  EXPECT_TRUE(session_run(session, std::vector<float>(10, 0.0f), {})) << "the model is free again";

  RunOptions bad;
  bad.prompt = std::string("a\0b", 3);
  // The failed stream is no longer active, so this reset detaches it without touching the model's
  // flag again.
  stream_reset(*stream);
  // Options are converted before the engine is called, so the NUL in the prompt is what gets
  // reported.
  auto nul = session_stream_begin(session, bad, {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, AsrErrorKind::InteriorNul);
}

// Options for a stream family become the matching C struct. Fields without a value keep the
// default of that struct's initialiser, which is -1 in the cases checked here.
TEST_F(Wrapper, StreamExtensionsFromOptions) {
  // The result is a variant, and each of its structs has a tag member, so one generic visitor can
  // read the tag whichever struct is held.
  auto tag_of = [](const StreamExt& e) { return std::visit([](const auto& x) { return x.tag; }, e); };
  auto pk = stream_ext_from_options(ParakeetCacheAware{.att_context_right = 2});
  auto& pks = std::get<transcribe_parakeet_stream_ext>(*pk);
  EXPECT_EQ(pks.struct_size, 24u);
  EXPECT_EQ(tag_of(*pk), TRANSCRIBE_PARAKEET_STREAM_EXT_TAG);
  EXPECT_EQ(pks.att_context_right, 2);
  auto pb = stream_ext_from_options(ParakeetBuffered{.chunk_ms = 160});
  auto& pbs = std::get<transcribe_parakeet_buffered_ext>(*pb);
  EXPECT_EQ(pbs.struct_size, 32u);
  EXPECT_EQ(pbs.left_ms, -1);
  EXPECT_EQ(pbs.chunk_ms, 160);
  EXPECT_EQ(pbs.right_ms, -1);
  auto ms = stream_ext_from_options(MoonshineStreaming{.update_ms = 300});
  EXPECT_EQ(std::get<transcribe_moonshine_stream_ext>(*ms).update_ms, 300);
  EXPECT_EQ(tag_of(*ms), TRANSCRIBE_MOONSHINE_STREAM_EXT_TAG);
  auto vr = stream_ext_from_options(VoxtralRealtime{.step_ms = 500});
  auto& vrs = std::get<transcribe_voxtral_realtime_stream_ext>(*vr);
  EXPECT_EQ(vrs.delay_tokens, -1);
  EXPECT_EQ(vrs.step_ms, 500);

  // The extension, mode and agreement reach the engine.
  auto session = loaded_session();
  StreamOptions options;
  options.family = ParakeetBuffered{.left_ms = 800};
  options.mode = 1;
  options.agreement = 4;
  auto stream = session_stream_begin(session, {}, options);
  ASSERT_TRUE(stream);
  auto begin = fake_engine::calls_of("transcribe_stream_begin").back().fields;
  EXPECT_EQ(begin["ext"], "PKBS");
  EXPECT_EQ(begin["ext.struct_size"], "32");
  // Extension fields are recorded by byte offset. The 800 given as left_ms is found at offset 16,
  // and the field after it, which was left unset, still holds -1.
  EXPECT_EQ(begin["ext@16"], "800");
  EXPECT_EQ(begin["ext@20"], "-1");
  EXPECT_EQ(begin["mode"], "1");
  EXPECT_EQ(begin["agreement"], "4");
}

// Of the first six calls three give a line: levels 6 and 0 are unknown and dropped, and a null
// text is ignored. Level 5 continues an earlier line and is logged as Info.
TEST_F(Wrapper, LogLines) {
  platform::log::CaptureSink sink;
  platform::log::set_max_level(platform::log::Level::Debug);
  native_log_callback(3, "boom\n\n", nullptr);
  native_log_callback(6, "dropped", nullptr);
  native_log_callback(0, "dropped too", nullptr);
  native_log_callback(5, "more\xff", nullptr);
  native_log_callback(4, "dbg", nullptr);
  native_log_callback(2, nullptr, nullptr);
  auto e = sink.entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].level, platform::log::Level::Error);
  EXPECT_EQ(e[0].message, "boom");
  EXPECT_EQ(e[0].target, "sonarix::logging");
  EXPECT_EQ(e[1].level, platform::log::Level::Info);
  EXPECT_EQ(e[1].message, "more\xEF\xBF\xBD");
  EXPECT_EQ(e[2].level, platform::log::Level::Debug);
  sink.clear();
  // With the threshold at Warn the Info line must vanish and only the warning remain.
  platform::log::set_max_level(platform::log::Level::Warn);
  native_log_callback(1, "info", nullptr);
  native_log_callback(2, "warn", nullptr);
  // The level is shared by the whole program, so it is put back for the tests that follow.
  platform::log::set_max_level(platform::log::Level::Debug);
  e = sink.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].message, "warn");
}

// The leading run of digits and dots is kept, then trailing dots are cut. So "0.4.1-rc1" stops at
// the hyphen, "0.4." loses its dot, and "v1" stops at once and gives an empty string. No engine
// call is involved, hence no fixture.
TEST(WrapperVersion, BaseVersion) {
  EXPECT_EQ(base_version("0.4.1"), "0.4.1");
  EXPECT_EQ(base_version("0.4.1-rc1"), "0.4.1");
  EXPECT_EQ(base_version("0.4."), "0.4");
  EXPECT_EQ(base_version("v1"), "");
}

}  // namespace
}  // namespace sonarix
