// Loading model files: sniffing, the GGUF path through the registry, the
// role check, the streaming clamp, and the model queries.
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "registry.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using testkit::FakeArchSpec;
using testkit::FakeFamily;
using testkit::fake_script;
using testkit::GgufBuilder;

// Writes model files into a temporary folder, loads them and checks the status, the model pointer
// and the logged line. Most cases go through a fake family whose load hook obeys the shared
// fake_script(): a case sets the script before the load and may read its load count afterwards.
// SetUp resets the script, so nothing carries over between cases, but within a case earlier
// settings and log lines stay until they are cleared. The built-in registry is checked too, both
// by loading bare files and by comparing its descriptors with a table. A case that gets a model
// frees it.
class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    fake_script() = {};
  }
  std::string fake_file(const std::string& name = "model.gguf",
                        const std::function<void(GgufBuilder&)>& edit = {}) {
    // The edit runs after the default keys are set, so it can replace, drop or retype them as well
    // as add keys and tensors. Without an edit the file is one the fake family accepts.
    GgufBuilder b;
    b.str("general.architecture", "fake").str("stt.variant", "tiny").str("general.name", "Fake model");
    b.u32("fake.count", 3);
    if (edit) edit(b);
    return b.write(dir.file(name)).string();
  }
  testkit::TempFolder dir;
  testkit::LogCapture log;
};

// Legacy loaders that only say which one was asked: one for the files that
// carry the Silero name after the magic, one for all others. The unnamed one
// comes first, so the name decides and not the order.
transcribe_status fake_silero(const char*, const transcribe_load_params*, transcribe_model**) { return 40; }
transcribe_status fake_whisper(const char*, const transcribe_load_params*, transcribe_model**) { return 41; }
constexpr transcribe_arch kUnnamedLegacy{.name = "unnamed_legacy", .load_legacy = &fake_whisper};
constexpr transcribe_arch kNamedLegacy{
    .name = "named_legacy", .legacy_name = "silero-16k", .load_legacy = &fake_silero};

