/*
 * Runs capture streams against a scripted audio system, so formats, failures and packets are exact
 * and no sound hardware is needed. A typical test scripts an endpoint, builds a stream on it with
 * a Recorder's callbacks, sends the play command, then pushes packets or failures into the client
 * that the build activated. The Recorder stores what arrives under its mutex and wakes the waiting
 * test. Endpoint scripts must be set before the build, and a Recorder must outlive its stream
 * because the callbacks point to it.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_fixture.hpp"

namespace {

using namespace fixture;
using namespace tolvo_audio;
using namespace std::chrono_literals;
using K = AudioErrorKind;

// Collects what the callbacks of a stream receive.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  // Samples are widened to 64-bit integers so that one recorder serves every sample type. Float
  // samples lose their fraction, so tests push whole numbers.
  std::vector<std::vector<std::int64_t>> packets;
  std::vector<CaptureTimestamps> stamps;
  std::vector<AudioError> errors;

  template <class T>
  DataCallback<T> data() {
    return [this](std::span<const T> s, const CaptureTimestamps& t) {
      std::vector<std::int64_t> v;
      for (const T& x : s) {
        // The 24-bit types are wrappers that hold their number in a member; the others convert
        // with a plain cast.
        if constexpr (std::is_same_v<T, I24> || std::is_same_v<T, U24>)
          v.push_back(x.value);
        else
          v.push_back(static_cast<std::int64_t>(x));
      }
      // Conversion is finished before locking, which keeps the lock short. Packet and timestamp go
      // in under one lock, so the entries at the same index belong together.
      std::lock_guard lock(mutex);
      packets.push_back(std::move(v));
      stamps.push_back(t);
      cv.notify_all();
    };
  }
  ErrorCallback error() {
    return [this](const AudioError& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
      cv.notify_all();
    };
  }
  // Counts from the start of the recording, so it returns at once if n packets are already there.
  // After 5 s without them it returns false.
  bool wait_packets(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return packets.size() >= n; });
  }
  bool wait_errors(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return errors.size() >= n; });
  }
  // Returns a copy, since the stream may add another error while the test is looking.
  std::vector<AudioError> errors_now() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

class Streams : public FakeAudio {
 protected:
  void SetUp() override {
    // The base must run first: it sets the fake pointer and clears the endpoints, which would
    // otherwise remove the mic added next.
    FakeAudio::SetUp();
    fake->add_endpoint(mic(u"m", u"Mic"));
    device = endpoint(u"m");
  }
  // The default type and configuration equal the mix format of mic(): float, two channels, 48000
  // Hz. Calls without arguments therefore pass the client's format check.
  template <class T = float>
  CaptureStream build(Recorder& r, CaptureConfig config = {2, 48000, {}}) {
    auto s = build_capture_stream<T>(device, config, r.data<T>(), r.error());
    EXPECT_TRUE(s.has_value()) << s.error().display();
    // A fatal assertion cannot be used in a function that returns a value, so a failed build is
    // recorded as a test failure and an empty stream goes back.
    return s ? std::move(*s) : CaptureStream{};
  }
  // Only a placeholder, because the member needs a value before SetUp() replaces it with the
  // endpoint.
  AudioDevice device = AudioDevice::default_input();
};

TEST_F(Streams, ConfigurationChecksInOrder) {
  // Each case also breaks the rules checked after it, so the message proves the order. The first
  // has zero channels, zero rate and zero frames, and must name the channels.
  struct Case {
    CaptureConfig config;
    const char* message;
  } cases[] = {
      {{0, 0, {0}}, "channel count must be at least 1"},
      {{1, 0, {0}}, "sample rate must be at least 1 Hz"},
      {{1, 48000, {0}}, "buffer size must be greater than 0"},
  };
  const int base = fake->activations();
  for (const auto& c : cases) {
    Recorder r;
    auto s = build_capture_stream<float>(device, c.config, r.data<float>(), r.error());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, K::InvalidInput);
    EXPECT_EQ(s.error().display(), c.message);
  }
  // An unchanged count shows that a bad configuration is refused before any client is activated.
  EXPECT_EQ(fake->activations(), base);
}

TEST_F(Streams, BufferDurations) {
  // 480 frames at 48000 Hz last 10 ms, which is 100000 units of 100 ns.
  EXPECT_EQ(buffer_duration_100ns({2, 48000, {480}}), 100000);
  // One frame at 44100 Hz lasts about 226.76 units, so this result shows that the fraction is not
  // cut off.
  EXPECT_EQ(buffer_duration_100ns({1, 44100, {1}}), 227);
  // Without a requested size the duration is 0, which leaves the buffer length to the client.
  EXPECT_EQ(buffer_duration_100ns({1, 44100, {}}), 0);
  Recorder r;
  auto s = build<float>(r, {2, 48000, {480}});
  EXPECT_EQ(fake->last_client()->initialized_duration(), 100000);
  // The comparison is for equality, so a further flag, such as one asking for format conversion,
  // would fail the test.
  EXPECT_EQ(fake->last_client()->initialized_flags(), pa::AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
}

// Channels and rate fit the endpoint, so T alone causes the refusal. The message has no client
// error code in it, which shows that the library turned the type down before initializing the
// client.
template <class T>
void expect_refused(AudioDevice& device, const std::shared_ptr<FakeSystem>& fake) {
  Recorder r;
  const int before = fake->activations();
  auto s = build_capture_stream<T>(device, {2, 48000, {}}, r.data<T>(), r.error());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, K::UnsupportedConfig);
  EXPECT_EQ(s.error().display(), "Stream configuration could not be converted to a compatible format");
  EXPECT_EQ(fake->activations(), before + 1);  // the client was taken
  EXPECT_EQ(device.slot()->client, nullptr);
}

TEST_F(Streams, UnacceptedSampleTypesAreRefusedAfterTheClientWasTaken) {
  // A fatal assertion in the helper returns from the helper only, so the remaining types are still
  // tried.
  expect_refused<std::uint16_t>(device, fake);
  expect_refused<std::int8_t>(device, fake);
  expect_refused<U24>(device, fake);
  expect_refused<std::uint32_t>(device, fake);
  expect_refused<std::uint64_t>(device, fake);
}

TEST_F(Streams, FormatUnlikeTheMixFormatIsRefusedByTheClient) {
  Recorder r;
  // This type passes the library's own check, and the client then rejects it because the mix
  // format is float. The kind is the same as for unaccepted types, but the text carries the
  // initialize step and its code.
  auto s = build_capture_stream<std::int16_t>(device, {2, 48000, {}}, r.data<std::int16_t>(), r.error());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, K::UnsupportedConfig);
  EXPECT_TRUE(s.error().display().starts_with("Failed to initialize audio client: OS Error -2004287480"))
      << s.error().display();
}

TEST_F(Streams, EveryBuildStepFailureCarriesItsContext) {
  using Field = pa::HRESULT pa::fake::ClientScript::*;
  struct Case {
    // A pointer to the script member that makes one step fail, so a single loop can cover all the
    // steps.
    Field field;
    const char* context;
  } cases[] = {
      {&pa::fake::ClientScript::initialize_error, "Failed to initialize audio client: "},
      {&pa::fake::ClientScript::buffer_size_error, "Failed to get buffer size: "},
      {&pa::fake::ClientScript::set_event_error, "Failed to set event handle: "},
      {&pa::fake::ClientScript::capture_client_error, "Failed to get capture client: "},
      {&pa::fake::ClientScript::clock_error, "Failed to get audio clock: "},
      {&pa::fake::ClientScript::latency_error, "Failed to get stream latency: "},
  };
  for (const auto& c : cases) {
    fake->change_endpoint(u"m", [&](EndpointSpec& e) {
      // A fresh script clears the failure of the previous case, which would otherwise stop the
      // build at an earlier step. It also replaces the mix format, so the default script must
      // accept stereo float at 48000 Hz for the later cases to get past initialize.
      e.client = pa::fake::ClientScript{};
      e.client.*c.field = pa::AUDCLNT_E_DEVICE_IN_USE;
    });
    Recorder r;
    auto s = build_capture_stream<float>(device, {2, 48000, {}}, r.data<float>(), r.error());
    ASSERT_FALSE(s) << c.context;
    // The same code gives the same kind at each step; only the context in front differs.
    EXPECT_EQ(s.error().kind, K::DeviceBusy) << c.context;
    EXPECT_EQ(s.error().display(),
              std::string(c.context) +
                  "OS Error -2004287478 (FormatMessageW() has no text for this code) (os error "
                  "-2004287478)");
    EXPECT_EQ(device.slot()->client, nullptr);
    // Whichever step fails, the client must not have been started.
    EXPECT_EQ(fake->last_client()->starts(), 0);
  }
  // Removes the last scripted client error so that event creation is the only thing left to fail.
  fake->change_endpoint(u"m", [](EndpointSpec& e) { e.client = pa::fake::ClientScript{}; });
  // The number picks which creation fails, counted from here: 1 is the first event that the build
  // makes.
  fake->fail_event_creation = 1;
  Recorder r;
  auto s = build_capture_stream<float>(device, {2, 48000, {}}, r.data<float>(), r.error());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().display().starts_with("Failed to create event: ")) << s.error().display();
  // The command event's creation is the second one.
  fake->fail_event_creation = 2;
  auto s2 = build_capture_stream<float>(device, {2, 48000, {}}, r.data<float>(), r.error());
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().kind, K::ResourceExhausted);
}

TEST_F(Streams, BuildWithoutClientCarriesContext) {
  // Activation itself fails here, so there is no client yet and the context differs from that of
  // the build steps above.
  fake->change_endpoint(u"m", [](EndpointSpec& e) { e.activate_error = pa::E_ACCESSDENIED; });
  Recorder r;
  auto s = build_capture_stream<float>(device, {2, 48000, {}}, r.data<float>(), r.error());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "Failed to build audio client: Access is denied. (os error -2147024891)");
}

TEST_F(Streams, NothingIsDeliveredBeforePlayAndPlayTwiceStartsOnce) {
  Recorder r;
  CaptureStream s = build(r);
  auto client = fake->last_client();
  // Queued before play, this packet must wait and then arrive first.
  client->push_packet(bytes_of(std::vector<float>{1, 2}), 1);
  // Gives a stream that wrongly starts by itself time to show it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client->starts(), 0);
  ASSERT_TRUE(audio_stream_command(s));
  ASSERT_TRUE(audio_stream_command(s));
  ASSERT_TRUE(r.wait_packets(1));
  EXPECT_EQ(r.packets[0], (std::vector<std::int64_t>{1, 2}));
  client->push_packet(bytes_of(std::vector<float>{3, 4, 5, 6}), 2);
  ASSERT_TRUE(r.wait_packets(2));
  // Checked after another packet has passed through the loop, which gives a second start time to
  // happen.
  EXPECT_EQ(client->starts(), 1);
}

TEST_F(Streams, ReleasingAnUnstartedStreamNeverStartsIt) {
  {
    // Declared before the stream, so it is destroyed after it. The inner scope releases the stream
    // before the start count is read.
    Recorder r;
    CaptureStream s = build(r);
  }
  EXPECT_EQ(fake->last_client()->starts(), 0);
}

TEST_F(Streams, I24ValuesAreShiftedToTheirSamples) {
  fake->change_endpoint(u"m", [](EndpointSpec& e) {
    // Describes 24 valid bits in a 32-bit container. The fields must agree: one channel of 32 bits
    // makes a block of 4 bytes, and 48000 blocks a second make 192000 bytes.
    auto& f = e.client.mix_format;
    f.bits_per_sample = 32;
    f.valid_bits_per_sample = 24;
    f.sub_format = pa::KSDATAFORMAT_SUBTYPE_PCM;
    f.channels = 1;
    f.block_align = 4;
    f.avg_bytes_per_sec = 48000 * 4;
  });
  device = endpoint(u"m");
  auto format = audio_default_input_config(device);
  ASSERT_TRUE(format);
  ASSERT_EQ(format->sample_format, SampleFormat::I24);
  Recorder r;
  CaptureStream s = build<I24>(r, {1, 48000, {}});
  ASSERT_TRUE(audio_stream_command(s));
  // The sample sits in the upper 24 bits, so delivery shifts right by 8: 512 becomes 2, -256
  // becomes -1, and 255 lies wholly in the dropped byte and becomes 0.
  fake->last_client()->push_packet(bytes_of(std::vector<std::int32_t>{512, -256, 255}), 3);
  ASSERT_TRUE(r.wait_packets(1));
  EXPECT_EQ(r.packets[0], (std::vector<std::int64_t>{2, -1, 0}));
}

TEST_F(Streams, DiscontinuitiesAfterTheFirstPacketAreReportedOnce) {
  Recorder r;
  CaptureStream s = build(r);
  ASSERT_TRUE(audio_stream_command(s));
  auto client = fake->last_client();
  const auto D = pa::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  // The flag on the first packet is not reported. The second and fourth packets give one report
  // each, the fourth although it is also flagged silent, and the third has no flag: two errors in
  // all.
  client->push_packet(bytes_of(std::vector<float>{0, 0}), 1, D, 0);
  client->push_packet(bytes_of(std::vector<float>{0, 0}), 1, D, 1);
  client->push_packet(bytes_of(std::vector<float>{0, 0}), 1, 0, 2);
  client->push_packet(bytes_of(std::vector<float>{0, 0}), 1, D | pa::AUDCLNT_BUFFERFLAGS_SILENT, 3);
  ASSERT_TRUE(r.wait_packets(4));
  // Reading the errors right after the fourth packet relies on a discontinuity being reported
  // before its packet is delivered.
  const auto errors = r.errors_now();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind, K::Xrun);
    EXPECT_FALSE(e.message.has_value());
  }
}

TEST_F(Streams, TimestampsComeFromThePerformanceCounter) {
  Recorder r;
  CaptureStream s = build(r);
  ASSERT_TRUE(audio_stream_command(s));
  fake->last_client()->push_packet(bytes_of(std::vector<float>{0, 0}), 1, 0, 0, 12345678901ull);
  ASSERT_TRUE(r.wait_packets(1));
  // The counter value is in units of 100 ns: 12345678901 of them are 1234567890100 ns, or 1234 s
  // and 567890100 ns.
  EXPECT_EQ(r.stamps[0].capture, (Timestamp{1234, 567890100}));
}

TEST_F(Streams, ReleasingFromInsideTheCallbacksDoesNotWait) {
  for (bool from_error : {false, true}) {
    std::promise<void> released;
    // The callbacks must exist before the stream they are to release, so they share a holder that
    // is filled after the build.
    auto holder = std::make_shared<std::optional<CaptureStream>>();
    auto drop = [holder, &released] {
      // This destroys the stream on the thread that is running its callback. Waiting for that
      // thread to end would wait for itself, so the promise below would never be set.
      holder->reset();
      released.set_value();
    };
    DataCallback<float> data = [&, drop](std::span<const float>, const CaptureTimestamps&) {
      if (!from_error) drop();
    };
    ErrorCallback error = [&, drop](const AudioError&) {
      if (from_error) drop();
    };
    auto s = build_capture_stream<float>(device, {2, 48000, {}}, data, error);
    ASSERT_TRUE(s);
    // The stream is in the holder before play is sent, so a callback cannot find the holder empty.
    holder->emplace(std::move(*s));
    ASSERT_TRUE(audio_stream_command(**holder));
    auto client = fake->last_client();
    // Invalidating the client sets off the error callback, and a packet sets off the data
    // callback.
    if (from_error)
      client->invalidate();
    else
      client->push_packet(bytes_of(std::vector<float>{0, 0}), 1);
    ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready) << from_error;
  }
}

TEST_F(Streams, LoopFailuresReachTheErrorCallbackAndCloseTheCommandChannel) {
  using Field = pa::HRESULT pa::fake::ClientScript::*;
  // Failures in starting, in the clock position and in releasing a buffer get a context in front.
  // Those in asking for the next packet and in getting the buffer are passed on bare.
  struct Case {
    Field field;
    std::string message;
    K kind;
  } cases[] = {
      {&pa::fake::ClientScript::start_error,
       "Failed to start audio client: Access is denied. (os error -2147024891)", K::BackendError},
      {&pa::fake::ClientScript::next_packet_error, "Access is denied. (os error -2147024891)",
       K::BackendError},
      {&pa::fake::ClientScript::get_buffer_error, "Access is denied. (os error -2147024891)",
       K::BackendError},
      {&pa::fake::ClientScript::position_error,
       "Failed to get clock position: Access is denied. (os error -2147024891)", K::BackendError},
      {&pa::fake::ClientScript::release_error,
       "Failed to release capture buffer: Access is denied. (os error -2147024891)",
       K::BackendError},
  };
  for (const auto& c : cases) {
    fake->change_endpoint(u"m", [&](EndpointSpec& e) {
      e.client = pa::fake::ClientScript{};
      e.client.*c.field = pa::E_ACCESSDENIED;
    });
    Recorder r;
    CaptureStream s = build(r);
    ASSERT_TRUE(audio_stream_command(s));
    // The buffer, position and release steps run only when there is a packet to read, so one is
    // queued for each case.
    fake->last_client()->push_packet(bytes_of(std::vector<float>{0, 0}), 1);
    ASSERT_TRUE(r.wait_errors(1)) << c.message;
    EXPECT_EQ(r.errors_now()[0].display(), c.message);
    EXPECT_EQ(r.errors_now()[0].kind, c.kind);
    // The thread ends and drops its side of the channel.
    std::expected<void, AudioError> play;
    // The error is reported before the thread drops its end of the channel, so a command may still
    // be accepted for a moment. The loop retries for about a second of sleeping.
    for (int i = 0; i < 500; ++i) {
      play = audio_stream_command(s);
      if (!play) break;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(play) << c.message;
    // A closed channel gives this kind whatever error ended the loop; the cause itself went to the
    // error callback.
    EXPECT_EQ(play.error().kind, K::StreamInvalidated);
    EXPECT_EQ(play.error().display(), "Stream command channel closed");
  }
}

TEST_F(Streams, RemovedEndpointEndsTheLoopAsDeviceNotAvailable) {
  Recorder r;
  CaptureStream s = build(r);
  ASSERT_TRUE(audio_stream_command(s));
  fake->remove_endpoint(u"m");
  ASSERT_TRUE(r.wait_errors(1));
  EXPECT_EQ(r.errors_now()[0].kind, K::DeviceNotAvailable);
  // The device loss is passed on without a context, as the bare code shows.
  EXPECT_EQ(r.errors_now()[0].display(),
            "OS Error -2004287484 (FormatMessageW() has no text for this code) (os error "
            "-2004287484)");
}

TEST_F(Streams, WaitFailure) {
  Recorder r;
  CaptureStream s = build(r);
  ASSERT_TRUE(audio_stream_command(s));
  fake->last_client()->fail_waits();
  ASSERT_TRUE(r.wait_errors(1));
  EXPECT_EQ(r.errors_now()[0].kind, K::StreamInvalidated);
  // A failed wait has a fixed text with no system code, and the kind says that the stream is
  // finished.
  EXPECT_EQ(r.errors_now()[0].display(), "Failed to wait for audio event");
}

TEST_F(Streams, DiscontinuityReportIsDroppedWhileTheErrorCallbackIsBusy) {
  // The loop run directly, with the error callback's mutex held elsewhere.
  auto client_base = std::shared_ptr<pa::AudioClient>();
  // The client and context are set up by hand, in place of build_capture_stream, because the test
  // needs the mutex of the error callback.
  ASSERT_TRUE(pa::succeeded(device.device()->activate_audio_client(&client_base)));
  // This is the client just activated, seen as the fake's own type, which can push packets and
  // show its queue.
  auto client = fake->last_client();
  ASSERT_TRUE(pa::succeeded(client->initialize(pa::ShareMode::Shared,
                                               pa::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                                               pa::float_format(2, 48000))));
  CaptureContext ctx;
  ctx.client = client;
  ASSERT_TRUE(pa::succeeded(client->get_capture_client(&ctx.capture)));
  ASSERT_TRUE(pa::succeeded(client->get_audio_clock(&ctx.clock)));
  ctx.audio_event = pa::Event::create();
  ctx.command_event = pa::Event::create();
  client->set_event_handle(ctx.audio_event);
  auto [tx, rx] = platform::channel::unbounded<StreamCommand>();
  ctx.commands = std::move(rx);
  // Two channels of 4-byte float samples make a frame of 8 bytes.
  ctx.bytes_per_frame = 8;
  ctx.buffer_frames = 480;
  auto error = std::make_shared<SharedErrorCallback>();
  // Both counters are plain integers: the loop thread writes them, and the test reads them only
  // after join().
  int reports = 0;
  error->callback = [&](const AudioError&) { ++reports; };
  int packets = 0;
  RawDataCallback data = [&](const CaptureData&, const CaptureTimestamps&) {
    if (++packets == 2) {
      (void)tx.send(StreamCommand::Close);
      // Wakes the loop to look at its commands. Close is sent first so that it is already in the
      // channel when the loop wakes.
      ctx.command_event->set();
    }
  };
  (void)tx.send(StreamCommand::Play);
  const auto D = pa::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  client->push_packet(bytes_of(std::vector<float>{0, 0}), 1, D, 5);
  // Taken before the thread starts, so the loop cannot get the mutex first.
  std::unique_lock busy(error->mutex);
  std::thread loop([&] { capture_run_loop(ctx, data, error, {}); });
  // The first report meets the held lock and is dropped.
  while (client->queued_packets() > 0) std::this_thread::sleep_for(1ms);
  // Released before the second packet is pushed, so its report finds the mutex free.
  busy.unlock();
  client->push_packet(bytes_of(std::vector<float>{0, 0}), 1, D, 6);
  // The loop ends through the Close that the second packet sends; without that packet this would
  // wait forever.
  loop.join();
  EXPECT_EQ(packets, 2);
  EXPECT_EQ(reports, 1);
}

// Starts without endpoints, unlike Streams, so each test decides which devices exist and which is
// the default.
class WatchedStreams : public FakeAudio {};

TEST_F(WatchedStreams, DefaultMovingOrGoingIsReportedAndCaptureGoesOn) {
  fake->add_endpoint(mic(u"a", u"A"));
  fake->add_endpoint(mic(u"b", u"B"));
  fake->set_default(pa::DataFlow::eCapture, u"a");
  auto d = audio_default_input_device();
  ASSERT_TRUE(d);
  Recorder r;
  auto s = build_capture_stream<float>(*d, {2, 48000, {}}, r.data<float>(), r.error());
  ASSERT_TRUE(s) << s.error().display();
  // A stream on the default input registers one client for device notifications, which lasts as
  // long as the stream.
  EXPECT_EQ(fake->registered_clients(), 1u);
  ASSERT_TRUE(audio_stream_command(*s));
  auto client = fake->last_client();

  // Other roles and flows are not watched.
  fake->notify_default_changed(pa::DataFlow::eCapture, pa::Role::eMultimedia);
  fake->notify_default_changed(pa::DataFlow::eRender, pa::Role::eConsole);
  // Changing the default does not notify by itself; the next call is what the stream's watch
  // hears.
  fake->set_default(pa::DataFlow::eCapture, u"b");
  fake->notify_default_changed(pa::DataFlow::eCapture, pa::Role::eConsole);
  ASSERT_TRUE(r.wait_errors(1));
  EXPECT_EQ(r.errors_now()[0].kind, K::StreamInvalidated);
  EXPECT_FALSE(r.errors_now()[0].message.has_value());

  // A device going while a default remains is no report.
  fake->notify_removed(u"x");
  fake->notify_state_changed(u"x", pa::DEVICE_STATE_UNPLUGGED);
  fake->set_default(pa::DataFlow::eCapture, u"");
  // A device becoming active or being added is not a loss, so these two calls report nothing. The
  // removal and the later not-present state give one error each.
  fake->notify_state_changed(u"b", pa::DEVICE_STATE_ACTIVE);
  fake->notify_added(u"b");
  fake->notify_removed(u"b");
  ASSERT_TRUE(r.wait_errors(2));
  EXPECT_EQ(r.errors_now()[1].kind, K::DeviceNotAvailable);
  fake->notify_state_changed(u"b", pa::DEVICE_STATE_NOTPRESENT);
  ASSERT_TRUE(r.wait_errors(3));
  EXPECT_EQ(r.errors_now()[2].kind, K::DeviceNotAvailable);

  // The stream still delivers after three reports, so they inform the caller without ending
  // capture.
  client->push_packet(bytes_of(std::vector<float>{7, 8}), 1);
  ASSERT_TRUE(r.wait_packets(1));
  // Exactly three errors means that the ignored notifications added none.
  EXPECT_EQ(r.errors_now().size(), 3u);

  *s = CaptureStream{};
  EXPECT_EQ(fake->registered_clients(), 0u);
}

TEST_F(WatchedStreams, WatchRegistrationFailureReleasesTheBuild) {
  fake->add_endpoint(mic(u"a", u"A"));
  fake->set_default(pa::DataFlow::eCapture, u"a");
  fake->register_error = pa::E_OUTOFMEMORY;
  auto d = audio_default_input_device();
  Recorder r;
  auto s = build_capture_stream<float>(*d, {2, 48000, {}}, r.data<float>(), r.error());
  // Put back before the assertions, since a failed one would leave the test early and SetUp() does
  // not reset this setting.
  fake->register_error = pa::S_OK;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Out of memory. (os error -2147024882)");
}

}  // namespace
