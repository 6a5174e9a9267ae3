/*
 * Builds and runs shared-mode WASAPI capture streams, each served by a thread of its own. Building
 * checks the configuration, initialises an audio client and moves a capture context into the new
 * thread, which holds back until the stream object is complete. From then on the caller reaches
 * the thread through a command channel paired with an event, and the thread hands packets and
 * errors to the caller's callbacks. Streams on the default input also get a watch, whose
 * notification client wakes the same thread when the default endpoint changes. Dropping a stream
 * sends Close, joins the thread and then unregisters the watch.
 */
#include <cstring>
#include <format>
#include <vector>

#include "platform/thread/thread.hpp"
#include "tolvo_audio/stream.hpp"

namespace tolvo_audio {
namespace {

using pa::HRESULT;

// The notification client of a watch: signals when the default endpoint
// of the watched flow moved or is gone.
class WatchClient final : public pa::NotificationClient {
 public:
  explicit WatchClient(std::shared_ptr<WatchSignal> signal) : signal_(std::move(signal)) {}

  HRESULT on_default_device_changed(pa::DataFlow flow, pa::Role role, std::u16string_view) override {
    // Windows announces a default change once per role, so filtering on eConsole gives one signal
    // per change. Changes of the other flow are ignored.
    if (role == pa::Role::eConsole && flow == signal_->flow) signal();
    return pa::S_OK;
  }
  HRESULT on_device_removed(std::u16string_view) override {
    // The removed device's id is not compared. What counts is whether a default remains: losing a
    // spare microphone leaves one, so nothing is signalled.
    if (!has_default()) signal();
    return pa::S_OK;
  }
  HRESULT on_device_state_changed(std::u16string_view, std::uint32_t state) override {
    if ((state == pa::DEVICE_STATE_DISABLED || state == pa::DEVICE_STATE_NOTPRESENT ||
         state == pa::DEVICE_STATE_UNPLUGGED) &&
        !has_default())
      signal();
    return pa::S_OK;
  }
  HRESULT on_device_added(std::u16string_view) override { return pa::S_OK; }
  HRESULT on_property_value_changed(std::u16string_view, const pa::PropertyKey&) override {
    return pa::S_OK;
  }

 private:
  // Notifications arrive on threads this class does not start, so COM is initialised here before
  // the enumerator is used. A missing enumerator counts as no default, which makes the callers
  // signal; the capture thread then looks again before it reports.
  bool has_default() {
    com_thread_init();
    auto enumerator = audio_enumerator();
    if (!enumerator) return false;
    std::shared_ptr<pa::Device> device;
    return pa::succeeded(enumerator->get_default_audio_endpoint(signal_->flow, pa::Role::eConsole,
                                                                &device)) &&
           device != nullptr;
  }
  // The flag is the fallback for an event that cannot be set. It does not wake the capture thread
  // by itself; the run loop reads it on its next pass, before waiting.
  void signal() {
    if (!signal_->event->set()) signal_->changed.store(true);
  }