TEST_F(Loading, SniffingAndFileErrors) {
  FakeFamily family;
  const transcribe_arch* registry[] = {family.arch(), &kUnnamedLegacy, &kNamedLegacy};
  const transcribe::LoadSeams seams{registry};
  const std::string good = fake_file();
  // Status 40 or 41 names the legacy stub that was reached, while 4 is the loader's own refusal.
  // The name "whisper-xx" is ten bytes long, just like "silero-16k", so a matching length alone
  // must not pick the named loader.
  const struct {
    const char* what;
    std::string bytes;  // written raw unless empty
    transcribe_status status;
  } cases[] = {
      {"other four bytes", "ABCDxxxxxxxx", 4},
      {"GGUF with garbage", "GGUF\x03\x00\x00\x00garbage", 4},
      {"empty file", "", 4},
      {"legacy silero", testkit::raw::legacy_silero_header() + "rest", 40},
      {"legacy magic alone", testkit::raw::legacy_magic(), 41},
      {"legacy magic, 10, other name", testkit::raw::legacy_magic() + testkit::raw::u32_le(10) + "whisper-xx", 41},
      {"legacy magic, other bytes", testkit::raw::legacy_magic() + testkit::raw::u32_le(5) + "abc", 41},
      {"duplicate keys", testkit::raw::gguf_duplicate_keys("general.architecture", "fake", "other"), 4},
      {"misaligned tensor offset", testkit::raw::gguf_misaligned_tensor(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.file(std::string(c.what) + ".bin");
    testkit::raw::write_file(path, c.bytes);
    // The pointer starts as a non-null dummy, so finding null afterwards proves that a failed load
    // clears the output rather than leaving it untouched.
    transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(transcribe::load_model_file(path.c_str(), nullptr, &model, seams), c.status) << log.dump();
    EXPECT_EQ(model, nullptr);
  }
  // The damaged GGUF files are refused before the family's load hook is called, the one with
  // duplicate keys included, although "fake" is among its architecture values.
  EXPECT_EQ(fake_script().loads, 0);

  // A registry whose families read no legacy files refuses them.
  const transcribe_arch* gguf_only[] = {family.arch()};
  // These are the files the loop above wrote, named after its case labels, so renaming a label
  // there breaks this part.
  for (const char* file : {"legacy silero.bin", "legacy magic alone.bin"}) {
    log.clear();
    transcribe_model* model = nullptr;
    const transcribe::LoadSeams seams_without{gguf_only};
    EXPECT_EQ(transcribe::load_model_file(dir.file(file).c_str(), nullptr, &model, seams_without), 2);
    EXPECT_TRUE(log.has(3, "legacy model files of this kind are not available in this engine build")) << log.dump();
  }

  // The engine's own legacy readers: this Silero file is only a header
  // and the Whisper one ends after the magic, so both refuse.
  log.clear();
  transcribe_model* model = nullptr;
  const auto silero = dir.file("legacy silero.bin");
  // The public entry point takes no seams, so from here the built-in registry decides and the
  // stubs are out of play.
  EXPECT_EQ(transcribe_model_load_file(silero.c_str(), nullptr, &model), 4);
  EXPECT_TRUE(log.has(3, "silero_vad: invalid or unsupported Silero .bin"));
  const auto whisper = dir.file("legacy magic alone.bin");
  EXPECT_EQ(transcribe_model_load_file(whisper.c_str(), nullptr, &model), 4);
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(log.has(3, "whisper-bin: short read on hparams"));

  // GGUF goes to the family.
  ASSERT_EQ(family.load(good, nullptr, &model), 0) << log.dump();
  // The count goes from 0 to 1, so this load is the first in the whole case to reach the hook.
  EXPECT_EQ(fake_script().loads, 1);
  transcribe_model_free(model);
}

TEST_F(Loading, ArgumentsAndParameters) {
  FakeFamily family;
  const std::string good = fake_file();
  const std::string missing = dir.file("missing.gguf").string();
  transcribe_model* model = nullptr;
  // Without a place to store the model the call is refused as an invalid argument, and so is a
  // null path below. A path to a file that does not exist gives 3 instead.
  EXPECT_EQ(family.load(good, nullptr, nullptr), 1);
  EXPECT_EQ(transcribe::load_model_file(nullptr, nullptr, &model, family.seams()), 1);
  EXPECT_EQ(family.load(missing, nullptr, &model), 3);

  transcribe_load_params params;
  transcribe_load_params_init(&params);
  params.backend_request = 7;
  EXPECT_EQ(family.load(missing, &params, &model), 1);  // the request is reported before the path
  // The count is exact, so the bad request must be logged once and not again by a second layer.
  EXPECT_EQ(log.count(3, "transcribe_model_load_file: invalid backend request 7"), 1u);

  transcribe_load_params_init(&params);
  // 24 bytes is the smallest parameter struct accepted: 23 gives status 14, and 24 loads even
  // though the struct is really larger.
  params.struct_size = 23;
  EXPECT_EQ(family.load(good, &params, &model), 14);
  params.struct_size = 24;
  params.no_mmap = 0xAB;  // beyond 24 bytes: not read
  ASSERT_EQ(family.load(good, &params, &model), 0);
  transcribe_model_free(model);
  // Only the accepted call reached the hook; the null arguments, the missing file, the bad request
  // and the short struct were all turned away earlier.
  EXPECT_EQ(fake_script().loads, 1);
}

TEST_F(Loading, ArchitectureKeys) {
  FakeFamily family;
  // A registered architecture whose load hook this build lacks.
  FakeArchSpec unbuilt_spec;
  // This family is in its registry under a name but has a null load hook, so finding the
  // architecture succeeds and loading it cannot. That gives status 2, unlike the 5 for a name
  // nobody registered.
  unbuilt_spec.name = "unbuilt";
  unbuilt_spec.load = false;
  FakeFamily unbuilt(unbuilt_spec);
  const struct {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    transcribe_status status;
    const char* message;
    // The family whose registry the file is loaded through; null means the plain fake family.
    FakeFamily* via = nullptr;
  } cases[] = {
      {"unknown architecture", [](GgufBuilder& b) { b.str("general.architecture", "nonesuch"); }, 5,
       "unsupported architecture 'nonesuch'"},
      {"integer architecture", [](GgufBuilder& b) { b.retype_key("general.architecture", GGUF_TYPE_INT32); }, 4,
       "\"general.architecture\" missing or wrong type"},
      {"no architecture", [](GgufBuilder& b) { b.drop_key("general.architecture"); }, 4,
       "\"general.architecture\" missing or wrong type"},
      {"non-string variant", [](GgufBuilder& b) { b.retype_key("stt.variant", GGUF_TYPE_UINT32); }, 4,
       "\"stt.variant\" has wrong type"},
      {"registered, not built", [](GgufBuilder& b) { b.str("general.architecture", "unbuilt"); }, 2,
       "transcribe_model_load_file: architecture 'unbuilt' is not available in this engine build", &unbuilt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps lines from earlier rounds, so without clearing it a message from one case
    // could satisfy the next.
    log.clear();
    const std::string path = fake_file(std::string(c.what) + ".gguf", c.edit);
    transcribe_model* model = nullptr;
    EXPECT_EQ((c.via != nullptr ? c.via : &family)->load(path, nullptr, &model), c.status);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(3, c.message)) << log.dump();
  }
  // Every refusal above came from reading the keys or finding the architecture, before the load
  // hook ran.
  EXPECT_EQ(fake_script().loads, 0);
  // Every registered architecture without hooks says so; a built family
  // reads its own keys and refuses the bare file as malformed.
  for (const transcribe_arch* arch : transcribe::arch_registry) {
    log.clear();
    // The file carries the architecture's name but none of the family's own keys. A family with a
    // load hook therefore fails with 4 and one without it with 2, and only the second may log that
    // it is not available.
    const std::string path = fake_file("arch.gguf", [&](GgufBuilder& b) { b.str("general.architecture", arch->name); });
    transcribe_model* model = nullptr;
    const bool built = arch->load != nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), built ? 4 : 2) << arch->name;
    EXPECT_EQ(model, nullptr) << arch->name;
    EXPECT_EQ(log.has(3, std::string("architecture '") + arch->name + "' is not available"), !built) << arch->name;
  }
  // The lookup is case-sensitive: "whisper" is registered, "Whisper" is not found. A null name is
  // answered with null.
  EXPECT_EQ(transcribe::find_arch("Whisper"), nullptr);
  EXPECT_EQ(transcribe::find_arch(nullptr), nullptr);
}

