// The application's side of a recognition worker: starting the program's
// own executable in its worker role, the greeting, one request and its
// answer at a time under a time limit, and ending the worker by closing its
// input, by a bounded wait and, when needed, by killing it.
//
// Every failure other than an engine error leaves the worker killed and
// reaped, so requests and answers never get out of step: a worker that
// would have answered late is gone, and later calls on the same
// `EngineWorker` fail with `Died`.
#pragma once

#include "engine/protocol/messages.hpp"

#include "platform/channel/channel.hpp"
#include "platform/process/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocarin::supervisor {

using namespace std::chrono_literals;

// Time limits of the exchanges with a worker (tests make them short).
struct WorkerLimits {
  std::chrono::milliseconds startup = 30s;
  std::chrono::milliseconds model_load = 180s;
  std::chrono::milliseconds call = 300s;  // every other request
  std::chrono::milliseconds shutdown = 5s;
  std::chrono::milliseconds shutdown_poll = 20ms;
  // How long a killed worker may take to be reaped before the background
  // reaper takes it over (a child stuck in a driver call cannot die at once).
  std::chrono::milliseconds post_kill_wait = 5s;
  // A worker whose output has just ended is given this long to exit by
  // itself before it is killed: the pipe closes a moment before the exit
  // status can be read, and the real status is what the user should see.
  std::chrono::milliseconds exit_grace = 100ms;
};

// The outcome of writing one request frame.
using WriteOutcome = std::expected<void, std::string>;

// One item for the request writer thread.
struct WriteJob {
  protocol::Request request;
  std::optional<std::vector<float>> samples;  // for Run and StreamFeed
  platform::channel::OneshotSender<WriteOutcome> reply;
};

// One item from the response reader thread.
namespace reader_event {
struct Response {
  protocol::Response response;
};
struct EndOfInput {};
struct ReadError {
  std::string error;
};
}  // namespace reader_event
using ReaderEvent = std::variant<reader_event::Response, reader_event::EndOfInput, reader_event::ReadError>;

struct WorkerError {
  struct Died {
    std::string reason;
  };
  struct TimedOut {
    std::string_view operation;  // a static word: "startup", "model load", ...
  };
  struct Engine {
    std::string message;
  };
  std::variant<Died, TimedOut, Engine> value;

  bool died() const { return std::holds_alternative<Died>(value); }
  bool timed_out() const { return std::holds_alternative<TimedOut>(value); }
  bool engine() const { return std::holds_alternative<Engine>(value); }
};

// "transcription worker died: {}", "transcription worker timed out during
// {}", or the engine's text alone.
std::string fmt_worker_error(const WorkerError& error);

// One running worker process. Move-only. Dropping it without
// `shutdown_worker` kills the process and reaps it (with a bounded wait).
struct EngineWorker {
  platform::process::Child child;
  // Absent once `shutdown_worker` has begun: the worker is unloaded.
  std::optional<platform::channel::Sender<WriteJob>> requests;
  platform::channel::Receiver<ReaderEvent> responses;
  WorkerLimits limits;

  EngineWorker() = default;
  EngineWorker(EngineWorker&&) noexcept = default;
  EngineWorker& operator=(EngineWorker&& other) noexcept;
  EngineWorker(const EngineWorker&) = delete;
  EngineWorker& operator=(const EngineWorker&) = delete;
  ~EngineWorker();

  pid_t pid() const { return child.pid(); }
  // The process still runs (checked without reaping it).
  bool alive() const { return child && !child.has_exited(); }
};

// Starts `program_path --transcribe-worker [--gpu]` and completes the
// greeting within `limits.startup`. With allow_gpu the worker also gets the
// variables that keep Vulkan overlay layers out of it.
std::expected<EngineWorker, WorkerError> spawn_worker(const std::filesystem::path& program_path, bool allow_gpu,
                                                      WorkerLimits limits = {});

// The one exchange: writes the request (and samples) and waits for the
// answer, both within `limit`. An `Error` answer becomes `Engine`.
std::expected<protocol::Response, WorkerError> worker_call(EngineWorker& worker, const protocol::Request& request,
                                                           std::optional<std::span<const float>> samples,
                                                           std::chrono::milliseconds limit,
                                                           std::string_view operation);

// "cpu": the processor; "auto": the engine's choice; any other text (the
// empty one too) the engine's choice on the device with that key.
std::expected<protocol::LoadedInfo, WorkerError> worker_load_model(EngineWorker& worker,
                                                                   const std::filesystem::path& model_path,
                                                                   std::string_view device_setting);
std::expected<protocol::Transcript, WorkerError> worker_transcribe(EngineWorker& worker,
                                                                   std::span<const float> samples,
                                                                   const protocol::RunOptions& options);
std::expected<void, WorkerError> worker_stream_begin(EngineWorker& worker, const protocol::RunOptions& options);
// The committed and the tentative text.
std::expected<protocol::response::StreamText, WorkerError> worker_stream_feed(EngineWorker& worker,
                                                                              std::span<const float> samples);
std::expected<protocol::Transcript, WorkerError> worker_stream_finish(EngineWorker& worker);
std::expected<void, WorkerError> worker_stream_abort(EngineWorker& worker);

// Closes the worker's input, waits up to `limits.shutdown` for it to exit
// and kills it when it has not. The status it ended with, or the failure of
// polling, killing or waiting (callers may ignore either).
std::expected<platform::process::ExitStatus, std::string> shutdown_worker(EngineWorker worker);

// Kills a worker by its pid from any thread, but only while that pid is a
// live child of ours; anything else is left alone, silently.
void terminate_worker_process(pid_t pid);

// `Died` with the reason and, in parentheses, the worker's exit status:
// the worker is killed first unless it has ended.
WorkerError worker_died_error(EngineWorker& worker, std::string reason);

// The pipe threads (each started detached by `spawn_worker`).
void request_writer_thread(platform::process::UniqueFd stdin_pipe, platform::channel::Receiver<WriteJob> jobs);
void response_reader_thread(platform::process::UniqueFd stdout_pipe,
                            platform::channel::Sender<ReaderEvent> events);

}  // namespace vocarin::supervisor