  std::shared_ptr<WatchSignal> signal_;
};

// The mutex stays held while the callback runs, so errors are delivered one at a time. With no
// callback set, the error is dropped.
void report(const std::shared_ptr<SharedErrorCallback>& error, const AudioError& e) {
  std::lock_guard lock(error->mutex);
  if (error->callback) error->callback(e);
}

// The watch's check on the capture thread: a default endpoint means the
// stream's route moved; none means the device is gone.
void check_default_and_report(const WatchSignal& watch,
                              const std::shared_ptr<SharedErrorCallback>& error) {
  com_thread_init();
  auto enumerator = audio_enumerator();
  std::shared_ptr<pa::Device> device;
  const bool present =
      enumerator &&
      pa::succeeded(enumerator->get_default_audio_endpoint(watch.flow, pa::Role::eConsole, &device)) &&
      device;
  // The endpoint is let go before the callback runs, since how long that takes is up to the
  // caller.
  device.reset();
  report(error, AudioError{present ? AudioErrorKind::StreamInvalidated
                                   : AudioErrorKind::DeviceNotAvailable,
                           std::nullopt});
}

struct ThreadArgs {
  CaptureContext ctx;
  RawDataCallback data;
  std::shared_ptr<SharedErrorCallback> error;
  // Held weakly, so a failed lock() tells the thread that the builder and the stream have both let
  // the flag go.
  std::weak_ptr<ReadyFlag> ready;
};

void capture_thread_main(ThreadArgs& args) {
  // Wait until the stream object is complete, or gone.
  while (auto ready = args.ready.lock()) {
    // The flag is tested under its mutex before each wait, so a notify that came earlier is not
    // missed. A spurious wakeup finds it still false and goes round again.
    std::unique_lock lock(ready->mutex);
    if (ready->ready) break;
    ready->cv.wait(lock);
    if (ready->ready) break;
  }
  std::vector<std::int32_t> scratch;
  // Sized for a full device buffer and allocated once, so converting a packet needs no allocation.
  // Stereo with 960 buffer frames gives 960 x 8 / 4 = 1920 samples. Other formats are handed over
  // in place.
  if (args.ctx.sample_format == SampleFormat::I24)
    scratch.assign(std::size_t(args.ctx.buffer_frames) * args.ctx.bytes_per_frame / 4, 0);
  capture_run_loop(args.ctx, args.data, args.error, scratch);
}

}  // namespace

// Runs before any device is touched. The non-zero sample rate it ensures is also the divisor in
// buffer_duration_100ns. A buffer without fixed_frames passes.
std::expected<void, AudioError> audio_check_stream_config(const CaptureConfig& config) {
  if (config.channels == 0)
    return std::unexpected(AudioError{AudioErrorKind::InvalidInput, "channel count must be at least 1"});
  if (config.sample_rate == 0)
    return std::unexpected(AudioError{AudioErrorKind::InvalidInput, "sample rate must be at least 1 Hz"});
  if (config.buffer.fixed_frames && *config.buffer.fixed_frames == 0)
    return std::unexpected(AudioError{AudioErrorKind::InvalidInput, "buffer size must be greater than 0"});
  return {};
}

// Rounds to the nearest 100 ns unit by adding half the divisor first: 256 frames at 44100 Hz are
// 58049.89 units and give 58050, where plain division would give 58049. Without a fixed size the
// result is 0, which leaves the buffer size to the audio engine.
std::int64_t buffer_duration_100ns(const CaptureConfig& config) {
  if (!config.buffer.fixed_frames) return 0;
  const std::uint64_t n = *config.buffer.fixed_frames;
  return static_cast<std::int64_t>((n * 10'000'000 + config.sample_rate / 2) / config.sample_rate);
}

std::expected<DefaultDeviceWatch, AudioError> default_device_watch_new(pa::DataFlow flow) {
  // Starts as a failure code, so the error is still a failure if create_event returns nothing and
  // leaves the code untouched.
  HRESULT event_error = pa::E_FAIL;
  auto event = pa::audio_system().create_event(&event_error);
  if (!event) return std::unexpected(audio_hresult_error(event_error));
  auto signal = std::make_shared<WatchSignal>();
  signal->event = std::move(event);
  signal->flow = flow;
  auto client = std::make_shared<WatchClient>(signal);
  auto enumerator = audio_enumerator();
  if (!enumerator) return std::unexpected(audio_hresult_error(pa::E_FAIL));
  // The signal's event and flow are filled in before this call, because notifications can arrive
  // as soon as the client is registered.
  if (HRESULT code = enumerator->register_endpoint_notification_callback(client); pa::failed(code))
    return std::unexpected(audio_hresult_error(code));
  return DefaultDeviceWatch{std::move(enumerator), std::move(client), std::move(signal), true};
}

// The pointers are null after the first call, so a second one unregisters nothing.
void default_device_watch_release(DefaultDeviceWatch& watch) {
  com_thread_init();
  if (watch.enumerator && watch.client) {
    // When unregistering fails the client may still signal, so its event
    // stays open with it.
    watch.event_open =
        pa::failed(watch.enumerator->unregister_endpoint_notification_callback(watch.client));
  }
  watch.client.reset();
  watch.enumerator.reset();
  watch.signal.reset();
}

// Each failed step returns an error and no stream. The thread is spawned last, when only the
// stream's own members remain to be filled in. The new stream is silent: the client starts only
// when a Play command reaches the run loop.
std::expected<CaptureStream, AudioError> build_capture_stream_raw(
    const AudioDevice& device, const CaptureConfig& config, SampleFormat format,
    RawDataCallback data, ErrorCallback error, Timeout timeout) {
  if (auto ok = audio_check_stream_config(config); !ok) return std::unexpected(ok.error());
  com_thread_init();

  auto locked = audio_build_client(device, timeout);
  if (!locked)
    return std::unexpected(audio_error_with_context("Failed to build audio client", locked.error()));
  CaptureContext ctx;
  // An audio client can be initialised only once, so the stream takes it out of the device's slot;
  // a later user of the device has to activate another.
  ctx.client = locked->take();

  const std::int64_t duration = buffer_duration_100ns(config);

  // container is a sample's width in memory, valid the number of bits that carry signal. I24
  // travels as the top 24 bits of a 32-bit container, which is why the run loop shifts it down.
  // I16 and U8 fit the plain PCM tag; the other accepted formats need the extensible form.
  std::uint16_t container = 0, valid = 0;
  bool extensible = true, is_float = false;
  switch (format) {
    case SampleFormat::I16: container = 16; valid = 16; extensible = false; break;
    case SampleFormat::U8: container = 8; valid = 8; extensible = false; break;
    case SampleFormat::I24: container = 32; valid = 24; break;
    case SampleFormat::I32: container = 32; valid = 32; break;
    case SampleFormat::I64: container = 64; valid = 64; break;
    case SampleFormat::F32: container = 32; valid = 32; is_float = true; break;
    case SampleFormat::F64: container = 64; valid = 64; is_float = true; break;
    default:
      return std::unexpected(AudioError{AudioErrorKind::UnsupportedConfig,
                                        "Stream configuration could not be converted to a compatible format"});
  }
  pa::WaveFormat wf;
  wf.format_tag = extensible ? pa::WAVE_FORMAT_EXTENSIBLE : pa::WAVE_FORMAT_PCM;
  wf.cb_size = extensible ? 22 : 0;
  wf.channels = config.channels;
  wf.samples_per_sec = config.sample_rate;
  wf.bits_per_sample = container;
  // Bytes per frame over all channels. Stereo F32 gives 2 x 4 = 8, and at 48000 Hz 384000 bytes
  // per second.
  wf.block_align = static_cast<std::uint16_t>(config.channels * (container / 8));
  wf.avg_bytes_per_sec = config.sample_rate * wf.block_align;
  wf.valid_bits_per_sample = valid;
  wf.channel_mask = 0;
  wf.sub_format = is_float ? pa::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : pa::KSDATAFORMAT_SUBTYPE_PCM;
  if (!extensible) {
    wf.valid_bits_per_sample = 0;
    wf.sub_format = {};
  }

  // From here on, returning drops everything acquired (ctx goes with it).
  if (HRESULT code = ctx.client->initialize(pa::ShareMode::Shared,
                                            pa::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, duration, 0, wf);
      pa::failed(code))
    return std::unexpected(audio_error_with_context("Failed to initialize audio client", code));
  if (HRESULT code = ctx.client->get_buffer_size(&ctx.buffer_frames); pa::failed(code))
    return std::unexpected(audio_error_with_context("Failed to get buffer size", code));
  HRESULT event_error = pa::E_FAIL;
  ctx.audio_event = pa::audio_system().create_event(&event_error);
  if (!ctx.audio_event)
    return std::unexpected(audio_error_with_context("Failed to create event", event_error));
  // A client initialised with the EVENTCALLBACK flag refuses to start without an event handle, so
  // this has to happen before the run loop calls start().
  if (HRESULT code = ctx.client->set_event_handle(ctx.audio_event); pa::failed(code))
    return std::unexpected(audio_error_with_context("Failed to set event handle", code));
  {
    HRESULT code = ctx.client->get_capture_client(&ctx.capture);
    // Success without an interface is treated as a failure too, reported with code 0.
    if (pa::succeeded(code) && !ctx.capture) code = 0;
    if (pa::failed(code) || !ctx.capture)
      return std::unexpected(audio_error_with_context("Failed to get capture client", code));
  }
  {
    HRESULT code = ctx.client->get_audio_clock(&ctx.clock);
    if (pa::succeeded(code) && !ctx.clock) code = 0;
    if (pa::failed(code) || !ctx.clock)
      return std::unexpected(audio_error_with_context("Failed to get audio clock", code));
  }
  std::int64_t latency = 0;
  if (HRESULT code = ctx.client->get_stream_latency(&latency); pa::failed(code))
    return std::unexpected(audio_error_with_context("Failed to get stream latency", code));
  ctx.bytes_per_frame = wf.block_align;
  ctx.sample_format = format;

  auto shared_error = std::make_shared<SharedErrorCallback>();
  shared_error->callback = std::move(error);

  CaptureStream stream;
  // Only a stream on the default input is watched. The context shares the signal, while the stream
  // owns the registration and has to undo it.
  if (device.kind() == AudioDevice::Kind::DefaultInput) {
    auto watch = default_device_watch_new(pa::DataFlow::eCapture);
    if (!watch) return std::unexpected(watch.error());
    ctx.watch = watch->signal;
    stream.watch_ = std::move(*watch);
  }

  HRESULT command_error = pa::E_FAIL;
  auto command_event = pa::audio_system().create_event(&command_error);
  if (!command_event) {
    // Released by hand because audio_stream_drop returns early for a stream that has no ready
    // flag, channel or thread yet, and would leave the client registered.
    if (stream.watch_) default_device_watch_release(*stream.watch_);
    stream.watch_.reset();
    return std::unexpected(
        AudioError{AudioErrorKind::ResourceExhausted,
                   audio_error_with_context("Failed to create event", command_error).message});
  }
  auto [tx, rx] = platform::channel::unbounded<StreamCommand>();
  ctx.command_event = command_event;
  ctx.commands = std::move(rx);

  auto ready = std::make_shared<ReadyFlag>();
  auto args = std::make_shared<ThreadArgs>();
  args->ctx = std::move(ctx);
  args->data = std::move(data);
  args->error = shared_error;
  args->ready = ready;
  auto thread = platform::thread::spawn("wasapi_in", [args]() mutable {
    try {
      capture_thread_main(*args);
    } catch (...) {
      // A fault ends the thread; the release joins it quietly.
    }
    // Release the context here, on the capture thread.
    args.reset();
  });
  if (!thread) {
    tx.reset();
    if (stream.watch_) default_device_watch_release(*stream.watch_);
    stream.watch_.reset();
    return std::unexpected(AudioError{AudioErrorKind::ResourceExhausted,
                                      std::format("Failed to create audio thread: {}", thread.error())});
  }
  // Drops the builder's reference, so the thread holds the last one and its args.reset() destroys
  // the context on the capture thread.
  args.reset();
  stream.commands_ = std::move(tx);
  stream.command_event_ = std::move(command_event);
  stream.thread_ = std::move(*thread);
  stream.ready_ = ready;
  {
    // Set only after the members are filled in, so no callback runs while the stream is half
    // built. Changing the flag under the mutex keeps the notify from falling between the thread's
    // test and its wait.
    std::lock_guard lock(ready->mutex);
    ready->ready = true;
  }
  ready->cv.notify_all();
  return stream;
}

// Runs until Close, a closed channel or a failed call. A failure is reported once and ends the
// loop for good; there is no retry, so the caller has to build a new stream.
void capture_run_loop(CaptureContext& ctx, const RawDataCallback& data,
                      const std::shared_ptr<SharedErrorCallback>& error,
                      std::span<std::int32_t> i24_scratch) {
  // The order fixes the indexes tested below: 0 is the command event, 1 the audio event, and 2 the
  // watch, present only for default-input streams.
  std::vector<pa::Event*> waits{ctx.command_event.get(), ctx.audio_event.get()};
  if (ctx.watch) waits.push_back(ctx.watch->event.get());
  const std::size_t sample_bytes = sample_size(ctx.sample_format);

  for (;;) {
    // 1. Commands first.
    for (;;) {
      auto cmd = ctx.commands.try_recv();
      if (!cmd) {
        // Every sender gone means the stream object is gone.
        if (cmd.error() == platform::channel::RecvError::Closed) return;
        break;
      }
      if (*cmd == StreamCommand::Close) return;
      // A repeated Play is ignored, since starting a running client is an error.
      if (!ctx.playing) {
        if (HRESULT code = ctx.client->start(); pa::failed(code)) {
          report(error, audio_error_with_context("Failed to start audio client", code));
          return;
        }
        ctx.playing = true;
      }
    }
    // 2. A watch signal that could not be set as an event.
    if (ctx.watch && ctx.watch->changed.exchange(false)) check_default_and_report(*ctx.watch, error);
    // 3. Wait.
    const int index = pa::wait_for_multiple(waits);
    if (index == pa::WAIT_FAILED) {
      report(error, AudioError{AudioErrorKind::StreamInvalidated, "Failed to wait for audio event"});
      return;
    }
    // The event only wakes the loop; the command itself is read from the channel at the top.
    if (index == 0) continue;
    if (index == 2) {
      check_default_and_report(*ctx.watch, error);
      continue;
    }
    // 4. Drain the packets.
    for (;;) {
      // One event can stand for several packets, so the loop reads until the size is 0. Any left
      // behind would wait for the next event.
      std::uint32_t next = 0;
      if (HRESULT code = ctx.capture->get_next_packet_size(&next); pa::failed(code)) {
        report(error, audio_hresult_error(code));
        return;
      }
      if (next == 0) break;
      const std::uint8_t* bytes = nullptr;
      std::uint32_t frames = 0, flags = 0;
      std::uint64_t device_position = 0, qpc = 0;
      if (HRESULT code = ctx.capture->get_buffer(&bytes, &frames, &flags, &device_position, &qpc);
          pa::failed(code)) {
        report(error, audio_hresult_error(code));
        return;
      }
      // The first packet, at position 0, can carry the flag although nothing was lost. The lock is
      // only tried: if another error is being delivered, this notice is dropped rather than
      // holding up capture.
      if (device_position != 0 && (flags & pa::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)) {
        std::unique_lock lock(error->mutex, std::try_to_lock);
        if (lock.owns_lock() && error->callback)
          error->callback(AudioError{AudioErrorKind::Xrun, std::nullopt});
      }
      const std::size_t byte_count = std::size_t(frames) * ctx.bytes_per_frame;
      CaptureData d;
      d.format = ctx.sample_format;
      if (ctx.sample_format == SampleFormat::I24) {
        // Bounded by the scratch size as well, so the copy cannot run past it.
        const std::size_t n = std::min(byte_count / 4, i24_scratch.size());
        std::memcpy(i24_scratch.data(), bytes, n * 4);
        // The shift keeps the sign: 0x12345600 becomes 0x00123456, and 0x80000000 becomes
        // -8388608, the lowest 24-bit value.
        for (std::size_t i = 0; i < n; ++i) i24_scratch[i] >>= 8;
        d.data = i24_scratch.data();
        d.len = n;
      } else {
        d.data = bytes;
        // Counts samples across channels, not frames: 480 stereo F32 frames are 3840 bytes, so
        // 960.
        d.len = byte_count / sample_bytes;
      }
      CaptureTimestamps ts;
      ts.capture = Timestamp::from_perf_counter(qpc);
      std::uint64_t position = 0, qpc_now = 0;
      // Read just before the callback. Both timestamps come from the performance counter, so their
      // difference is the packet's age on delivery.
      if (HRESULT code = ctx.clock->get_position(&position, &qpc_now); pa::failed(code)) {
        report(error, audio_error_with_context("Failed to get clock position", code));
        return;
      }
      ts.callback = Timestamp::from_perf_counter(qpc_now);
      // The data may point straight into the device's buffer, so the callback must be done with it
      // when it returns: release_buffer then gives that memory back.
      data(d, ts);
      if (HRESULT code = ctx.capture->release_buffer(frames); pa::failed(code)) {
        report(error, audio_error_with_context("Failed to release capture buffer", code));
        return;
      }
    }
  }
}

std::expected<void, AudioError> audio_stream_command(CaptureStream& stream) {
  const AudioError closed{AudioErrorKind::StreamInvalidated, "Stream command channel closed"};
  // The command is queued before the event is set, so the woken loop finds it. The other way
  // round, the loop could see an empty channel and go back to waiting.
  if (!stream.commands_ || !stream.commands_.send(StreamCommand::Play)) return std::unexpected(closed);
  if (!stream.command_event_->set()) return std::unexpected(closed);
  return {};
}

// Does nothing on an empty or already dropped stream. The ready flag is raised first, because a
// thread still waiting for it would never read the Close and the join would hang.
void audio_stream_drop(CaptureStream& stream) {
  if (!stream.ready_ && !stream.commands_ && !stream.thread_.joinable()) return;
  if (stream.ready_) {
    {
      std::lock_guard lock(stream.ready_->mutex);
      stream.ready_->ready = true;
    }
    stream.ready_->cv.notify_all();
  }
  if (stream.commands_ && stream.commands_.send(StreamCommand::Close)) {
    if (stream.command_event_) (void)stream.command_event_->set();
  }
  if (stream.thread_.joinable()) {
    // True when a callback drops its own stream. A thread cannot join itself, so it is detached
    // and ends once the callback has returned and the loop sees the Close.
    if (stream.thread_.get_id() == std::this_thread::get_id())
      stream.thread_.detach();
    else
      stream.thread_.join();
  }
  // A detached thread may still be running here; its context holds its own reference to the
  // signal, so the release does not take that away.
  if (stream.watch_) default_device_watch_release(*stream.watch_);
  stream.watch_.reset();
  stream.commands_.reset();
  stream.command_event_.reset();
  stream.ready_.reset();
}

CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
  if (this != &other) {
    // The old stream is shut down first: assigning to a std::thread that is still joinable would
    // terminate the program.
    audio_stream_drop(*this);
    commands_ = std::move(other.commands_);
    command_event_ = std::move(other.command_event_);
    thread_ = std::move(other.thread_);
    ready_ = std::move(other.ready_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

CaptureStream::~CaptureStream() { audio_stream_drop(*this); }

}  // namespace tolvo_audio
