// The engine wrapper: owns the engine's model and session handles, turns
// run options into the engine's caller-owned structs and results back into
// protocol records, and maps every engine status to an AsrError.
//
// Every caller-owned struct is first initialised by the engine's own
// initialiser (which writes struct_size and the defaults); the wrapper
// never writes struct_size itself.
#pragma once

#include "engine/protocol/messages.hpp"
#include "lib/base/wire/utf8.hpp"
#include "transcribe.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonarix {

using vocarin::protocol::Backend;
using vocarin::protocol::Capabilities;
using vocarin::protocol::RunOptions;
using vocarin::protocol::Transcript;
using vocarin::protocol::WhisperRunOptions;

// The version of the engine interface this wrapper is written against.
inline constexpr std::string_view kBindingsVersion = "0.4.1";

enum class AsrErrorKind {
  InvalidArgument,
  NotImplemented,
  FileNotFound,
  LoadFailed,
  OutOfMemory,
  BackendFailure,
  Unsupported,
  StructSize,
  InputTooLong,
  Aborted,
  Truncated,
  Repetition,
  UnsupportedRole,
  InputTooShort,
  VersionMismatch,
  InteriorNul,
  Busy,
  Other,
};

struct AsrError {
  AsrErrorKind kind = AsrErrorKind::Other;
  std::string message;
  // What the engine produced before an abort, a truncation or a repetition.
  std::optional<Transcript> partial;

  // The variant's prefix followed by the message.
  std::string text() const;
};

template <class T>
using AsrResult = std::expected<T, AsrError>;

// The error of a failed engine call: "{label}: {status text} (status {n})".
AsrError status_to_error(transcribe_status status, std::string_view label);

struct EngineDevice {
  std::optional<std::size_t> index;  // absent for the device of a loaded model
  std::string name;
  std::string description;
  std::string kind;
  std::optional<std::string> id;  // absent when the engine gives none or ""
  std::uint64_t memory_total = 0;
  std::uint64_t memory_free = 0;
  const transcribe_device* handle = nullptr;
  std::uint8_t device_type = 0;  // 0 cpu, 1 gpu, 2 igpu, 3 accel, 4 other
};

struct LoadOptions {
  Backend backend = Backend::Auto;
  std::optional<EngineDevice> device;
  bool extra_flag = false;  // the engine's no-mmap switch
};

// A loaded model, shared by its sessions; the engine handle is freed with
// the last reference.
class AsrModel {
 public:
  struct State {
    transcribe_model* handle = nullptr;
    std::mutex lock;             // held for every run and stream call
    bool stream_active = false;  // guarded by `lock`
  };

  AsrModel() = default;
  explicit AsrModel(transcribe_model* handle);

  transcribe_model* handle() const { return state_ ? state_->handle : nullptr; }
  State& state() const { return *state_; }
  explicit operator bool() const { return state_ != nullptr; }
  long use_count() const { return state_.use_count(); }

 private:
  std::shared_ptr<State> state_;
};

// One engine session; holds its model alive.
class AsrSession {
 public:
  AsrSession() = default;
  AsrSession(AsrModel model, transcribe_session* handle) : model_(std::move(model)), handle_(handle) {}
  AsrSession(AsrSession&& other) noexcept;
  AsrSession& operator=(AsrSession&& other) noexcept;
  AsrSession(const AsrSession&) = delete;
  AsrSession& operator=(const AsrSession&) = delete;
  ~AsrSession();

  const AsrModel& model() const { return model_; }
  transcribe_session* handle() const { return handle_; }

 private:
  void release();
  AsrModel model_;
  transcribe_session* handle_ = nullptr;
};

// ------------------------------------------------------------ set-up

AsrResult<void> init_backends_with(const std::optional<std::filesystem::path>& backend_dir, std::uint32_t mask);
std::vector<EngineDevice> list_devices();

// The engine's log callback: lines go to the logging facility under the
// target "sonarix::logging".
void native_log_callback(int level, const char* text, void* user_data);

// The base version of a version text: its longest prefix of digits and
// full stops, trailing full stops removed.
std::string_view base_version(std::string_view version);
// Compares the engine's version with the wrapper's once per process; the
// result is kept.
AsrResult<void> check_library_version();

// ------------------------------------------------------------ models

AsrResult<AsrModel> model_load_file(const std::filesystem::path& path, const LoadOptions& options);
std::string model_arch(const AsrModel& model);
std::string model_variant(const AsrModel& model);
std::string model_backend_name(const AsrModel& model);
AsrResult<EngineDevice> model_device_info(const AsrModel& model);
AsrResult<Capabilities> model_capabilities(const AsrModel& model);
bool model_supports(const AsrModel& model, std::uint32_t bit);