// The slots of `arch` that hold a hook or table, from 1 (load) to 14 (the
// voice-activity table), three or more in a row as a range: "1-4, 10, 11".
std::string filled_slots(const transcribe_arch& a) {
  // The first entry is a filler, so that an index equals its slot number and the loop can run from
  // 1 to 14.
  const bool filled[] = {false,
                         a.load != nullptr,
                         a.init_context != nullptr,
                         a.run != nullptr,
                         a.run_batch != nullptr,
                         a.stream_check != nullptr,
                         a.begin_stream != nullptr,
                         a.feed_stream != nullptr,
                         a.finalize_stream != nullptr,
                         a.reset_stream != nullptr,
                         a.supports_ext != nullptr,
                         a.check_run != nullptr,
                         a.diarize_ops != nullptr,
                         a.langid_ops != nullptr,
                         a.vad_ops != nullptr};
  std::string text;
  for (int slot = 1; slot < 15; ++slot) {
    if (!filled[slot]) continue;
    // Moves last to the end of the unbroken run that starts at slot; a slot standing alone leaves
    // last equal to slot.
    int last = slot;
    while (last + 1 < 15 && filled[last + 1]) ++last;
    text += (text.empty() ? "" : ", ") + std::to_string(slot);
    // For slots 1 to 4, 10 and 11, the first run has last = 4 and becomes "1-4". The second has
    // last = slot + 1 and is written as "10, 11", since a range is used only from three slots on.
    if (last > slot) text += (last == slot + 1 ? ", " : "-") + std::to_string(last);
    // Skips the slots already written; the loop's own increment then goes to the one after the
    // run.
    slot = last;
  }
  return text;
}

