// Recognition of one finished recording (TranscriptionServiceImpl::
// transcribe_recording, defined in recognize.cpp): the selected model loaded
// through the engine service, the recording cut into chunks that fit it, one
// request per chunk (retried once on a fresh worker when the worker fails,
// on the processor when the GPU failed), and the chunk texts joined. Here
// are the pieces it is built from.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/capture_sink.hpp"
#include "engine/protocol/messages.hpp"
#include "platform/clock/clock.hpp"
#include "settings/settings.hpp"
#include "text/format/pause_markers.hpp"
#include "transcription/recording_transcript.hpp"

namespace vocarin::transcription {

// What a request may turn into a prompt.
struct PromptContext {
  std::optional<std::string> window_title;
  std::optional<std::string> previous_text;
};

// A chunk shorter than a second is padded with zeros to this many samples.
inline constexpr std::size_t kPaddedChunkSamples = 20000;

protocol::RunOptions build_run_options(const settings::Settings& settings, const protocol::LoadedInfo& info,
                                       const PromptContext& context);

// None lets the engine decide.
std::optional<std::string> resolve_request_language(const std::string& language_setting,
                                                    const std::vector<std::string>& model_languages,
                                                    bool detects_language);

std::vector<text::TimedPiece> segment_texts(const std::vector<protocol::Segment>& segments);

// The longest chunk the model takes: none for a long-form model, else 90 %
// of its window (at most 30 s; 30 s when it names none).
std::optional<float> chunk_limit_seconds(const protocol::LoadedInfo& info);

}  // namespace vocarin::transcription
