// The engine wrapper: owns the engine's model and session handles, turns
// run options into the engine's caller-owned structs and results back into
// protocol records, and maps every engine status to an AsrError.
//
// Every caller-owned struct is first initialised by the engine's own
// initialiser (which writes struct_size and the defaults); the wrapper
// never writes struct_size itself.
#pragma once

#include "engine/protocol/messages.hpp"
#include "engine/protocol/utf8.hpp"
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

// A text handed to the engine: refused when it holds a zero byte.
AsrResult<std::string> c_text(std::string_view text);

}  // namespace sonarix