// The registry in its search order, each architecture with the slots its
// family fills and the name of the legacy files it reads, if it reads any.
TEST(Registry, ArchitecturesInSearchOrderWithTheirSlots) {
  const struct {
    const char* name;
    const char* slots;
    const char* legacy = nullptr;  // "" for the loader of unnamed legacy files
  } rows[] = {
      {"parakeet", "1-10"},
      {"cohere_asr", "1-4"},
      {"canary", "1-4, 11"},
      {"qwen3_asr", "1-4"},
      {"voxtral", "1-4"},
      {"voxtral_realtime", "1-10"},
      {"canary_qwen", "1-4"},
      {"whisper", "1-4, 10, 11", ""},
      {"moonshine", "1-4"},
      {"moonshine_streaming", "1-10"},
      {"sensevoice", "1-4"},
      {"funasr_nano", "1-4"},
      {"gigaam", "1-4"},
      {"granite_speech", "1-4, 11"},
      {"granite_speech_nar", "1-3"},
      {"medasr", "1-4"},
      {"moss", "1-4"},
      {"sortformer", "1, 10, 12"},
      {"granite_speech5_ctc", "1-4"},
      {"ecapa_tdnn", "1, 13"},
      {"silero_vad", "1, 14", "silero-16k"},
  };
  // The sizes must agree before the loop, which uses one index for both lists. A family added to
  // the registry needs a row here at the same position.
  ASSERT_EQ(transcribe::arch_registry.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const transcribe_arch* arch = transcribe::arch_registry[i];
    ASSERT_NE(arch, nullptr);
    EXPECT_STREQ(arch->name, rows[i].name);
    // Finding the same descriptor by name also shows that no earlier entry has the same name and
    // hides this one.
    EXPECT_EQ(transcribe::find_arch(rows[i].name), arch);
    EXPECT_EQ(filled_slots(*arch), rows[i].slots);
    EXPECT_EQ(arch->load_legacy != nullptr, rows[i].legacy != nullptr);
    // Three cases are told apart: null for no legacy loader, "" for a loader without a name, and
    // text for a loader with that name. The first two both need a null legacy_name.
    if (rows[i].legacy != nullptr && *rows[i].legacy != '\0') {
      EXPECT_STREQ(arch->legacy_name, rows[i].legacy);
    } else {
      EXPECT_EQ(arch->legacy_name, nullptr);
    }
  }
}

TEST_F(Loading, MetadataIsTheFilesStringKeys) {
  FakeFamily family;
  const std::string path = fake_file("m.gguf", [](GgufBuilder& b) { b.arr_str("general.languages", {"en", "de"}); });
  transcribe_model* model = nullptr;
  ASSERT_EQ(family.load(path, nullptr, &model), 0);
  const std::map<std::string, std::string> want = {
      {"general.architecture", "fake"}, {"general.name", "Fake model"}, {"stt.variant", "tiny"}};
  // The comparison is with the whole map, so the integer key fake.count and the string array
  // general.languages must both be absent.
  EXPECT_EQ(model->metadata, want);
  EXPECT_STREQ(transcribe_model_arch(model), "fake");
  EXPECT_STREQ(transcribe_model_variant(model), "tiny");
  EXPECT_STREQ(transcribe_model_backend_name(model), "CPU");
  EXPECT_EQ(model->roles, 1);  // roles 0 with recognition hooks
  // The language array is not lost, however: it reaches the capabilities in file order, with "de"
  // second.
  ASSERT_EQ(model->caps.n_languages, 2);
  EXPECT_STREQ(model->caps.languages[1], "de");
  transcribe_model_free(model);
}

