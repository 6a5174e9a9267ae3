/*
 * Forwards model events to the page and drops them while the application handle is empty. Download
 * progress, unlike a state change, leaves the tray menu alone.
 */
#include "shell/model_event_sink.hpp"

#include "lib/base/events/typed_events.hpp"
#include "shell/tray.hpp"

namespace vocarin::events {

void ModelEventSink::operator()(const ModelStateEvent& event) const {
  if (!app_) return;
  (void)emit(event, app_);
  shell::refresh_tray_menu(app_);
}

void ModelEventSink::operator()(const ModelDownloadProgressEvent& event) const {
  if (!app_) return;
  (void)emit(event, app_);
}

ModelEventSink model_event_sink(const desktop::AppHandle& app) { return ModelEventSink(app); }

}  // namespace vocarin::events
