// Where the model manager reports downloads and deletions: each event is
// emitted to the page, and a model-state change also rebuilds the tray
// menu so its model list follows.
#pragma once

#include "desktop/app.hpp"
#include "models/manager/model_records.hpp"

namespace vocarin::events {

class ModelEventSink {
 public:
  ModelEventSink() = default;
  explicit ModelEventSink(desktop::AppHandle app) : app_(std::move(app)) {}
  void operator()(const ModelStateEvent& event) const;
  void operator()(const ModelDownloadProgressEvent& event) const;

 private:
  desktop::AppHandle app_;
};

ModelEventSink model_event_sink(const desktop::AppHandle& app);

}  // namespace vocarin::events
