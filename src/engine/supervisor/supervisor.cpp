/*
 * Starts a worker process and exchanges requests and answers with it through two detached threads,
 * so that the caller waits on channels, which can time out, and not on the pipes. worker_call
 * queues a job for the writer thread, waits for its one-shot reply and then takes the next event
 * the reader thread put on `responses`. The typed calls wrap worker_call and narrow its answer
 * with expect. Each thread owns its pipe end and shares only channels with the EngineWorker. A
 * worker comes from spawn_worker, which has already done the greeting; shutdown_worker or the
 * destructor ends it.
 */
#include "engine/supervisor/supervisor.hpp"

#include "engine/protocol/frame.hpp"
#include "engine/protocol/json.hpp"
#include "engine/worker_environment.hpp"

#include <algorithm>
#include <format>
#include <system_error>
#include <thread>

namespace vocarin::supervisor {

namespace vp = vocarin::protocol;
namespace pp = platform::process;
namespace ch = platform::channel;

namespace {

using Clock = std::chrono::steady_clock;

// The variables that keep the Vulkan loader's implicit layers and two
// overlay layers out of a worker that may use the GPU.
const std::vector<std::pair<std::string, std::string>>& gpu_environment() {
  // Built once, on the first call; the returned reference stays valid for the rest of the run.
  static const std::vector<std::pair<std::string, std::string>> env = {
      {"VK_LOADER_LAYERS_DISABLE", "~implicit~"},
      {"DISABLE_VULKAN_OBS_CAPTURE", "1"},
      {"DISABLE_RTSS_LAYER", "1"},
  };
  return env;
}

// Seconds with one decimal: 5000 ms gives "5.0", 100 ms gives "0.1".
std::string seconds_text(std::chrono::milliseconds d) {
  return std::format("{:.1f}", std::chrono::duration<double>(d).count());
}

// Kills the child and waits for it within the bound; a child not reaped by
// then goes to the background reaper. The exit status text, or why there
// is none.
std::string kill_and_reap(pp::Child& child, std::chrono::milliseconds wait) {
  (void)child.kill();
  // Three outcomes: an error when the wait itself failed, an empty optional when the time ran out
  // with the child still running, or the exit status. Hence the double dereference below.
  auto status = child.wait_for(wait);
  if (!status) return status.error();
  if (!*status) {
    child.reap_in_background();
    return std::format("still running {} s after it was killed", seconds_text(wait));
  }
  return pp::exit_status_text(**status);
}

// Shared by the destructor and move assignment. It can block for up to `post_kill_wait`, and has
// nothing to do for a worker that holds no child.
void drop_process(EngineWorker& worker) {
  if (!worker.child) return;
  (void)worker.child.kill();
  (void)worker.child.wait_for(worker.limits.post_kill_wait);
  // A child still not reaped is handed to the background reaper when
  // `child` goes.
}

WorkerError died(std::string reason) { return WorkerError{WorkerError::Died{std::move(reason)}}; }

// Ends a worker that missed its limit. With the receiver reset, the reader's next send fails and
// its thread stops. `requests` stays set, so a later call gets past the unloaded check and fails
// further on.
WorkerError timed_out(EngineWorker& worker, std::string_view operation) {
  (void)kill_and_reap(worker.child, worker.limits.post_kill_wait);
  // Whatever the reader still forwards belongs to the request that timed
  // out; no later call may take it for its own answer.
  worker.responses.reset();
  return WorkerError{WorkerError::TimedOut{operation}};
}

// Narrows an answer to the one type the request calls for. Errors pass through unchanged. Another
// type, say Loaded where StreamOk is due, becomes an Engine error, and the worker is not killed
// for it.
template <class Expected>
std::expected<Expected, WorkerError> expect(std::expected<vp::Response, WorkerError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* r = std::get_if<Expected>(&*answer)) return std::move(*r);
  return std::unexpected(
      WorkerError{WorkerError::Engine{std::format("unexpected worker response: {}", vp::fmt_response_debug(*answer))}});
}

// Uses only the number of the error code, so a failed thread start reads like the other operating
// system errors.
std::string thread_error_text(const std::system_error& e) { return pp::os_error_text(e.code().value()); }

}  // namespace

