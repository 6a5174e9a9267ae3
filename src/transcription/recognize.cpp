/*
 * Recognises a finished recording chunk by chunk and builds the engine request for each one.
 * Samples and pauses pass through planning and cut refinement into chunks; a chunk is copied,
 * padded when short and sent to the worker under the engine lock, and its text is offered to the
 * next request as context, so chunks run strictly in order. The loaded model's info decides the
 * chunk length, the language asked for and the kind of prompt. The lock is taken anew for each
 * attempt, so the model is checked again each time.
 */
#include "transcription/recognize.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "chunking/chunking.hpp"
#include "engine/supervisor/supervisor.hpp"
#include "text/unicode/unicode.hpp"
#include "transcription/service.hpp"

namespace vocarin::transcription {
namespace {

constexpr std::size_t kContextCharacters = 200;
constexpr std::size_t kOneSecond = 16000;

// The last `count` characters (the whole text when shorter).
std::string last_code_points(const std::string& text, std::size_t count) {
  const std::size_t total = settings::count_code_points(text);
  if (total <= count) return text;
  // The cut is made at the byte length of the leading characters, so a multi-byte character is not
  // split: of 450 characters with a count of 200, the first 250 are measured and skipped.
  return text.substr(settings::cut_code_points(text, total - count).size());
}

// Decides whether a lost worker may be blamed on the GPU. The cast to unsigned char is needed
// because std::tolower is undefined for other negative values.
bool runs_on_processor(const protocol::LoadedInfo& info) {
  std::string backend = info.backend;
  for (auto& c : backend) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return backend == "cpu";
}

// The longest chunk after a refined cut: the model's whole window, or the
// planning limit when it names none.
std::uint64_t chunk_cap(const protocol::LoadedInfo& info, float limit_seconds) {
  const std::int64_t ms = info.capabilities.max_audio_ms;
  if (ms <= 0) return chunking::limit_samples(limit_seconds);
  // At 16 samples a millisecond a window of 30000 ms gives 480000 samples; a window whose product
  // would overflow counts as unlimited.
  if (ms > std::numeric_limits<std::int64_t>::max() / 16) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms) * 16;
}

}  // namespace

std::optional<std::string> resolve_request_language(const std::string& language_setting,
                                                    const std::vector<std::string>& model_languages,
                                                    bool detects_language) {
  if (model_languages.empty()) return std::nullopt;
  // The first of the model's languages with the wanted one's primary
  // subtag, in the model's own spelling.
  const auto listed = [&](const std::string& language) -> std::optional<std::string> {
    const std::string wanted = settings::primary_language_subtag(language);
    for (const auto& l : model_languages)
      if (settings::primary_language_subtag(l) == wanted) return l;
    return std::nullopt;
  };
  if (language_setting == "auto") {
    if (detects_language) return std::nullopt;
    // A model that cannot detect is asked for Russian when it has it, and
    // otherwise for a language it does have: never for one it refuses.
    if (auto russian = listed("ru")) return russian;
    return model_languages.front();
  }
  // A language the model does not list gives none, so the engine decides. A listed one comes back
  // as the model spells it: a setting of pt-BR finds a listed pt.
  return listed(language_setting);
}