// ------------------------------------------------------------ runs

AsrResult<AsrSession> session_init(const AsrModel& model);

// The Whisper run extension with its texts.
struct WhisperExt {
  transcribe_whisper_run_ext ext{};
  std::string initial_prompt;
};
AsrResult<std::unique_ptr<WhisperExt>> whisper_ext_from_options(const WhisperRunOptions& options);

// Run parameters with everything they point into.
struct RunParams {
  transcribe_run_params params{};
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  std::optional<std::string> prompt;
  std::optional<std::string> prefix;
  std::vector<std::string> vocabulary;
  std::vector<const char*> vocabulary_ptrs;
  std::unique_ptr<WhisperExt> whisper;

  RunParams() = default;
  RunParams(const RunParams&) = delete;
  RunParams& operator=(const RunParams&) = delete;
  RunParams(RunParams&&) = default;
};
AsrResult<std::unique_ptr<RunParams>> build_run_params(const RunOptions& options);

AsrResult<Transcript> session_run(AsrSession& session, std::span<const float> samples, const RunOptions& options);
Transcript transcript_from_session(const AsrSession& session);

// ------------------------------------------------------------ streams

// Stream options of each streaming family; an absent value keeps the
// engine's -1 (the model's own setting).
struct ParakeetCacheAware {
  std::optional<std::int32_t> att_context_right{};
};
struct ParakeetBuffered {
  std::optional<std::int32_t> left_ms{};
  std::optional<std::int32_t> chunk_ms{};
  std::optional<std::int32_t> right_ms{};
};
struct MoonshineStreaming {
  std::optional<std::int32_t> update_ms{};
};
struct VoxtralRealtime {
  std::optional<std::int32_t> delay_tokens{};
  std::optional<std::int32_t> step_ms{};
};
using StreamFamilyOptions = std::variant<ParakeetCacheAware, ParakeetBuffered, MoonshineStreaming, VoxtralRealtime>;

struct StreamOptions {
  std::optional<StreamFamilyOptions> family;
  std::uint8_t mode = 0;        // 0: the engine's default
  std::int32_t agreement = 0;   // 0: the engine's default
};

// The engine's stream extension for a family's options.
using StreamExt = std::variant<transcribe_parakeet_stream_ext, transcribe_parakeet_buffered_ext,
                               transcribe_moonshine_stream_ext, transcribe_voxtral_realtime_stream_ext>;
std::unique_ptr<StreamExt> stream_ext_from_options(const StreamFamilyOptions& options);

// The engine's update after a feed, copied unchanged.
struct StreamUpdate {
  bool changed = false;
  bool final = false;
  std::int32_t revision = 0;
  std::int64_t audio_ms = 0;
  std::int64_t decoded_ms = 0;
  std::int64_t pending_ms = 0;
  bool committed_changed = false;
  bool tentative_changed = false;
};

struct StreamTexts {
  std::string text;       // everything so far
  std::string committed;  // no longer changes
  std::string tentative;  // may still change
};

// An open stream on a session it borrows. Destroying one that still holds
// its session resets the engine's stream.
class AsrStream {
 public:
  AsrStream() = default;
  explicit AsrStream(AsrSession& session) : session_(&session), active_(true) {}
  AsrStream(AsrStream&& other) noexcept;
  AsrStream& operator=(AsrStream&& other) noexcept;
  AsrStream(const AsrStream&) = delete;
  AsrStream& operator=(const AsrStream&) = delete;
  ~AsrStream();

  AsrSession* session() const { return session_; }
  bool active() const { return active_; }

 private:
  friend AsrResult<StreamUpdate> stream_feed(AsrStream& stream, std::span<const float> samples);
  friend transcribe_status stream_finalize(AsrStream& stream);
  friend void stream_reset(AsrStream& stream);
  AsrSession* session_ = nullptr;
  bool active_ = false;
};

AsrResult<AsrStream> session_stream_begin(AsrSession& session, const RunOptions& options,
                                          const StreamOptions& stream_options);
AsrResult<StreamUpdate> stream_feed(AsrStream& stream, std::span<const float> samples);
StreamTexts stream_text_from_engine(const AsrSession& session);
// The engine's status; the caller maps a failure under "stream finalize"
// and reads the result with transcript_from_session.
transcribe_status stream_finalize(AsrStream& stream);
// Resets the engine's stream; the stream lets go of its session.
void stream_reset(AsrStream& stream);

// A text handed to the engine: refused when it holds a zero byte.
AsrResult<std::string> c_text(std::string_view text);

}  // namespace sonarix