std::string fmt_worker_error(const WorkerError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The last branch takes whatever is neither Died nor TimedOut, so a new alternative
        // without a `message` fails to compile here.
        if constexpr (std::is_same_v<E, WorkerError::Died>)
          return std::format("transcription worker died: {}", e.reason);
        else if constexpr (std::is_same_v<E, WorkerError::TimedOut>)
          return std::format("transcription worker timed out during {}", e.operation);
        else
          return e.message;
      },
      error.value);
}

EngineWorker& EngineWorker::operator=(EngineWorker&& other) noexcept {
  if (this != &other) {
    // The process held so far must end before `child` is overwritten, and under its own limits,
    // which are replaced last.
    drop_process(*this);
    child = std::move(other.child);
    requests = std::move(other.requests);
    // A moved-from optional still holds a value. Without the reset, worker_call on `other` would
    // not report it as unloaded.
    other.requests.reset();
    responses = std::move(other.responses);
    limits = other.limits;
  }
  return *this;
}

EngineWorker::~EngineWorker() { drop_process(*this); }

// Gets the status in up to three steps: ask at once, wait `exit_grace` if the worker still runs,
// then kill it. A failed query also leads to the kill. The text reads like "worker closed the pipe
// (...)", with the exit status or the reason for its absence in the parentheses.
WorkerError worker_died_error(EngineWorker& worker, std::string reason) {
  std::string status;
  auto state = worker.child.try_wait();
  if (state && !*state) state = worker.child.wait_for(worker.limits.exit_grace);
  if (state && *state)
    status = pp::exit_status_text(**state);
  else
    status = kill_and_reap(worker.child, worker.limits.post_kill_wait);
  return died(std::format("{} ({})", reason, status));
}

void request_writer_thread(pp::UniqueFd stdin_pipe, ch::Receiver<WriteJob> jobs) {
  // An exception that left the thread function would end the whole program through std::terminate.
  try {
    vp::FdWriter writer(stdin_pipe.get(), vp::kIoBufferSize);
    while (true) {
      auto job = jobs.recv();
      if (!job) break;  // `requests` dropped: the worker sees the end of its input
      // Borrows from the job, which lives until the end of this round. A job without samples and
      // one with an empty list both give an empty span.
      const std::span<const float> samples = job->samples ? std::span<const float>(*job->samples)
                                                          : std::span<const float>();
      WriteOutcome outcome = vp::write_request_frame(writer, job->request, samples);
      const bool failed = !outcome;
      // Nobody waits any more when the call has timed out.
      (void)job->reply.send(std::move(outcome));
      // A failed write may have left part of a frame in the pipe, so no other frame may follow it.
      // Leaving drops the job receiver, and later calls find the writer gone.
      if (failed) break;
    }
    (void)writer.flush();
  } catch (...) {
    // The pipe closes below; the caller sees the writer gone.
  }
}

// Turns the worker's output into events in the order read, so an answer sent just before the
// worker ended is still delivered ahead of the end of input. The end, a read error or an exception
// is the last event.
void response_reader_thread(pp::UniqueFd stdout_pipe, ch::Sender<ReaderEvent> events) {
  try {
    vp::FdReader reader(stdout_pipe.get(), vp::kIoBufferSize);
    while (true) {
      auto frame = vp::read_response_frame(reader);
      ReaderEvent event;
      bool last = true;
      // The outer result tells a failed read from a good one; the inner optional is empty at the
      // end of the output.
      if (!frame) {
        event = reader_event::ReadError{std::move(frame.error())};
      } else if (!frame->has_value()) {
        event = reader_event::EndOfInput{};
      } else {
        event = reader_event::Response{std::move((*frame)->message)};
        last = false;
      }
      if (!events.send(std::move(event))) break;  // the EngineWorker is gone
      if (last) break;
    }
  } catch (const std::exception& e) {
    (void)events.send(reader_event::ReadError{e.what()});
  } catch (...) {
    (void)events.send(reader_event::ReadError{"response reader failed"});
  }
}