protocol::RunOptions build_run_options(const settings::Settings& settings, const protocol::LoadedInfo& info,
                                       const PromptContext& context) {
  protocol::RunOptions o;
  const auto& caps = info.capabilities;
  o.language = resolve_request_language(settings.selected_language, caps.languages, caps.supports_language_detect);
  const auto& targets = caps.translate_target_languages;
  // An empty target list is read as no restriction; only a non-empty list without en stops the
  // translation.
  const bool translate = caps.supports_translate && settings.translate_to_english &&
                         (targets.empty() || std::ranges::find(targets, "en") != targets.end());
  // Translation goes without vocabulary, window title and previous text, since it returns before
  // they are added.
  if (translate) {
    o.task = protocol::Task::Translate;
    o.target_language = "en";
    return o;
  }
  if (info.supports_vocabulary) o.vocabulary = settings.custom_words;

  std::vector<std::string> parts;
  if (settings.window_context && context.window_title) parts.push_back(settings::trim_white_space(*context.window_title));
  if (context.previous_text)
    parts.push_back(settings::trim_white_space(last_code_points(*context.previous_text, kContextCharacters)));
  std::string prompt;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!prompt.empty()) prompt += ' ';
    prompt += p;
  }
  if (prompt.empty()) return o;

  if (info.supports_context_prompt) {
    o.prompt = prompt;
  } else if (info.supports_initial_prompt) {
    // The vocabulary goes in front of the context as plain text: the words Alfa and Beta with the
    // prompt Notes give "Alfa, Beta, Notes". The list is then cleared so the words are not sent
    // twice.
    std::string initial;
    for (const auto& word : o.vocabulary) initial += word + ", ";
    initial += prompt;
    protocol::WhisperRunOptions whisper;
    whisper.initial_prompt = std::move(initial);
    o.family = protocol::FamilyRunOptions{whisper};
    o.vocabulary.clear();
  }
  return o;
}

std::vector<text::TimedPiece> segment_texts(const std::vector<protocol::Segment>& segments) {
  std::vector<text::TimedPiece> out;
  out.reserve(segments.size());
  for (const auto& s : segments)
    out.push_back(text::TimedPiece{s.text, static_cast<float>(s.t0_ms) / 1000.0f, static_cast<float>(s.t1_ms) / 1000.0f});
  return out;
}

std::optional<float> chunk_limit_seconds(const protocol::LoadedInfo& info) {
  if (info.supports_long_form) return std::nullopt;
  const std::int64_t ms = info.capabilities.max_audio_ms;
  if (ms <= 0) return 30.0f;
  // A window of 20000 ms gives 18 s and one of 60000 ms gives 30 s, not 54. The tenth left free
  // gives the later cut refinement room, as chunk_cap allows the whole window.
  return std::min(static_cast<float>(ms) / 1000.0f * 0.9f, 30.0f);
}

