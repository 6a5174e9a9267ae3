/*
 * Turns a recorder configuration into a running stream, and handles that stream's release and
 * failures. Set-up runs from the device's format through the checks, the resampler and the ring to
 * the stream, which comes last because its callbacks use what was built before. Samples then flow
 * from the data callback through the producer into the ring, whose consumer end leaves in the
 * delivery context together with the resampler. Stream errors take a separate path, through the
 * command channel to the device thread.
 */
#include "capture/engine/pipeline.hpp"

#include <format>

#include "capture/transport/transport.hpp"
#include "lib/durations.hpp"
#include "platform/thread/thread.hpp"

namespace tolvo_recorder {

namespace log = platform::log;

// An exception_ptr cannot be inspected directly, so the fault is thrown again and sorted by type.
// `p` must not be null, as std::rethrow_exception requires.
std::string fault_message(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-string panic payload";
  }
}

namespace {

RecorderError with_detail(const RecorderShared& shared, ErrorKind kind, std::string detail) {
  RecorderError e = make_recorder_error(shared, kind);
  e.set_detail(std::move(detail));
  return e;
}

}  // namespace

std::expected<CapturePipeline, RecorderError> build_capture_pipeline(
    CaptureBackend& backend, const RecorderConfig& config, const std::shared_ptr<RecorderShared>& shared,
    platform::channel::Sender<DeviceCommand> commands, const RecorderTimings& timings) {
  auto opened = backend.open_device(config.device);
  if (!opened) return std::unexpected(recorder_error_from_backend(opened.error(), std::nullopt));
  std::unique_ptr<OpenedDevice> device = std::move(*opened);
  const DeviceInfo info = device->info();
  // Set before the checks below, so that errors made by make_recorder_error carry the device
  // facts.
  shared->device_info.set(info);

  // Backends without a precheck pass here; for them recorder_error_from_stream asks about consent
  // once the stream reports Unavailable.
  if (backend.consent_precheck() && backend.microphone_consent() == MicConsent::Denied)
    return std::unexpected(mic_denied_error(make_recorder_error(*shared, ErrorKind::PermissionDenied)));

  const InputFormat format = device->input_format();
  if (format.channels == 0 || format.sample_rate == 0)
    return std::unexpected(with_detail(*shared, ErrorKind::Backend,
                                       std::format("the device reports {} channels at {} Hz",
                                                   format.channels, format.sample_rate)));

  std::uint16_t output_channels = 1;
  if (config.channel_mode.tag == ChannelMode::All) output_channels = format.channels;
  if (config.channel_mode.tag == ChannelMode::Single && config.channel_mode.index >= format.channels)
    return std::unexpected(with_detail(
        *shared, ErrorKind::InvalidChannel,
        std::format("channel {} requested; the device has {} (numbered from 0)", config.channel_mode.index,
                    format.channels)));

  const std::uint32_t output_rate = config.sample_rate.value_or(format.sample_rate);
  // The default chunk is 10 ms, rounded to the nearest frame: 44100 Hz gives 441, 22050 Hz gives
  // 22100 / 100 = 221. Below 50 Hz the division yields 0, which max lifts to 1.
  const std::size_t frames_per_chunk =
      config.frames_per_chunk.value_or(std::max<std::size_t>(1, (std::size_t(output_rate) + 50) / 100));
  // A chunk may hold ten seconds at most: at 48000 Hz, 480000 frames pass and 480001 fail. With
  // the default chunk, an output rate of 0 also ends here, since 1 > 0.
  if (frames_per_chunk > std::size_t(output_rate) * 10)
    return std::unexpected(with_detail(*shared, ErrorKind::UnsupportedFormat,
                                       std::format("frames_per_chunk {} is more than {} s at {} Hz",
                                                   frames_per_chunk, 10, output_rate)));

  auto resampler = resampler_new(format.sample_rate, output_rate, std::uint32_t(frames_per_chunk),
                                 output_channels);
  if (!resampler)
    return std::unexpected(with_detail(*shared, ErrorKind::UnsupportedFormat,
                                       std::format("cannot resample {} Hz to {} Hz: {}", format.sample_rate,
                                                   output_rate, resampler.error())));

  // The ring runs at the device rate but with the output channel count: channels are reduced
  // before it, and the rate is converted after it, on the delivery side.
  auto [producer_ring, consumer_ring] = create_primed_audio_ring(format.sample_rate, output_channels);

  const platform::clock::Instant t = shared->now();
  auto producer = std::make_shared<CaptureProducer>();
  // Every index-choosing mode past Mean selects one channel.
  producer->channel_mode =
      config.channel_mode.tag >= ChannelMode::Single ? std::uint16_t(ChannelMode::Single)
                                                     : std::uint16_t(config.channel_mode.tag);
  producer->channel_index = config.channel_mode.index;
  producer->ring = std::move(producer_ring);
  producer->shared = shared;
  producer->device_channels = format.channels;
  // The callback shares ownership of the producer, which keeps the ring's producer end and
  // `shared` alive after this function returns.
  RecorderDataCallback data = [producer](const TaggedSamples& s) { transport_push_tagged(s, *producer); };
  RecorderErrorCallback error = make_stream_error_callback(std::move(commands), shared);

  // The producer must be complete by now, because callbacks can arrive before this call returns.
  // `device` is moved away here, so the error path uses the copy in `info`.
  auto stream = backend_build_stream(std::move(device), std::move(data), std::move(error));
  if (!stream) return std::unexpected(recorder_error_from_backend(stream.error(), info));
  // Set only after a successful start; an error made before this point carries no elapsed time.
  shared->stream_started_at.set(shared->now());
  log::debug(kEngineTarget, "stream built and started in {}", duration_debug(shared->now() - t));

  CapturePipeline p;
  p.stream = std::move(*stream);
  p.device = info;
  p.device_rate = format.sample_rate;
  p.device_channels = format.channels;
  p.output_rate = output_rate;
  p.output_channels = output_channels;
  p.frames_per_chunk = frames_per_chunk;
  p.delivery.resampler = std::move(*resampler);
  p.delivery.pause_ack_bound = timings.pause_ack_bound;
  p.delivery.ring = std::move(consumer_ring);
  p.delivery.output_channels = output_channels;
  p.delivery.device_rate = format.sample_rate;
  p.delivery.output_rate = output_rate;
  return p;
}

