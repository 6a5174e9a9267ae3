// The command list as the type registry receives it, and the registry as
// start-up leaves it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/command_list.hpp"
#include "lib/dispatcher.hpp"
#include "lib/base/events/typed_events.hpp"
#include "lib/events/app_events.hpp"

namespace vocarin {
namespace {

// Renders a shape as short text by recursing through its wrappers: a list of references to
// ModelInfo becomes "[ModelInfo]", a nullable text becomes "text?". The recursion ends at
// primitives, references, unit, records and enumerations, so a type that refers to itself by name
// cannot loop here.
std::string shape_text(const wire::TypeShape& shape) {
  using K = wire::TypeShape::Kind;
  switch (shape.kind) {
    case K::primitive:
      switch (shape.primitive) {
        case wire::Primitive::u16: return "u16";
        case wire::Primitive::u32: return "u32";
        case wire::Primitive::f32: return "f32";
        case wire::Primitive::f64: return "f64";
        case wire::Primitive::boolean: return "bool";
        case wire::Primitive::text: return "text";
      }
      // Reached only when the primitive matches none of the six cases; control then leaves the
      // outer switch too and ends at the "?" below.
      break;
    // Nullable and list shapes must carry an inner shape, since it is dereferenced without a
    // check.
    case K::nullable: return shape_text(*shape.inner) + "?";
    case K::list: return "[" + shape_text(*shape.inner) + "]";
    // Only the name goes into the text, not the module or the fields. A type that moves to another
    // module leaves the signatures as they are; the registry test below is what notices the move.
    case K::reference: return shape.reference.name;
    case K::unit: return "()";
    case K::record: return "record";
    case K::enumeration: return "enum";
  }
  // A kind without a case above still yields text, so the comparison fails with a readable
  // signature.
  return "?";
}

// Builds the one-line form the golden table uses: name, A for asynchronous or S for synchronous,
// arguments, result, then the error if there is one. A synchronous set_history_pinned with a u32
// and a bool gives "set_history_pinned S (id: u32, pinned: bool) -> () | text".
std::string signature(const wire::CommandDescription& d) {
  std::string out = d.name + (d.asynchronous ? " A (" : " S (");
  for (std::size_t i = 0; i < d.arguments.size(); ++i) {
    // The separator goes before every argument but the first, so an empty list gives "()".
    if (i) out += ", ";
    out += d.arguments[i].first + ": " + shape_text(d.arguments[i].second);
  }
  out += ") -> " + shape_text(d.result);
  // A command without an error type gets no " | " part, which keeps "-> Settings" distinct from
  // "-> Settings | text".
  if (d.error) out += " | " + shape_text(*d.error);
  return out;
}

// Compares by position, so a command that is added, removed, renamed or moved needs the same
// change in the golden table.
TEST(CommandList, DescribesTheThirtySevenCommandsInOrder) {
  struct Golden {
    std::string signature;
    std::string doc;  // as stored: every line with its leading blank
  };
  // An empty doc means the command must have none. Longer docs are joined with a newline and keep
  // the leading blank on each line, because the comparison is exact.
  const std::vector<Golden> golden = {
      {"get_app_info S () -> AppInfo", ""},
      {"get_diagnostics S () -> DiagnosticsReport", ""},
      {"get_update_status S () -> UpdateStatus", ""},
      {"check_for_updates A () -> UpdateStatus", ""},
      {"install_update A () -> () | text", ""},
      {"get_policy_status S () -> PolicyStatus", ""},
      {"open_support S () -> () | text",
       " Required-update screen: write to support (the address is fixed, nothing is sent by the app)."},
      {"list_compute_devices A () -> [ComputeDevice] | text",
       " The compute devices (CPU and GPUs) found by a throw-away worker; slow on a cold\n"
       " driver, so it runs off the UI thread. A broken driver gives an error, never a hang."},
      {"start_bridge S () -> BridgeReadyEvent | text", ""},
      {"get_models A () -> [ModelInfo] | text", " Models as they are on disk right now (also acts as \"rescan\")."},
      {"download_model A (model_id: text) -> () | text", ""},
      {"download_and_select_model A (model_id: text) -> () | text",
       " Downloads the model and then selects it. The backend keeps the user's download-and-use\n"
       " intent, so leaving the Models screen mid-download cannot lose the selection step."},
      {"cancel_model_download S (model_id: text) -> () | text", ""},
      {"set_active_model S (model_id: text) -> () | text",
       " Select a model for dictation. Only a model that is ready on disk can be selected."},
      {"delete_model A (model_id: text) -> () | text", ""},
      {"open_models_folder S () -> () | text", ""},
      {"get_engine_status S () -> EngineStatus", ""},
      {"unload_engine A () -> () | text", " Manual unload: ends the worker and frees its memory."},
      {"get_default_settings S () -> Settings", ""},
      {"get_settings S () -> Settings | text", ""},
      {"update_setting S (key: text, value_json: text) -> Settings | text",
       " Change one field against the latest persisted settings. Unlike saving a UI\n"
       " snapshot, this cannot overwrite a tray/shortcut change made milliseconds earlier."},
      {"reset_settings S () -> Settings | text", ""},
      {"list_microphones A () -> [MicrophoneInfo] | text", ""},
      {"get_audio_level S () -> f32",
       " Current microphone loudness 0..1, for the live meter of the microphone test."},
      {"test_microphone A () -> MicrophoneTest | text",
       " Records ~2 s from the selected microphone and reports whether sound arrived."},
      {"list_output_devices A () -> [OutputDevice] | text", ""},
      {"preview_feedback_sound S () -> ()",
       " Plays one cue with the saved device and volume (explicit user action)."},
      {"get_history S () -> [HistoryEntry] | text", ""},
      {"set_history_pinned S (id: u32, pinned: bool) -> () | text", ""},
      {"delete_history_entry S (id: u32) -> () | text", ""},
      {"clear_history S () -> u32 | text", " Removes all entries except pinned ones; returns how many were removed."},
      {"copy_history_entry A (id: u32) -> () | text",
       " Puts the entry's text on the clipboard (the text never goes to the frontend twice)."},
      {"get_stats S () -> StatsSummary | text", ""},
      {"reset_stats S () -> () | text", ""},
      {"get_shortcut_status S () -> text?", ""},
      {"start_shortcut_capture S () -> () | text", ""},
      {"stop_shortcut_capture S () -> () | text", ""},
  };
  wire::TypeRegistry registry;
  const auto list = commands::command_list(registry);
  // Has to stop the test on a mismatch: the loop runs to the list's size and indexes the golden
  // table with it, so a longer list would read past the table's end.
  ASSERT_EQ(list.size(), golden.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(signature(list[i]), golden[i].signature);
    EXPECT_EQ(list[i].doc, golden[i].doc) << list[i].name;
    EXPECT_FALSE(list[i].deprecation);
    // The lookup by index must follow the same order as the described list.
    EXPECT_EQ(commands::command_name(i), list[i].name);
  }
  EXPECT_EQ(commands::command_count(), golden.size());
}

TEST(TypeRegistry, AssemblyHoldsTheFortyEightTypes) {
  // Maps each type name to the module it must be registered under. The order of the rows does not
  // matter.
  const std::map<std::string, std::string> modules = {
      {"DiagnosticError", "src/diagnostics"},
      {"DiagnosticsReport", "src/diagnostics"},
      {"EngineState", "src/transcription"},
      {"EngineStatus", "src/transcription"},
      {"TranscriptionEvent", "src/transcription"},
      {"RecordingResult", "src/audio/mod"},
      {"RecordingResultEvent", "src/audio/mod"},
      {"PasteResultEvent", "src/audio/mod"},
      {"MicrophonesChangedEvent", "src/audio/mod"},
      {"StatsTotals", "src/stats"},
      {"StatsSummary", "src/stats"},
      {"AppInfo", "src/bridge"},
      {"BridgeReadyEvent", "src/bridge"},
      {"PolicyMode", "src/policy"},
      {"PolicyStatus", "src/policy"},
      {"HistoryEntry", "src/history"},
      {"HistoryChangedEvent", "src/history"},
      {"UpdateState", "src/updater"},
      {"UpdateStatus", "src/updater"},
      {"UpdateProgressEvent", "src/updater"},
      {"Settings", "src/settings"},
      {"ShortcutBindings", "src/settings"},
      {"Replacement", "src/settings"},
      {"Snippet", "src/settings"},
      {"OverlayStyle", "src/settings"},
      {"OverlayPosition", "src/settings"},
      {"ModelUnloadTimeout", "src/settings"},
      {"PasteMethod", "src/settings"},
      {"ClipboardHandling", "src/settings"},
      {"AutoSubmitKey", "src/settings"},
      {"ChineseScript", "src/settings"},
      {"HistoryRetention", "src/settings"},
      {"ListStyle", "src/settings"},
      {"ShortcutActivation", "src/settings"},
      {"RecordingCommand", "src/shortcuts"},
      {"RecordingCommandEvent", "src/shortcuts"},
      {"ShortcutCaptureEvent", "src/shortcuts"},
      {"LiveTextEvent", "src/audio/live"},
      {"MicrophoneInfo", "src/audio/manager"},
      {"MicrophoneTest", "src/audio/manager"},
      {"OutputDevice", "src/audio/feedback"},
      {"ComputeDevice", "src/engine/devices"},
      {"ModelCapabilities", "src/models/catalog"},
      {"ModelStatus", "src/models/manager"},
      {"ModelInfo", "src/models/manager"},
      {"ModelEventKind", "src/models/manager"},
      {"ModelStateEvent", "src/models/manager"},
      {"ModelDownloadProgressEvent", "src/models/manager"},
  };
  // A name entered twice above would silently collapse into one entry; the size check exposes that
  // before the table is used.
  ASSERT_EQ(modules.size(), 48u);

  // As start-up assembles it: the command list first, then the events.
  wire::TypeRegistry registry;
  commands::describe_commands(registry);
  events::EventRegistrations registrations;
  // A true result here means the registration failed, and the test stops, as the event types could
  // not be complete.
  ASSERT_FALSE(events::register_app_events(registrations));
  (void)registrations.collect(registry);

  // Keyed by name alone, so two types with the same name would overwrite each other here. The set
  // of identity values counts them apart: 49 identities sharing 48 names would pass the map
  // comparison but not the count.
  std::map<std::string, std::string> found;
  std::set<std::uint64_t> values;
  for (const auto& id : registry.identities()) {
    // Does not stop the loop, so one run names every type that is still a placeholder.
    EXPECT_FALSE(registry.is_placeholder(id)) << id.name;
    const auto* type = registry.find(id);
    ASSERT_NE(type, nullptr) << id.name;
    found[type->name] = type->module;
    values.insert(id.value);
  }
  // Whole-map equality reports a missing type, an extra one and a wrong module alike.
  EXPECT_EQ(found, modules);
  EXPECT_EQ(values.size(), 48u);

  // Looks the type up by its name, where the loop above used identities.
  const auto* report = registry.find("DiagnosticsReport");
  ASSERT_NE(report, nullptr);
  std::map<std::string, std::string> docs;
  for (const auto& field : report->shape.fields) {
    // Fields without a doc are left out, so adding an undocumented field does not affect the check
    // below, while adding, changing or dropping a doc does.
    if (!field.doc.empty()) docs[field.name] = field.doc;
  }
  // The extra parentheses keep the macro from splitting its argument at the commas of the template
  // and the braces.
  EXPECT_EQ(docs, (std::map<std::string, std::string>{
                      {"compute_device", " The compute device the user chose: auto, cpu or a device key."},
                      {"device", " The device the model runs on (name and memory), when loaded."},
                      {"gpu_blocked", " The GPU failed and is switched off until the setting changes."},
                      {"hotkey_error", " Why the global hotkeys could not start, if they could not."},
                  }));
}

}  // namespace
}  // namespace vocarin