RecognitionOutcome TranscriptionServiceImpl::transcribe_recording(std::vector<float> samples,
                                                                  std::vector<audio::PauseMarker> pauses,
                                                                  std::optional<std::string> window_title) {
  // The recognition's own use, besides the recording's; it goes on every
  // path out, after the unload policy once a model was loaded.
  UseGuard use(*this);
  clear_abort();
  const platform::clock::Instant started = clock_.now();
  // Read once, so model, prompt and formatting settings stay the same for the whole recording; the
  // compute device is read again by ensure_model_loaded.
  const settings::Settings settings = read_settings();
  const std::string& model_id = settings.selected_model;
  const auto timeout = settings.model_unload_timeout;

  std::optional<float> limit;
  std::uint64_t cap = 0;
  {
    // Loaded before planning because the chunk limits come from the model's info; the block's end
    // frees the lock for others.
    auto guard = lock_engine();
    auto& loaded_engine = engine(guard);
    if (auto loaded = ensure_model_loaded(guard, loaded_engine, model_id); !loaded) {
      guard.unlock();
      return RecognitionOutcome::failed(loaded.error());
    }
    limit = chunk_limit_seconds(loaded_engine->info);
    cap = chunk_cap(loaded_engine->info, limit.value_or(30.0f));
  }
  use.unload_at_end(timeout);

  const std::uint64_t total = samples.size();
  auto chunks = chunking::plan_chunks(total, pauses, limit.has_value(), limit.value_or(0.0f),
                                      settings.fmt_pause_paragraphs, settings.fmt_pause_s);
  chunking::snap_hard_cuts(samples, total, chunks, cap);

  std::vector<chunking::ChunkText> texts;
  std::optional<std::string> language;
  std::optional<std::string> previous;
  bool translated = false;
  for (const auto& chunk : chunks) {
    if (abort_requested()) return RecognitionOutcome::cancelled();
    std::vector<float> piece(samples.begin() + static_cast<std::ptrdiff_t>(chunk.start),
                             samples.begin() + static_cast<std::ptrdiff_t>(chunk.end));
    // Only the copy is padded, so samples and total keep the true length: half a second, 8000
    // samples, grows to 20000, while an empty piece stays empty.
    if (!piece.empty() && piece.size() < kOneSecond) piece.resize(kPaddedChunkSamples, 0.0f);
    // The chunk's own use ends with it, before the recognition's.
    UseGuard chunk_use(*this);

    std::optional<protocol::Transcript> result;
    std::string last_error;
    for (int attempt = 0; attempt < 2 && !result; ++attempt) {
      auto guard = lock_engine();
      auto& loaded_engine = engine(guard);
      // Checked on each attempt because the lock was free in between and another thread may have
      // unloaded or replaced the model; after a lost worker this starts the new one.
      if (auto loaded = ensure_model_loaded(guard, loaded_engine, model_id); !loaded) {
        guard.unlock();
        return RecognitionOutcome::failed(loaded.error());
      }
      // Both are taken before the request because drop_engine destroys the engine they come from,
      // and they are needed after it.
      const bool on_processor = runs_on_processor(loaded_engine->info);
      const std::string device = loaded_engine->device;
      const auto options = build_run_options(settings, loaded_engine->info, PromptContext{window_title, previous});
      translated = options.task == protocol::Task::Translate;
      set_engine_status(EngineState::transcribing, model_id, std::nullopt);
      auto answer = supervisor::worker_transcribe(loaded_engine->worker, piece, options);
      if (answer) {
        // The status changes under the engine lock, so they reach the
        // listeners in the order they happened.
        set_engine_status(EngineState::loaded, model_id, std::nullopt);
        guard.unlock();
        stamp_last_use();
        apply_unload_policy(timeout);
        if (abort_requested()) return RecognitionOutcome::cancelled();
        result = std::move(*answer);
        break;
      }
      const std::string error = supervisor::fmt_worker_error(answer.error());
      // The engine itself reported the error and its worker is kept, so the status returns to
      // loaded and the chunk is not retried.
      if (answer.error().engine()) {
        set_engine_status(EngineState::loaded, model_id, std::nullopt);
        guard.unlock();
        apply_unload_policy(timeout);
        return RecognitionOutcome::failed(error);
      }
      // Died or timed out: the worker is gone.
      drop_engine(guard, loaded_engine);
      // Blaming the GPU makes the retry's load pick the processor. A cancel can kill the worker
      // too, so a loss after an abort is not counted against the GPU.
      if (!on_processor && !abort_requested()) note_gpu_failure(device, error);
      if (abort_requested()) {
        set_engine_status(EngineState::unloaded, std::nullopt, std::nullopt);
        return RecognitionOutcome::cancelled();
      }
      set_engine_status(EngineState::failed, model_id, error);
      last_error = error;
    }
    if (!result) return RecognitionOutcome::failed(last_error);

    std::string text = settings::trim_white_space(result->text);
    const auto timed = segment_texts(result->segments);
    if (!language) language = result->language;
    previous = text;
    texts.push_back({text::assemble_segment_text(text, timed, chunk.pause_before), chunk.pause_before});
  }

  RecordingTranscript transcript;
  transcript.text = chunking::join_chunk_texts(texts, settings.fmt_pause_paragraphs, settings.fmt_pause_s);
  transcript.language = std::move(language);
  transcript.elapsed = clock_.now().saturating_since(started);
  transcript.audio_seconds = static_cast<float>(total) / 16000.0f;
  transcript.translated = translated;
  return transcript;
}

}  // namespace vocarin::transcription