TEST_F(Loading, RoleCheck) {
  const std::string path = fake_file();
  const struct {
    const char* what;
    FakeArchSpec spec;
    // A bit mask: 1 is ASR, 2 DIARIZE, 4 LANGID and 8 VAD, so 15 sets all four and 0x10 is the
    // first unknown bit. With 0 the outcome depends on whether the recognition hooks are there.
    int32_t roles;
    transcribe_status status;
    const char* reason;
  } cases[] = {
      {"roles 0 with recognition hooks", {}, 0, 0, nullptr},
      {"roles 0 without", {.init_context = false}, 0, 2, "arch 'fake' serves no role (roles 0x0)"},
      {"unknown bit", {}, 0x10, 2, "arch 'fake' sets an unknown role bit (roles 0x10)"},
      {"ASR without hooks", {.run = false}, 1, 2, "arch 'fake' sets the ASR role without init_context / run hooks"},
      {"DIARIZE without table", {}, 2, 2, "arch 'fake' sets the DIARIZE role without a diarize ops table (roles 0x2)"},
      {"LANGID without table", {}, 4, 2, "arch 'fake' sets the LANGID role without a langid ops table"},
      {"VAD without table", {}, 8, 2, "arch 'fake' sets the VAD role without a vad ops table"},
      {"VAD with table", {.vad_ops = true}, 8, 0, nullptr},
      {"all roles with everything", {.diarize_ops = true, .langid_ops = true, .vad_ops = true}, 15, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    FakeFamily family(c.spec);
    // The hook gives the model these roles, while the spec decides which hooks and tables the
    // descriptor has. The loader's check compares the two.
    fake_script().roles = c.roles;
    transcribe_model* model = nullptr;
    EXPECT_EQ(family.load(path, nullptr, &model), c.status) << log.dump();
    // A model comes back exactly when the status is 0; a role refusal happens after the hook has
    // run, yet must still leave the pointer null.
    EXPECT_EQ(model == nullptr, c.status != 0);
    if (c.reason != nullptr) {
      EXPECT_TRUE(log.has(3, std::string("transcribe_model_load_file: ") + c.reason)) << log.dump();
    }
    // Refused cases pass null here, which the free function accepts.
    transcribe_model_free(model);
  }
  // A nameless descriptor.
  FakeFamily nameless({.name = nullptr});
  // The probe goes straight to the role check without a file, since a family with no name could
  // not be found through an architecture key.
  testkit::FakeModel probe;
  probe.arch = nameless.arch();
  probe.roles = 0x20;
  log.clear();
  EXPECT_EQ(transcribe::check_arch_roles(&probe), 2);
  EXPECT_TRUE(log.has(3, "arch '(unknown)' sets an unknown role bit (roles 0x20)")) << log.dump();
  // A model without a descriptor and a null model are both answered with 2 rather than
  // dereferenced.
  probe.arch = nullptr;
  EXPECT_EQ(transcribe::check_arch_roles(&probe), 2);
  EXPECT_EQ(transcribe::check_arch_roles(nullptr), 2);
}

TEST_F(Loading, HookOutcomes) {
  FakeFamily family;
  const std::string path = fake_file();
  transcribe_model* model = nullptr;

  // The hook reports success but stores nothing, and the loader passes that on as 0 with a null
  // model. check_arch_roles answers 2 for null, so its answer must not become the status here.
  fake_script().load_stores_no_model = true;
  EXPECT_EQ(family.load(path, nullptr, &model), 0);
  EXPECT_EQ(model, nullptr);

  const struct {
    // An exception thrown in the hook must not leave the loader: bad_alloc becomes 7, and any
    // other kind, even a thrown integer, becomes 8.
    testkit::Throw kind;
    transcribe_status status;
    const char* message;
  } throws[] = {
      {testkit::Throw::bad_alloc, 7, "transcribe_model_load_file: out of memory"},
      {testkit::Throw::runtime_error, 8, "transcribe_model_load_file: caught backend exception: fake family failure"},
      {testkit::Throw::integer, 8, "transcribe_model_load_file: caught unknown backend exception"},
  };
  for (const auto& t : throws) {
    // Resetting the whole script also removes load_stores_no_model, which is still set from the
    // step above.
    fake_script() = {};
    fake_script().load_throw = t.kind;
    log.clear();
    EXPECT_EQ(family.load(path, nullptr, &model), t.status);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(3, t.message)) << log.dump();
  }
  // A hook that fails after placing its weights frees them itself.
  fake_script() = {};
  // A status returned by the hook reaches the caller unchanged.
  fake_script().load_status = 6;
  EXPECT_EQ(family.load(fake_file("w.gguf", [](GgufBuilder& b) { b.tensor("w", GGML_TYPE_F32, {8, 4}); }), nullptr,
                        &model),
            6);
  EXPECT_EQ(model, nullptr);
}

