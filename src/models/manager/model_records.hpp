// Models as the model list shows them, and the events of downloads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/events/typed_events.hpp"
#include "lib/base/wire/record.hpp"
#include "models/catalog/model_capabilities.hpp"

namespace vocarin {

// `catalog_info` chooses among these for catalog models; custom files are listed as ready without
// a further check.
enum class ModelStatus { remote, downloading, verifying, ready, failed, missing };
VOC_ENUM(ModelStatus, "src/models/manager", "",
         (remote, "remote", "Not on disk (a partial download may exist: see `downloaded_bytes`)."),
         (downloading, "downloading", ""), (verifying, "verifying", ""), (ready, "ready", ""),
         (failed, "failed", "Last download attempt failed; `error` says why."),
         (missing, "missing", "Selected, but the file is gone (deleted outside the app)."))

struct ModelInfo {
  // The key that `resolve_model_path` and the other manager calls accept, with the "custom:"
  // prefix for the user's own files.
  std::string id;
  std::string name;
  std::string description;
  std::string family;
  // Left empty for custom files, like the license, the languages and the quant.
  std::string parameters;
  std::string license;
  std::vector<std::string> languages;
  ModelCapabilities capabilities;
  std::string quant;
  // The length the catalog expects, or the actual length of a custom file.
  double size_bytes = 0;
  // Equals `size_bytes` once the model is ready; before that, the length of the partial file, 0
  // when there is none.
  double downloaded_bytes = 0;
  ModelStatus status = ModelStatus::remote;
  // Filled only together with the status failed.
  std::optional<std::string> error;
  bool is_custom = false;
  bool is_selected = false;
};
// The JSON keys come out in the order of this list, and the wire test compares part of that text
// literally, so reordering fields here breaks it.
VOC_RECORD(ModelInfo, "src/models/manager", "", VOC_FIELD(id, ""), VOC_FIELD(name, ""),
           VOC_FIELD(description, ""), VOC_FIELD(family, ""), VOC_FIELD(parameters, ""), VOC_FIELD(license, ""),
           VOC_FIELD(languages, ""), VOC_FIELD(capabilities, ""), VOC_FIELD(quant, ""),
           VOC_FIELD(size_bytes, "f64 because bindings cannot carry u64; exact up to 2^53."),
           VOC_FIELD(downloaded_bytes, ""), VOC_FIELD(status, ""), VOC_FIELD(error, ""), VOC_FIELD(is_custom, ""),
           VOC_FIELD(is_selected, ""))

enum class ModelEventKind { download_started, verifying, downloaded, cancelled, failed, deleted };
VOC_ENUM(ModelEventKind, "src/models/manager", "", (download_started, "download_started", ""),
         (verifying, "verifying", ""), (downloaded, "downloaded", ""), (cancelled, "cancelled", ""),
         (failed, "failed", ""), (deleted, "deleted", ""))

struct ModelStateEvent {
  std::string model_id;
  ModelEventKind kind = ModelEventKind::download_started;
  // `fail_download` puts the reason here; the verifying and deleted events of the manager carry
  // none.
  std::optional<std::string> error;
};
VOC_RECORD(ModelStateEvent, "src/models/manager",
           "Every terminal state of a download/delete ends in exactly one of these.", VOC_FIELD(model_id, ""),
           VOC_FIELD(kind, ""), VOC_FIELD(error, ""))

struct ModelDownloadProgressEvent {
  std::string model_id;
  // A whole number of bytes converted from a 64-bit count, written to JSON as 5.0 for 5 bytes.
  double downloaded = 0;
  double total = 0;
  // On a scale of 100, not of 1: half a download is 50.
  double percentage = 0;
  // Written as null while there is no rate.
  std::optional<double> bytes_per_sec;
};
VOC_RECORD(ModelDownloadProgressEvent, "src/models/manager", "", VOC_FIELD(model_id, ""),
           VOC_FIELD(downloaded, ""), VOC_FIELD(total, ""), VOC_FIELD(percentage, ""),
           VOC_FIELD(bytes_per_sec, ""))

}  // namespace vocarin

namespace vocarin::events {

// Gives the event a function of its own by name and hands back the result of `emit` unchanged, so
// the caller decides what a failed send means.
inline std::expected<void, std::string> emit_model_state_event(const ModelStateEvent& e,
                                                               const desktop::AppHandle& app) {
  return emit(e, app);
}
inline std::expected<void, std::string> emit_model_download_progress(const ModelDownloadProgressEvent& e,
                                                                     const desktop::AppHandle& app) {
  return emit(e, app);
}

}  // namespace vocarin::events