void release_stream(std::unique_ptr<RecorderStream>& slot) {
  // The slot is already empty while the stream's destructor runs, and a second call finds nothing
  // to release.
  std::unique_ptr<RecorderStream> stream = std::move(slot);
  if (!stream) return;
  const platform::clock::Instant t = platform::clock::now();
  stream.reset();
  log::debug(kEngineTarget, "stream released in {}", duration_debug(platform::clock::now() - t));
}

// On a thread of its own, a handler that blocks does not hold up the caller. If the thread cannot
// be started, the error is logged and the handler is not called.
void notify_failure(FailureHandler handler, RecorderError error) {
  auto spawned = platform::thread::spawn(
      "tolvo-recorder-notify", [handler = std::move(handler), error = std::move(error)]() mutable {
        // Keeps a handler's exception inside the thread body. An empty handler ends here too,
        // since calling an empty std::function throws bad_function_call.
        try {
          handler(std::move(error));
        } catch (...) {
          log::error(kEngineTarget, "the failure handler panicked");
        }
        // Destroys what the handler captured on this thread, as soon as the call is over.
        handler = nullptr;
      });
  if (!spawned) {
    log::error(kEngineTarget, "cannot spawn the failure notification thread: {}", spawned.error());
    return;
  }
  spawned->detach();
}

RecorderError recorder_error_from_stream(CaptureBackend& backend, const RecorderShared& shared,
                                         const CaptureBackendError& e) {
  ErrorKind kind = ErrorKind::Backend;
  bool denied = false;
  switch (e.kind) {
    case BackendErrorKind::Invalidated:
    case BackendErrorKind::Rerouted:
      kind = ErrorKind::StreamInvalidated;
      break;
    case BackendErrorKind::AccessDenied:
      denied = true;
      break;
    case BackendErrorKind::Unavailable:
      // Unavailable can hide a refused microphone. Without a precheck, Denied turns it into
      // PermissionDenied, and any other consent leaves DeviceLost. With a precheck,
      // build_capture_pipeline has already asked.
      denied = !backend.consent_precheck() && backend.microphone_consent() == MicConsent::Denied;
      kind = ErrorKind::DeviceLost;
      break;
    default:
      break;
  }
  // Denial overrides the kind chosen in the switch, including DeviceLost.
  if (denied) kind = ErrorKind::PermissionDenied;
  RecorderError r = make_recorder_error(shared, kind);
  r.set_detail(e.message);
  if (denied) r = mic_denied_error(std::move(r));
  return r;
}

}  // namespace tolvo_recorder
