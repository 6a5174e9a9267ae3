#include "engine/worker.hpp"
#include "engine/worker_main.hpp"

#include "engine/protocol/json.hpp"

#include "platform/thread/thread.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace vocarin::worker {

namespace vp = vocarin::protocol;

namespace {

constexpr std::uint32_t kCpuOnlyMask = TRANSCRIBE_BACKEND_MASK_CPU;
constexpr std::uint32_t kAllBackendsMask = TRANSCRIBE_BACKEND_MASK_ALL;

// The process's arguments, as the kernel keeps them.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Each request builds its graphs' compute buffers anew and frees them when
// it ends. With the allocator's sliding thresholds that memory went back to
// the system after every request and the next one faulted all of it in
// again: for a tiny Whisper model about 11 000 page faults and up to 0.1 s
// of kernel time on the compute threads per dictation. Fixed thresholds keep
// the freed buffers in the heap for the next request: blocks below
// `kLargestHeapBlock` come from the heap, larger ones (a large model's
// buffers, weights read into memory) are still mapped on their own and
// return to the system when freed, and at most `kKeptHeap` of free heap
// stays with the worker while it waits. Thresholds the user has set are
// kept.
void keep_compute_memory() {
#if defined(__GLIBC__)
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && (std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr ||
                              std::strstr(tunables, "glibc.malloc.trim_threshold") != nullptr))
    return;
  constexpr int kLargestHeapBlock = 32 << 20;  // the most M_MMAP_THRESHOLD takes on 64-bit
  constexpr int kKeptHeap = 128 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  ::mallopt(M_TRIM_THRESHOLD, kKeptHeap);
#endif
}

bool has_option(const std::vector<std::string>& args, std::string_view option) {
  return std::ranges::find(args, option) != args.end();
}

vp::Response error(std::string text) { return vp::response::Error{std::move(text)}; }

vp::Response load(WorkerState& state, const vp::request::Load& request) {
  // The old model goes first: from here on no model is loaded until the
  // new one is.
  state.session.reset();
  sonarix::LoadOptions options;
  options.extra_flag = false;
  if (request.device) {
    const auto devices = sonarix::list_devices();
    auto device = find_device_by_key(devices, *request.device);
    if (!device) return error(std::format("Compute device not found: {}", *request.device));
    options.backend = backend_for_kind(device->kind);
    options.device = std::move(*device);
  } else {
    options.backend = request.backend;
  }
  auto model = sonarix::model_load_file(request.path, options);
  if (!model) return error(std::format("Failed to load model: {}", model.error().text()));
  auto session = sonarix::session_init(*model);
  if (!session) return error(std::format("Failed to create session: {}", session.error().text()));
  // Only the session keeps the model from here on.
  *model = sonarix::AsrModel();

  vp::LoadedInfo info;
  if (auto device = sonarix::model_device_info(session->model())) {
    info.device = device->description;
    info.device_memory_mb = device->memory_total >> 20;
  }
  info.arch = sonarix::model_arch(session->model());
  info.variant = sonarix::model_variant(session->model());
  info.backend = sonarix::model_backend_name(session->model());
  auto caps = sonarix::model_capabilities(session->model());
  if (!caps) return error(std::format("Failed to read model capabilities: {}", caps.error().text()));
  info.capabilities = std::move(*caps);
  info.supports_vocabulary = sonarix::model_supports(session->model(), TRANSCRIBE_FEATURE_VOCABULARY);
  info.supports_long_form = sonarix::model_supports(session->model(), TRANSCRIBE_FEATURE_LONG_FORM);
  info.supports_context_prompt = sonarix::model_supports(session->model(), TRANSCRIBE_FEATURE_CONTEXT_PROMPT);
  info.supports_initial_prompt = sonarix::model_supports(session->model(), TRANSCRIBE_FEATURE_INITIAL_PROMPT);
  state.session = std::move(*session);
  return vp::response::Loaded{std::move(info)};
}

// A request while a stream is open.
vp::Response serve_in_stream(WorkerState& state, const vp::RequestFrame& frame) {
  return std::visit(
      [&](const auto& r) -> vp::Response {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, vp::request::StreamFeed>) {
          auto update = sonarix::stream_feed(*state.stream, frame.samples);
          if (!update) {
            state.stream_ended = true;
            return error(update.error().text());
          }
          auto texts = sonarix::stream_text_from_engine(*state.session);
          return vp::response::StreamText{std::move(texts.committed), std::move(texts.tentative)};
        } else if constexpr (std::is_same_v<R, vp::request::StreamFinish>) {
          state.stream_ended = true;
          const transcribe_status st = sonarix::stream_finalize(*state.stream);
          if (st != TRANSCRIBE_OK) return error(sonarix::status_to_error(st, "stream finalize").text());
          return vp::response::StreamFinal{sonarix::transcript_from_session(*state.session)};
        } else if constexpr (std::is_same_v<R, vp::request::StreamAbort>) {
          state.stream_ended = true;
          return vp::response::StreamOk{};
        } else {
          return error("a stream is active");
        }
      },
      frame.message);
}

int list_devices_and_end(int out_fd, const std::optional<std::string>& backend_error) {
  if (backend_error) {
    std::fprintf(stderr, "%s\n", backend_error->c_str());
    return kExitFailure;
  }
  const auto devices = compute_devices_from_engine(sonarix::list_devices());
  std::string text;
  try {
    text = vp::write_device_list(devices);
  } catch (...) {
    text = std::string(empty_json_list());
  }
  text += '\n';
  auto written = vp::write_all_fd(out_fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return written ? kExitOk : kExitFailure;
}

}  // namespace

