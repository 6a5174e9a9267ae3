// The wire form and descriptions of every event payload and command result.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "audio/feedback/output_device.hpp"
#include "audio/live/live_text_event.hpp"
#include "audio/manager/audio_records.hpp"
#include "audio/mod/recording_events.hpp"
#include "bridge/app_info.hpp"
#include "engine/devices/compute_device.hpp"
#include "history/history_events.hpp"
#include "lib/events/app_events.hpp"
#include "models/manager/model_records.hpp"
#include "policy/policy_status.hpp"
#include "shortcuts/shortcut_events.hpp"
#include "transcription/engine_status.hpp"
#include "updater/update_status.hpp"

namespace vocarin {
namespace {

// JSON has no form for NaN or infinity, so the table below feeds both constants through the writer
// and expects null in their place.
const double nan = std::numeric_limits<double>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Each row writes one value and compares it with the exact text, so key order, key spelling,
// number form and explicit nulls are all fixed by it. A change in any expected string is a change
// of the format the receiver sees.
TEST(PayloadWire, GoldenTable) {
  // The error and is_custom members are not assigned here, so the expected text also fixes their
  // defaults, null and false.
  ModelInfo model;
  model.id = "whisper-base";
  model.name = "Whisper Base";
  model.description = "d";
  model.family = "whisper";
  model.parameters = "74M";
  model.license = "MIT";
  model.languages = {"en", "ru"};
  // The values are positional: streaming, translate, language_detection, timestamps. The lone
  // false comes first, so swapping streaming with another member would show up in the expected
  // text, while swapping two of the others would not.
  model.capabilities = {false, true, true, true};
  model.quant = "q8_0";
  // Held as a double, so the whole number goes out with a fraction part, as 147951465.0.
  model.size_bytes = 147951465.0;
  model.downloaded_bytes = 0;
  model.status = ModelStatus::ready;
  model.is_selected = true;

  // In the bad UTF-8 row, C3 opens a two-byte sequence but 28 is a plain "(", so only C3 becomes
  // U+FFFD (EF BF BD) and the bracket survives. That expected text is an ordinary literal because
  // a raw one would not process the \x escapes. The same row shows 0.7f going out as 0.7, not as
  // its widened double value, and an infinite time going out as null.
  const std::pair<std::string, std::string> cases[] = {
      {wire::write(EngineStatus{}), R"({"state":"unloaded","model_id":null,"error":null})"},
      {wire::write(EngineStatus{EngineState::failed, "m", "сбой"}), R"({"state":"failed","model_id":"m","error":"сбой"})"},
      {wire::write(TranscriptionEvent{false, "", std::nullopt, 0, 0, "Распознавание отменено"}),
       R"({"ok":false,"text":"","language":null,"audio_seconds":0.0,"elapsed_ms":0.0,"error":"Распознавание отменено"})"},
      {wire::write(TranscriptionEvent{true, "bad \xC3\x28 utf", "en", 0.7f, inf, std::nullopt}),
       "{\"ok\":true,\"text\":\"bad \xEF\xBF\xBD( utf\",\"language\":\"en\",\"audio_seconds\":0.7,\"elapsed_ms\":null,\"error\":null}"},
      {wire::write(RecordingResultEvent{RecordingResult::too_short, 0.25f, std::nullopt}),
       R"({"result":"too_short","seconds":0.25,"message":null})"},
      {wire::write(RecordingResultEvent{RecordingResult::no_speech, 3.0f, std::nullopt}),
       R"({"result":"no_speech","seconds":3.0,"message":null})"},
      {wire::write(PasteResultEvent{true, std::nullopt}), R"({"ok":true,"error":null})"},
      {wire::write(MicrophonesChangedEvent{}), "{}"},
      {wire::write(HistoryChangedEvent{}), "{}"},
      {wire::write(LiveTextEvent{"при", "вет"}), R"({"committed":"при","tentative":"вет"})"},
      {wire::write(RecordingCommandEvent{RecordingCommand::cancel}), R"({"command":"cancel"})"},
      {wire::write(ShortcutCaptureEvent{}), R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})"},
      {wire::write(ShortcutCaptureEvent{{"ctrl", "alt"}, "z", true, "ctrl+alt+z"}),
       R"({"modifiers":["ctrl","alt"],"key":"z","is_key_down":true,"hotkey_string":"ctrl+alt+z"})"},
      {wire::write(PolicyStatus{PolicyMode::required, "0.2.0", "2027-01-01T00:00:00Z"}),
       R"({"mode":"required","latest_version":"0.2.0","deadline":"2027-01-01T00:00:00Z"})"},
      {wire::write(UpdateStatus{UpdateState::up_to_date, "0.1.0", std::nullopt, std::nullopt, std::nullopt}),
       R"({"state":"up_to_date","current_version":"0.1.0","version":null,"notes":null,"error":null})"},
      {wire::write(UpdateProgressEvent{1024.0, std::nullopt}), R"({"downloaded":1024.0,"total":null})"},
      {wire::write(UpdateProgressEvent{nan, 2048.5}), R"({"downloaded":null,"total":2048.5})"},
      {wire::write(ModelStateEvent{"x", ModelEventKind::download_started, std::nullopt}),
       R"({"model_id":"x","kind":"download_started","error":null})"},
      {wire::write(ModelDownloadProgressEvent{"x", 50.0, 200.0, 25.0, std::nullopt}),
       R"({"model_id":"x","downloaded":50.0,"total":200.0,"percentage":25.0,"bytes_per_sec":null})"},
      {wire::write(BridgeReadyEvent{}), R"({"protocolVersion":1})"},
      {wire::write(AppInfo{"Vocarin", "0.1.0", "linux", "x86_64"}),
       R"({"name":"Vocarin","version":"0.1.0","platform":"linux","architecture":"x86_64"})"},
      {wire::write(MicrophoneInfo{"mic1", "USB", true, std::nullopt}),
       R"({"id":"mic1","name":"USB","is_default":true,"channels":null})"},
      {wire::write(MicrophoneInfo{"mic2", "Array", false, 4}), R"({"id":"mic2","name":"Array","is_default":false,"channels":4})"},
      {wire::write(MicrophoneTest{0.7f, true, false}), R"({"peak":0.7,"sound_heard":true,"speech_detected":false})"},
      {wire::write(OutputDevice{"Speakers", true}), R"({"name":"Speakers","is_default":true})"},
      {wire::write(ComputeDevice{"cpu", "CPU", "cpu", false, 0}),
       R"({"key":"cpu","description":"CPU","kind":"cpu","is_gpu":false,"memory_mb":0.0})"},
      {wire::write(model),
       R"({"id":"whisper-base","name":"Whisper Base","description":"d","family":"whisper","parameters":"74M",)"
       R"("license":"MIT","languages":["en","ru"],"capabilities":{"streaming":false,"translate":true,)"
       R"("language_detection":true,"timestamps":true},"quant":"q8_0","size_bytes":147951465.0,)"
       R"("downloaded_bytes":0.0,"status":"ready","error":null,"is_custom":false,"is_selected":true})"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every row that differs.
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);

  // Every enumeration value goes out as its wire name.
  std::vector<std::string> statuses;
  // The values are listed by hand, so a new ModelStatus value is not covered until it is added
  // both here and to the expected list.
  for (auto s : {ModelStatus::remote, ModelStatus::downloading, ModelStatus::verifying, ModelStatus::ready,
                 ModelStatus::failed, ModelStatus::missing}) {
    statuses.push_back(wire::write(s));
  }
  // A bare enumeration value is written as a JSON string, so the quotes belong to the expected
  // text.
  EXPECT_EQ(statuses, (std::vector<std::string>{R"("remote")", R"("downloading")", R"("verifying")", R"("ready")",
                                                R"("failed")", R"("missing")"}));
}

// Registers one type twice, then the event payloads, then the command results, and checks the
// count after the stages. The same registry is used throughout, so types that come up again must
// not be counted again.
TEST(PayloadWire, RegistryOfEveryType) {
  wire::TypeRegistry reg;
  auto a = wire::register_type<EngineStatus>(reg);
  EXPECT_NE(reg.find("EngineState"), nullptr);  // nested completed first
  auto b = wire::register_type<EngineStatus>(reg);
  EXPECT_EQ(a, b);
  // The two entries are EngineStatus and its nested EngineState; the second registration added
  // nothing.
  EXPECT_EQ(reg.size(), 2u);

  events::EventRegistrations r;
  events::register_app_events(r);
  r.collect(reg);
  // AppInfo is no event payload, so it must still be absent after collect and appear only through
  // the explicit call below.
  for (auto* name : {"AppInfo"}) EXPECT_EQ(reg.find(name), nullptr);
  wire::register_type<AppInfo>(reg);
  wire::register_type<MicrophoneInfo>(reg);
  wire::register_type<MicrophoneTest>(reg);
  wire::register_type<OutputDevice>(reg);
  wire::register_type<ComputeDevice>(reg);
  // Brings in ModelStatus and ModelCapabilities too, the 2 at the end of the sum below, which
  // comes to 29.
  wire::register_type<ModelInfo>(reg);
  // 15 payloads, 6 nested enumerations, the result records and their nested ones.
  EXPECT_EQ(reg.size(), 15u + 6u + 6u + 2u);
  // A set drops duplicates, so it is as large as the registry only if no two types share an
  // identity value.
  std::set<std::uint64_t> values;
  for (const auto& id : reg.identities()) values.insert(id.value);
  EXPECT_EQ(values.size(), reg.size());
  for (const auto& id : reg.identities()) {
    // The lookup gives null for a type that was begun but never completed, so this also proves
    // that no entry was left half described.
    const wire::TypeDescription* d = reg.find(id);
    ASSERT_NE(d, nullptr) << id.name;
    // The recorded file must be relative to the source root; an absolute build path would fail
    // here.
    EXPECT_TRUE(d->location.file.starts_with("src/")) << d->location.file;
  }
  // Nested types keep their own module: ModelCapabilities is reached through ModelInfo but belongs
  // to src/models/catalog, not src/models/manager.
  const std::pair<const char*, const char*> modules[] = {
      {"EngineStatus", "src/transcription"},  {"RecordingResultEvent", "src/audio/mod"},
      {"LiveTextEvent", "src/audio/live"},    {"MicrophoneInfo", "src/audio/manager"},
      {"OutputDevice", "src/audio/feedback"}, {"ShortcutCaptureEvent", "src/shortcuts"},
      {"HistoryChangedEvent", "src/history"}, {"PolicyMode", "src/policy"},
      {"UpdateProgressEvent", "src/updater"}, {"ModelInfo", "src/models/manager"},
      {"ModelCapabilities", "src/models/catalog"}, {"ComputeDevice", "src/engine/devices"},
      {"BridgeReadyEvent", "src/bridge"},
  };
  // The result of find is used without a null check, so each name in the table must have been
  // registered above.
  for (const auto& [name, module] : modules) EXPECT_EQ(reg.find(name)->module, module) << name;
  // An event without data is still a record with no fields, which matches the {} it is written as;
  // it is not a unit.
  EXPECT_TRUE(reg.find("MicrophonesChangedEvent")->shape.fields.empty());
  EXPECT_EQ(reg.find("MicrophonesChangedEvent")->shape.kind, wire::TypeShape::Kind::record);
  // Descriptions carry one space before each line, including the lines after a line break, as
  // doc_text produces them.
  EXPECT_EQ(reg.find("RecordingCommand")->doc, " What the recorder (next stages) must do.");
  EXPECT_EQ(reg.find("RecordingResultEvent")->doc,
            " The end of one recording. The audio itself stays in the back end for the recognizer (the next\n"
            " stage); the front end learns only the outcome.");
  // Fields are indexed in declaration order from 0: id is 0, capabilities 7, quant 8 and
  // size_bytes 9. A field inserted before size_bytes moves this index.
  EXPECT_EQ(reg.find("ModelInfo")->shape.fields[9].doc, " f64 because bindings cannot carry u64; exact up to 2^53.");
  // The description holds the key used in the JSON, not the C++ member name, so it agrees with the
  // written form in the table above.
  EXPECT_EQ(reg.find("BridgeReadyEvent")->shape.fields[0].name, "protocolVersion");
  EXPECT_EQ(reg.find("UpdateState")->shape.variants[1].name, "up_to_date");
}

// Covers both input forms of one record: an object keyed by field name and an array holding the
// fields in declared order.
TEST(PayloadWire, ComputeDeviceReaders) {
  using nlohmann::json;
  auto devices = wire::read_array<ComputeDevice>(json::parse(
      R"([{"key":"cpu","description":"CPU","kind":"cpu","is_gpu":false,"memory_mb":0,"extra":1},
          ["vulkan:0000:03:00.0","Lavapipe","vulkan",true,2048.5]])"));
  // Stops the test on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].key, "vulkan:0000:03:00.0");
  EXPECT_TRUE((*devices)[1].is_gpu);
  EXPECT_EQ((*devices)[1].memory_mb, 2048.5);
  EXPECT_TRUE(wire::read_array<ComputeDevice>(json::array())->empty());
  // The first element is complete, but the second has 3 of 5 fields, and that fails the whole
  // array. The message is the element's own and does not say which element it was.
  EXPECT_EQ(wire::read_array<ComputeDevice>(json::parse(R"([["cpu","CPU","cpu",false,0],["gpu","G","vulkan"]])")).error(),
            "invalid length 3, expected struct ComputeDevice with 5 elements");
  // Four fields are missing here and the first of them in declared order is the one reported.
  EXPECT_EQ(deserialize_compute_device(json::parse(R"({"key":"cpu"})")).error(), "missing field `description`");
  EXPECT_EQ(deserialize_compute_device(json::parse("7")).error(), "invalid type: integer `7`, expected struct ComputeDevice");
}

}  // namespace
}  // namespace vocarin