TEST_F(Loading, StreamingClampedWithoutStreamHooks) {
  const std::string path = fake_file("s.gguf", [](GgufBuilder& b) { b.boolean("stt.capability.streaming", true); });
  {
    FakeFamily family;
    transcribe_model* model = nullptr;
    // The file claims streaming but the family cannot do it. The load still succeeds; the claim is
    // cleared and level 2, a warning, is logged.
    ASSERT_EQ(family.load(path, nullptr, &model), 0);
    EXPECT_EQ(model->caps.supports_streaming, 0);
    EXPECT_TRUE(log.has(2, "transcribe_model_load_file: arch 'fake' has no stream hooks; supports_streaming cleared"));
    transcribe_model_free(model);
  }
  // The first load's warning would otherwise still be in the log and fail the check that the
  // second load gives none.
  log.clear();
  FakeFamily streaming({.streams = true});
  transcribe_model* model = nullptr;
  ASSERT_EQ(streaming.load(path, nullptr, &model), 0);
  EXPECT_EQ(model->caps.supports_streaming, 1);
  EXPECT_FALSE(log.has(2, "supports_streaming cleared"));
  transcribe_model_free(model);
}

TEST_F(Loading, ModelQueries) {
  // For a null model the text queries answer with an empty string and not null, so a caller can
  // print the result unchecked.
  EXPECT_STREQ(transcribe_model_arch(nullptr), "");
  EXPECT_STREQ(transcribe_model_variant(nullptr), "");
  EXPECT_STREQ(transcribe_model_backend_name(nullptr), "");
  EXPECT_EQ(transcribe_model_device(nullptr), nullptr);
  EXPECT_FALSE(transcribe_model_supports(nullptr, 0));
  transcribe_model_free(nullptr);

  FakeFamily family;
  // Feature n is bit n of a 64-bit mask. Bit 63 is the last that exists, so asking for 64 must
  // give false instead of shifting out of range.
  fake_script().features = (uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY) | (uint64_t{1} << 63);
  transcribe_model* model = nullptr;
  ASSERT_EQ(family.load(fake_file(), nullptr, &model), 0);
  EXPECT_TRUE(transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY));
  EXPECT_TRUE(transcribe_model_supports(model, 63));
  EXPECT_FALSE(transcribe_model_supports(model, 64));
  EXPECT_FALSE(transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC));
  EXPECT_EQ(transcribe_model_device(model), transcribe_device_get(0));

  // A raw buffer larger than the 56-byte struct, filled with 0xAB, shows which bytes the query
  // writes. With struct_size 31 it may touch bytes 0 to 30 only, so byte 31 keeps its fill; 30 is
  // one byte too short and gives 14.
  alignas(8) unsigned char raw[64];
  auto* caps = reinterpret_cast<transcribe_capabilities*>(raw);
  EXPECT_EQ(transcribe_model_capabilities(model, nullptr), 1);
  std::memset(raw, 0xAB, sizeof raw);
  caps->struct_size = 30;
  EXPECT_EQ(transcribe_model_capabilities(model, caps), 14);
  caps->struct_size = 31;
  ASSERT_EQ(transcribe_model_capabilities(model, caps), 0);
  // The caller's size is kept and not replaced by the engine's full size.
  EXPECT_EQ(caps->struct_size, 31u);
  EXPECT_EQ(caps->native_sample_rate, 16000);
  EXPECT_EQ(caps->max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_EQ(raw[31], 0xAB);  // supports_spec_decode lies beyond 31 bytes
  transcribe_capabilities full;
  transcribe_capabilities_init(&full);
  ASSERT_EQ(transcribe_model_capabilities(model, &full), 0);
  EXPECT_EQ(full.struct_size, 56u);
  EXPECT_EQ(full.max_audio_ms, 30000);
  transcribe_model_free(model);

  FakeFamily vad({.name = "fake_vad", .vad_ops = true});
  // The model serves voice activity alone, so asking for recognition capabilities or a session
  // gives status 20, although the load itself succeeds.
  fake_script().roles = TRANSCRIBE_ROLE_VAD;
  ASSERT_EQ(vad.load(fake_file("v.gguf", [](GgufBuilder& b) { b.str("general.architecture", "fake_vad"); }), nullptr,
                     &model),
            0);
  EXPECT_EQ(transcribe_model_capabilities(model, &full), 20);
  // Again a non-null dummy, to prove that a refused session clears the output.
  transcribe_session* session = reinterpret_cast<transcribe_session*>(0x1);
  EXPECT_EQ(transcribe_session_init(model, nullptr, &session), 20);
  EXPECT_EQ(session, nullptr);
  transcribe_model_free(model);
}