std::expected<EngineWorker, WorkerError> spawn_worker(const std::filesystem::path& program_path, bool allow_gpu,
                                                      WorkerLimits limits) {
  pp::SpawnOptions options;
  options.program = program_path;
  options.args = {"--transcribe-worker"};
  options.env = worker::openmp_environment();
  if (allow_gpu) {
    options.args.push_back("--gpu");
    options.env.insert(options.env.end(), gpu_environment().begin(), gpu_environment().end());
  }
  options.stdin_mode = pp::StdinMode::Pipe;
  options.lower_priority = true;
  auto child = pp::spawn(options);
  if (!child) return std::unexpected(died(std::move(child.error())));

  // The pipe ends are taken out before the child moves into `worker`, because each goes to its own
  // thread.
  pp::UniqueFd stdin_pipe = child->take_stdin();
  pp::UniqueFd stdout_pipe = child->take_stdout();
  EngineWorker worker;
  // From here on `worker` owns the process, so each early return below kills it through the
  // destructor.
  worker.child = std::move(*child);
  worker.limits = limits;

  auto [events_tx, events_rx] = ch::unbounded<ReaderEvent>();
  worker.responses = std::move(events_rx);
  try {
    std::thread(response_reader_thread, std::move(stdout_pipe), std::move(events_tx)).detach();
  } catch (const std::system_error& e) {
    // `worker` goes here: killed and reaped.
    return std::unexpected(died(std::format("cannot start a worker pipe thread: {}", thread_error_text(e))));
  }
  auto [jobs_tx, jobs_rx] = ch::unbounded<WriteJob>();
  try {
    std::thread(request_writer_thread, std::move(stdin_pipe), std::move(jobs_rx)).detach();
  } catch (const std::system_error& e) {
    // The reader already runs at this point. Killing the child closes the output it reads, and
    // that ends it.
    return std::unexpected(died(std::format("cannot start a worker pipe thread: {}", thread_error_text(e))));
  }
  // Set before the greeting, since worker_call refuses a worker without `requests`.
  worker.requests = std::move(jobs_tx);

  // The worker is handed out only after it has answered Hello. A wrong answer or an engine error
  // here also ends the process, as `worker` is destroyed on return.
  auto hello = expect<vp::response::Hello>(worker_call(worker, vp::request::Hello{}, std::nullopt, limits.startup,
                                                       "startup"));
  if (!hello) return std::unexpected(std::move(hello.error()));
  return worker;
}

// One call at a time for each worker: an answer is matched to its request only by being the next
// event. `operation` must outlive the returned error, which keeps a view of it; the callers here
// pass literals.
std::expected<vp::Response, WorkerError> worker_call(EngineWorker& worker, const vp::Request& request,
                                                     std::optional<std::span<const float>> samples,
                                                     std::chrono::milliseconds limit, std::string_view operation) {
  if (!worker.requests) return std::unexpected(died("worker already unloaded"));
  // Taken before the samples are copied, so copying, writing and answering share one limit. With
  // 300 s and a write that took 2 s, about 298 s remain for the answer.
  const auto deadline = Clock::now() + limit;

  auto [reply_tx, reply_rx] = ch::oneshot<WriteOutcome>();
  WriteJob job{request, std::nullopt, std::move(reply_tx)};
  // The job needs its own copy: after a timeout the caller may free its buffer while the writer
  // thread still holds the job.
  if (samples) job.samples.emplace(samples->begin(), samples->end());
  // Sending fails once the writer thread has ended and its receiver is gone.
  if (!worker.requests->send(std::move(job))) return std::unexpected(worker_died_error(worker, "request pipe closed"));

  // The write needs a limit too: a worker that stops reading lets the pipe fill up and blocks the
  // writer.
  auto written = reply_rx.recv_for(limit);
  if (!written) {
    if (written.error() == ch::RecvError::Timeout) return std::unexpected(timed_out(worker, operation));
    return std::unexpected(worker_died_error(worker, "request writer stopped"));
  }
  if (!*written) return std::unexpected(worker_died_error(worker, std::move(written->error())));

  // Waits until the deadline, not for a fresh `limit`.
  auto event = worker.responses.recv_until(deadline);
  if (!event) {
    if (event.error() == ch::RecvError::Timeout) return std::unexpected(timed_out(worker, operation));
    return std::unexpected(worker_died_error(worker, "response channel closed"));
  }
  if (std::holds_alternative<reader_event::EndOfInput>(*event))
    return std::unexpected(worker_died_error(worker, "worker closed the pipe"));
  if (auto* e = std::get_if<reader_event::ReadError>(&*event))
    return std::unexpected(worker_died_error(worker, std::move(e->error)));
  // The other two alternatives have returned above. A fourth kind of event would need its own
  // check, or std::get would throw here.
  auto& response = std::get<reader_event::Response>(*event).response;
  // The exchange is complete even though the engine refused, so the worker keeps running and can
  // take the next request.
  if (auto* e = std::get_if<vp::response::Error>(&response))
    return std::unexpected(WorkerError{WorkerError::Engine{std::move(e->message)}});
  return std::move(response);
}