std::string device_key(const sonarix::EngineDevice& device) {
  return std::format("{}:{}", device.kind, device.id ? *device.id : device.description);
}

std::vector<ComputeDevice> compute_devices_from_engine(std::span<const sonarix::EngineDevice> devices) {
  std::vector<ComputeDevice> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    out.push_back(ComputeDevice{device_key(d), d.description, d.kind, d.device_type == 1 || d.device_type == 2,
                                static_cast<double>(d.memory_total >> 20)});
  }
  return out;
}

std::optional<sonarix::EngineDevice> find_device_by_key(std::span<const sonarix::EngineDevice> devices,
                                                        std::string_view key) {
  for (const auto& d : devices)
    if (device_key(d) == key) return d;
  return std::nullopt;
}

std::string_view empty_json_list() { return "[]"; }

vp::Backend backend_for_kind(std::string_view kind) {
  if (kind == "cuda") return vp::Backend::Cuda;
  if (kind == "rocm") return vp::Backend::Rocm;
  if (kind == "metal") return vp::Backend::Metal;
  if (kind == "vulkan") return vp::Backend::Vulkan;
  return vp::Backend::Cpu;
}

void worker_stdin_reader(RequestSender sender) {
  vp::FdReader reader(STDIN_FILENO, vp::kIoBufferSize);
  while (true) {
    auto frame = vp::read_request_frame(reader);
    // The process ends here without waiting for the main thread: a request
    // being served gets no answer. Static destructors must not run while
    // the main thread is inside the engine.
    if (!frame) std::_Exit(kExitFailure);
    if (!frame->has_value()) std::_Exit(kExitOk);
    if (!sender.send(std::move(**frame))) std::_Exit(kExitFailure);
  }
}

vp::Response serve_request(WorkerState& state, const vp::RequestFrame& frame) {
  if (state.stream) return serve_in_stream(state, frame);
  return std::visit(
      [&](const auto& r) -> vp::Response {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, vp::request::Hello>) {
          if (state.backend_error) return error(*state.backend_error);
          return vp::response::Hello{};
        } else if constexpr (std::is_same_v<R, vp::request::Load>) {
          return load(state, r);
        } else if constexpr (std::is_same_v<R, vp::request::Run>) {
          if (!state.session) return error("no model loaded");
          auto t = sonarix::session_run(*state.session, frame.samples, r.options);
          if (!t) return error(t.error().text());
          return vp::response::Transcript{std::move(*t)};
        } else if constexpr (std::is_same_v<R, vp::request::StreamBegin>) {
          if (!state.session) return error("no model loaded");
          // The worker asks for the engine's defaults: no family options,
          // mode 0, agreement 0.
          auto stream = sonarix::session_stream_begin(*state.session, r.options, sonarix::StreamOptions{});
          if (!stream) return error(stream.error().text());
          state.stream.emplace(std::move(*stream));
          state.stream_ended = false;
          return vp::response::StreamOk{};
        } else {
          return error("no active stream");
        }
      },
      frame.message);
}

void end_stream(WorkerState& state) {
  if (state.stream) {
    sonarix::stream_reset(*state.stream);
    state.stream.reset();
  }
  state.stream_ended = false;
}

int request_loop(RequestReceiver& requests, int out_fd, WorkerState& state) {
  while (true) {
    auto frame = requests.recv();
    if (!frame) {
      const bool stream_open = state.stream.has_value();
      end_stream(state);
      return stream_open ? kExitFailure : kExitOk;
    }
    const vp::Response response = serve_request(state, *frame);
    if (!vp::write_response_frame(out_fd, response)) {
      end_stream(state);
      state.session.reset();
      return kExitFailure;
    }
    if (state.stream_ended) end_stream(state);
  }
}

}  // namespace vocarin::worker

namespace vocarin {

int worker_main() {
  using namespace worker;
  // A vanished application then shows as EPIPE on a write, not as a death
  // by signal.
  std::signal(SIGPIPE, SIG_IGN);
  keep_compute_memory();

  // Keep the real standard output for the frames; whatever else writes to
  // descriptor 1 (the engine, a library) lands on standard error.
  const int out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int err = errno;
    std::fprintf(stderr, "transcribe worker: failed to claim stdout: %s\n", vp::os_error_text(err).c_str());
    return kExitSetup;
  }

  const auto args = process_arguments();
  const bool gpu = has_option(args, "--gpu");
  const bool list = has_option(args, "--list-devices");

  auto [sender, receiver] = platform::channel::unbounded<vp::RequestFrame>();
  if (!list) {
    auto reader = platform::thread::spawn(std::string(kReaderThreadName),
                                          [tx = std::move(sender)]() mutable { worker_stdin_reader(std::move(tx)); });
    if (!reader) return kExitSetup;
    reader->detach();
  } else {
    sender.reset();
  }

  transcribe_log_set(sonarix::native_log_callback, nullptr);

  WorkerState state;
  // No backend folder: the engine's own module search applies.
  if (auto r = sonarix::init_backends_with(std::nullopt, gpu ? kAllBackendsMask : kCpuOnlyMask); !r)
    state.backend_error = std::format("Failed to initialize Sonarix backends: {}", r.error().text());

  if (list) return list_devices_and_end(out_fd, state.backend_error);
  return request_loop(receiver, out_fd, state);
}

}  // namespace vocarin