TEST_F(Loading, TranslationPairs) {
  testkit::FakeModel model;
  EXPECT_TRUE(transcribe::model_supports_pair(&model, "en", "de"));  // empty list allows all
  EXPECT_TRUE(transcribe::model_supports_pair(&model, nullptr, "de"));
  std::vector<std::string> pairs = {"en>fr", "de>en"};
  model.set_translation_pairs(pairs);
  // The setter takes the strings out of the caller's vector, so the vector must not be expected to
  // hold the pairs afterwards.
  EXPECT_TRUE(pairs.empty());
  // Pairs have a direction: "en>fr" does not allow "fr" to "en". Once a list is set, a null source
  // no longer passes as it did with the empty list. In the last row "en>" followed by "fr" spells
  // a listed pair, yet it must not match.
  const struct {
    const char* source;
    const char* target;
    bool want;
  } cases[] = {{"en", "fr", true},  {"de", "en", true}, {"en", "de", false}, {"fr", "en", false},
               {nullptr, "fr", false}, {"en", "", false}, {"", "fr", false},  {"en>", "fr", false}};
  for (const auto& c : cases)
    EXPECT_EQ(transcribe::model_supports_pair(&model, c.source, c.target), c.want)
        << (c.source ? c.source : "(null)") << ">" << (c.target ? c.target : "(null)");
  std::vector<std::string> langs = {"en"};
  model.set_languages(langs);
  EXPECT_EQ(model.caps.n_languages, 1);
  std::vector<std::string> none;
  // An empty list must reset the pointer as well as the count, so that no pointer to the earlier
  // list remains.
  model.set_languages(none);
  EXPECT_EQ(model.caps.n_languages, 0);
  EXPECT_EQ(model.caps.languages, nullptr);
}

}  // namespace
