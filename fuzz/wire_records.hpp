// The records of the page's wire, as one type list: the wire_records fuzz
// target reads each, and the seed writer writes one of each.
#pragma once

#include "audio/feedback/output_device.hpp"
#include "audio/live/live_text_event.hpp"
#include "audio/manager/audio_records.hpp"
#include "audio/mod/recording_events.hpp"
#include "bridge/app_info.hpp"
#include "diagnostics/diagnostics.hpp"
#include "engine/devices/compute_device.hpp"
#include "history/history_entry.hpp"
#include "history/history_events.hpp"
#include "lib/base/wire/record.hpp"
#include "models/catalog/model_capabilities.hpp"
#include "models/manager/model_records.hpp"
#include "policy/policy_status.hpp"
#include "settings/settings.hpp"
#include "shortcuts/shortcut_events.hpp"
#include "stats/stats.hpp"
#include "transcription/engine_status.hpp"
#include "updater/update_status.hpp"

#include <tuple>

namespace fuzzkit {

using WireRecords = std::tuple<
    vocarin::settings::Settings, vocarin::settings::ShortcutBindings, vocarin::settings::Replacement,
    vocarin::settings::Snippet, vocarin::UpdateStatus, vocarin::UpdateProgressEvent, vocarin::RecordingCommandEvent,
    vocarin::ShortcutCaptureEvent, vocarin::history::HistoryEntry, vocarin::HistoryChangedEvent,
    vocarin::stats::StatsTotals, vocarin::stats::StatsSummary, vocarin::PolicyStatus, vocarin::ComputeDevice,
    vocarin::RecordingResultEvent, vocarin::PasteResultEvent, vocarin::MicrophonesChangedEvent,
    vocarin::OutputDevice, vocarin::MicrophoneInfo, vocarin::MicrophoneTest, vocarin::LiveTextEvent,
    vocarin::ModelCapabilities, vocarin::ModelInfo, vocarin::ModelStateEvent, vocarin::ModelDownloadProgressEvent,
    vocarin::EngineStatus, vocarin::TranscriptionEvent, vocarin::AppInfo, vocarin::BridgeReadyEvent,
    vocarin::diagnostics::DiagnosticError, vocarin::diagnostics::DiagnosticsReport>;

}  // namespace fuzzkit
