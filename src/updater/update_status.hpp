// The outcome of update checks and the progress of an installer download.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lib/base/events/typed_events.hpp"
#include "lib/base/wire/record.hpp"

namespace vocarin {

enum class UpdateState { unknown, up_to_date, available, error };
VOC_ENUM(UpdateState, "src/updater", "", (unknown, "unknown", "Nothing checked yet in this run."),
         (up_to_date, "up_to_date", ""), (available, "available", ""),
         (error, "error", "The check failed (no network, server down, bad signature, no server configured)."))

struct UpdateStatus {
  // A default-built status reads as not checked, so a forgotten state cannot pass for up_to_date.
  UpdateState state = UpdateState::unknown;
  std::string current_version;
  // Empty optional, not an empty string, stands for no version; the state says when to look at it.
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  // Compares all five fields: two statuses in state available with the same version but different
  // notes are unequal.
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
VOC_RECORD(UpdateStatus, "src/updater", "", VOC_FIELD(state, ""), VOC_FIELD(current_version, ""),
           VOC_FIELD(version, "The newest version found (state `available`)."), VOC_FIELD(notes, ""),
           VOC_FIELD(error, ""))

struct UpdateProgressEvent {
  double downloaded = 0;
  std::optional<double> total;
};
VOC_RECORD(UpdateProgressEvent, "src/updater", "", VOC_FIELD(downloaded, ""),
           VOC_FIELD(total, "Unknown when the server sends no length."))

}  // namespace vocarin

namespace vocarin::events {

// Hands emit's result back unchanged, so the caller gets the error string and decides what a
// failed send means. Inline lets several source files include this header without duplicate
// definitions.
inline std::expected<void, std::string> emit_update_progress(const UpdateProgressEvent& e,
                                                             const desktop::AppHandle& app) {
  return emit(e, app);
}

}  // namespace vocarin::events