std::expected<vp::LoadedInfo, WorkerError> worker_load_model(EngineWorker& worker,
                                                             const std::filesystem::path& model_path,
                                                             std::string_view device_setting) {
  // Starts as the "auto" case: backend Auto, no device. "cpu" changes only the backend, and any
  // other text sets only the device, so an empty setting sends an empty key and not an absent one.
  vp::request::Load load{model_path, vp::Backend::Auto, std::nullopt};
  if (device_setting == "cpu")
    load.backend = vp::Backend::Cpu;
  else if (device_setting != "auto")
    load.device = std::string(device_setting);
  auto loaded =
      expect<vp::response::Loaded>(worker_call(worker, load, std::nullopt, worker.limits.model_load, "model load"));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->info);
}

// The options travel in the request and the samples beside it; worker_call copies them, so the
// span need only last for this call.
std::expected<vp::Transcript, WorkerError> worker_transcribe(EngineWorker& worker, std::span<const float> samples,
                                                             const vp::RunOptions& options) {
  auto r = expect<vp::response::Transcript>(
      worker_call(worker, vp::request::Run{options}, samples, worker.limits.call, "transcription"));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->transcript);
}

// Nothing on this side records that a stream is open. The order begin, feed, finish or abort is up
// to the caller, and a refusal has to come from the worker as an Error answer.
std::expected<void, WorkerError> worker_stream_begin(EngineWorker& worker, const vp::RunOptions& options) {
  auto r = expect<vp::response::StreamOk>(
      worker_call(worker, vp::request::StreamBegin{options}, std::nullopt, worker.limits.call, "stream start"));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<vp::response::StreamText, WorkerError> worker_stream_feed(EngineWorker& worker,
                                                                        std::span<const float> samples) {
  return expect<vp::response::StreamText>(
      worker_call(worker, vp::request::StreamFeed{}, samples, worker.limits.call, "stream feed"));
}

std::expected<vp::Transcript, WorkerError> worker_stream_finish(EngineWorker& worker) {
  auto r = expect<vp::response::StreamFinal>(
      worker_call(worker, vp::request::StreamFinish{}, std::nullopt, worker.limits.call, "stream finish"));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->transcript);
}

// Expects the same StreamOk as the start does; only the strict turn of request and answer tells
// the two apart.
std::expected<void, WorkerError> worker_stream_abort(EngineWorker& worker) {
  auto r = expect<vp::response::StreamOk>(
      worker_call(worker, vp::request::StreamAbort{}, std::nullopt, worker.limits.call, "stream abort"));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Takes the worker by value, so the caller gives it up and the destructor runs on each return,
// including the error ones.
std::expected<pp::ExitStatus, std::string> shutdown_worker(EngineWorker worker) {
  // The writer closes the worker's input; the worker then exits by itself.
  worker.requests.reset();
  const auto deadline = Clock::now() + worker.limits.shutdown;
  while (true) {
    const auto now = Clock::now();
    // Checked before each wait, so `deadline - now` below is positive. A `shutdown` limit of zero
    // kills at once.
    if (now >= deadline) {
      if (auto killed = worker.child.kill(); !killed) return std::unexpected(killed.error());
      auto status = worker.child.wait_for(worker.limits.post_kill_wait);
      if (!status) return std::unexpected(status.error());
      if (!*status)
        return std::unexpected(std::format("still running {} s after it was killed",
                                           seconds_text(worker.limits.post_kill_wait)));
      return **status;
    }
    // A bounded wait that returns as soon as the worker has exited.
    auto status = worker.child.wait_for(std::min<Clock::duration>(worker.limits.shutdown_poll, deadline - now));
    // An error ends the polling; an empty status means still running, and the loop goes round
    // again. The last wait is cut to what is left: with 7 ms to go it lasts 7 ms, not 20.
    if (!status) return std::unexpected(status.error());
    if (*status) return **status;
  }
}

// Needs only the pid, so another thread can stop a worker while a worker_call waits on it; that
// call then sees the pipe close and returns Died.
void terminate_worker_process(pid_t pid) { pp::terminate_registered_child(pid); }

}  // namespace vocarin::supervisor
