// Live text of a recording, the pipeline's half: the stream requests are
// members of TranscriptionServiceImpl (defined in live_stream.cpp); here are
// the two ways a recording's stream ends. A captured recording finishes it
// on the dictation worker and uses its text when there is one; every other
// outcome closes it on a thread of its own, which also ends the recording's
// engine use.
#pragma once

#include <memory>
#include <optional>

#include "audio/live/live_audio.hpp"
#include "desktop/app.hpp"
#include "transcription/recording_transcript.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::transcription {

// For a recording that gives no recognition: takes the live worker's handle
// out of the live slot and the managed service (either may be absent) and
// starts `live_stream_close_thread` with them, detached. Returns at once.
void spawn_live_stream_close(const desktop::AppHandle& app);

// Waits for the live worker (its fault is ignored), then, with a service,
// aborts the stream and ends the recording's engine use, which may unload
// the model.
void live_stream_close_thread(std::optional<audio::LiveWorkerHandle> live_worker,
                              std::shared_ptr<TranscriptionService> service);

// For a captured recording: waits for the live worker; a stream it left
// usable is finished and its transcript given when its text is not empty;
// an unusable one (the worker failed or said so) is aborted. None means the
// recording is to be recognised whole.
std::optional<RecordingTranscript> finish_live_transcript(TranscriptionService& service,
                                                          audio::LiveWorkerHandle live_worker, float seconds);

}  // namespace vocarin::transcription
