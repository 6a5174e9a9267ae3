// The application's fifteen typed events, in the order start-up registers
// them.
#pragma once

#include <tuple>
#include <type_traits>

#include "audio/live/live_text_event.hpp"
#include "audio/mod/recording_events.hpp"
#include "bridge/app_info.hpp"
#include "history/history_events.hpp"
#include "lib/base/events/typed_events.hpp"
#include "models/manager/model_records.hpp"
#include "policy/policy_status.hpp"
#include "shortcuts/shortcut_events.hpp"
#include "transcription/engine_status.hpp"
#include "updater/update_status.hpp"

namespace vocarin::events {

template <class T>
struct TypeTag {
  using type = T;
};

using AppEventTypes =
    std::tuple<TypeTag<BridgeReadyEvent>, TypeTag<RecordingResultEvent>, TypeTag<UpdateStatus>,
               TypeTag<UpdateProgressEvent>, TypeTag<PolicyStatus>, TypeTag<PasteResultEvent>,
               TypeTag<MicrophonesChangedEvent>, TypeTag<LiveTextEvent>, TypeTag<HistoryChangedEvent>,
               TypeTag<ModelDownloadProgressEvent>, TypeTag<ModelStateEvent>, TypeTag<EngineStatus>,
               TypeTag<TranscriptionEvent>, TypeTag<RecordingCommandEvent>, TypeTag<ShortcutCaptureEvent>>;

inline constexpr std::string_view app_event_names[] = {
    "bridge-ready-event",      "recording-result-event",        "update-status",
    "update-progress-event",   "policy-status",                 "paste-result-event",
    "microphones-changed-event", "live-text-event",             "history-changed-event",
    "model-download-progress-event", "model-state-event",       "engine-status",
    "transcription-event",     "recording-command-event",       "shortcut-capture-event",
};

// Every derived name is the one the front end listens to.
constexpr bool derived_names_match() {
  return std::apply(
      [](auto... tag) {
        std::size_t i = 0;
        return ((event_name<typename decltype(tag)::type> == app_event_names[i++]) && ...);
      },
      AppEventTypes{});
}
static_assert(std::tuple_size_v<AppEventTypes> == std::size(app_event_names));
static_assert(derived_names_match(), "an event name does not follow from its payload type");

// The fifteen events in their fixed order, each under its derived name.
// Returns the first name that was already taken, if any.
std::optional<std::string> register_app_events(EventRegistrations& registrations);

}  // namespace vocarin::events
