// The messages between the application and its recognition worker, and the
// records they carry. Requests travel from the application to the worker,
// responses back; each is one JSON value in a frame (frame.hpp), with audio
// beside it as float samples.
//
// These are plain value types: the enumerators' positions are the numbers
// the engine interface uses for the same choices.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vocarin::protocol {

// The compute backend a model is asked to load on.
enum class Backend : std::uint8_t { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };

// A model's own choice, or forced off or on.
enum class Toggle : std::int32_t { Default = 0, Off = 1, On = 2 };

enum class Task : std::int32_t { Transcribe = 0, Translate = 1, Instruct = 2 };

enum class TimestampKind : std::int32_t { None = 0, Auto = 1, Segment = 2, Word = 3, Token = 4 };

inline constexpr float kNoProbability = std::numeric_limits<float>::quiet_NaN();

// Options of the Whisper family; an absent value keeps the engine's default.
struct WhisperRunOptions {
  std::optional<std::string> initial_prompt;
  std::optional<bool> condition_on_prev_tokens;
  std::optional<float> temperature;
  std::optional<float> temperature_inc;
  std::optional<float> compression_ratio_thold;
  std::optional<float> logprob_thold;
  std::optional<float> no_speech_thold;
  std::optional<std::int32_t> max_prev_context_tokens;
  std::optional<std::uint32_t> seed;
  std::optional<float> max_initial_timestamp;
};

// Options only one model family understands (one alternative per family).
struct FamilyRunOptions {
  std::variant<WhisperRunOptions> value;
};

struct RunOptions {
  Task task = Task::Transcribe;
  TimestampKind timestamps = TimestampKind::Auto;
  Toggle pnc = Toggle::Default;
  Toggle itn = Toggle::Default;
  Toggle diarize = Toggle::Default;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  bool keep_special_tags = false;
  std::int32_t spec_k_drafts = -1;
  std::optional<FamilyRunOptions> family;
  std::vector<std::string> vocabulary;
  std::optional<std::string> prompt;
  std::optional<std::string> prefix;
};

struct Capabilities {
  std::int32_t native_sample_rate = 0;
  std::vector<std::string> languages;
  std::vector<std::string> translate_target_languages;
  TimestampKind max_timestamp_kind = TimestampKind::None;
  bool supports_language_detect = false;
  bool supports_translate = false;
  bool supports_streaming = false;
  bool supports_spec_decode = false;
  std::int64_t max_audio_ms = 0;
};

struct LoadedInfo {
  std::string arch;
  std::string variant;
  std::string backend;
  std::string device;
  std::uint64_t device_memory_mb = 0;
  Capabilities capabilities;
  bool supports_vocabulary = false;
  bool supports_long_form = false;
  bool supports_context_prompt = false;
  bool supports_initial_prompt = false;
};

struct Segment {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t first_word = 0;
  std::int32_t n_words = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;
  std::string text;
  std::int32_t speaker_id = 0;
};

struct SpeakerSegment {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t speaker_id = 0;
  float p = kNoProbability;
};

struct Word {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t seg_index = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;
  std::string text;
};

struct Token {
  std::int32_t id = 0;
  float p = kNoProbability;
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t seg_index = 0;
  std::int32_t word_index = 0;
  std::string text;
};

struct Timings {
  float load_ms = 0;
  float mel_ms = 0;
  float encode_ms = 0;
  float decode_ms = 0;
};

struct Transcript {
  std::string text;
  std::string raw_text;
  std::optional<std::string> language;
  TimestampKind timestamp_kind = TimestampKind::Auto;
  std::vector<Segment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  Timings timings;
};

namespace request {
struct Hello {};
struct Load {
  std::filesystem::path path;
  Backend backend = Backend::Auto;
  std::optional<std::string> device;  // a device key; none: no particular device
};
struct Run {
  RunOptions options;
};
struct StreamBegin {
  RunOptions options;
};
struct StreamFeed {};
struct StreamFinish {};
struct StreamAbort {};
}  // namespace request

using Request = std::variant<request::Hello, request::Load, request::Run, request::StreamBegin,
                             request::StreamFeed, request::StreamFinish, request::StreamAbort>;

namespace response {
struct Hello {};
struct Loaded {
  LoadedInfo info;
};
struct Transcript {
  protocol::Transcript transcript;
};
struct StreamOk {};
struct StreamText {
  std::string committed;
  std::string tentative;
};
struct StreamFinal {
  protocol::Transcript transcript;
};
struct Error {
  std::string message;
};
}  // namespace response

using Response = std::variant<response::Hello, response::Loaded, response::Transcript,
                              response::StreamOk, response::StreamText, response::StreamFinal,
                              response::Error>;

}  // namespace vocarin::protocol
