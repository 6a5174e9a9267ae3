// The worker's parts, visible for tests: device keys, the request loop's
// answers and the exit codes.
#pragma once

#include "engine/devices/compute_device.hpp"
#include "engine/protocol/frame.hpp"
#include "engine/sonarix/sonarix.hpp"

#include "platform/channel/channel.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocarin::worker {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // broken input or output
inline constexpr int kExitSetup = 2;    // stdout not claimed, reader not started

inline constexpr std::string_view kReaderThreadName = "transcribe-worker-in";

using RequestSender = platform::channel::Sender<protocol::RequestFrame>;
using RequestReceiver = platform::channel::Receiver<protocol::RequestFrame>;

// "{kind}:{id}", or "{kind}:{description}" when the engine gives no id.
std::string device_key(const sonarix::EngineDevice& device);
std::vector<ComputeDevice> compute_devices_from_engine(std::span<const sonarix::EngineDevice> devices);
std::optional<sonarix::EngineDevice> find_device_by_key(std::span<const sonarix::EngineDevice> devices,
                                                        std::string_view key);
std::string_view empty_json_list();

// The backend a device key loads with: its kind decides, not the request.
protocol::Backend backend_for_kind(std::string_view kind);

// Reads frames from standard input into the queue; ends the process.
[[noreturn]] void worker_stdin_reader(RequestSender sender);

// The state the request loop serves from.
struct WorkerState {
  std::optional<std::string> backend_error;
  std::optional<sonarix::AsrSession> session;
  // The open stream on `session` (declared after it: it goes first).
  std::optional<sonarix::AsrStream> stream;
  // The last answer ended the stream; it is reset once that answer is out.
  bool stream_ended = false;
};

// The one answer to a request; inside a stream the stream's table applies.
protocol::Response serve_request(WorkerState& state, const protocol::RequestFrame& frame);

// Resets and drops the open stream, if any; the session stays loaded.
void end_stream(WorkerState& state);

// Serves requests until the queue closes (0, or 1 while a stream is open)
// or a response cannot be written (1).
int request_loop(RequestReceiver& requests, int out_fd, WorkerState& state);

}  // namespace vocarin::worker
