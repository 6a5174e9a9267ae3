// The WASAPI backend over the capture layer's scripted fake.
#include <gtest/gtest.h>

#include <thread>

#include "backend/backend.hpp"
#include "platform/audio/fake/fake_audio.hpp"

namespace {

using namespace tolvo_recorder;
namespace pa = platform::audio;
using pa::fake::EndpointSpec;
using pa::fake::FakeSystem;

// The fake is installed once and shared by the tests that ask for it, which is why the fixture
// clears its endpoints before each one.
std::shared_ptr<FakeSystem> fake_system() {
  static const std::shared_ptr<FakeSystem> system = FakeSystem::install();
  return system;
}

// Builds a 48 kHz float endpoint, stereo unless told otherwise. The flow is left at its default,
// so a test that wants an output device has to set it.
EndpointSpec mic(std::u16string id, std::u16string name, std::uint16_t channels = 2) {
  EndpointSpec e;
  e.id = std::move(id);
  e.friendly_name = pa::PropVariant::string(name);
  e.client.mix_format = pa::float_format(channels, 48000);
  return e;
}

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fake_system();
    fake->clear_endpoints();
  }
  std::shared_ptr<FakeSystem> fake;
};

// Two microphones share one name, so the listing has to tell them apart, first with readable
// endpoint ids and then without.
TEST_F(Backend, DuplicateNamesAndUnreadableIds) {
  fake->add_endpoint(mic(u"a", u"Mic"));
  fake->add_endpoint(mic(u"b", u"Mic", 1));
  // An output device that must not show up; the list is expected to hold just the two microphones.
  EndpointSpec out = mic(u"o", u"Speakers");
  out.flow = pa::DataFlow::eRender;
  fake->add_endpoint(out);
  fake->set_default(pa::DataFlow::eCapture, u"b");
  auto list = WasapiBackend().list_inputs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The fifth value numbers devices with the same name: 0 for the first Mic, 1 for the second. The
  // last two are the default flag and the stable-id flag.
  EXPECT_EQ((*list)[0], (DeviceInfo{"wasapi:a", "Mic", "WASAPI", 2, 0, false, true}));
  EXPECT_EQ((*list)[1], (DeviceInfo{"wasapi:b", "Mic", "WASAPI", 1, 1, true, true}));

  // With ids unreadable, an entry is still listed, under its name and a number such as `Mic#1`.
  // That id is not marked stable, and neither entry is marked as the default although b still is
  // one.
  for (auto id : {u"a", u"b"})
    fake->change_endpoint(id, [](EndpointSpec& e) { e.id_error = pa::E_OUTOFMEMORY; });
  auto unreadable = backend_list_inputs(false);
  ASSERT_TRUE(unreadable);
  ASSERT_EQ(unreadable->size(), 2u);
  EXPECT_EQ((*unreadable)[0].info.id, "Mic#0");
  EXPECT_EQ((*unreadable)[1].info.id, "Mic#1");
  for (const auto& e : *unreadable) {
    EXPECT_FALSE(e.info.stable_id);
    EXPECT_FALSE(e.info.is_default);
    EXPECT_FALSE(e.info.channels.has_value());
  }
}

// An endpoint without a friendly name is still listed, under a fixed fallback name.
TEST_F(Backend, NoDefaultMarksNothingAndNamesFallBack) {
  EndpointSpec nameless = mic(u"n", u"");
  nameless.friendly_name.reset();
  fake->add_endpoint(nameless);
  auto list = WasapiBackend().list_inputs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Unknown");
  EXPECT_FALSE((*list)[0].is_default);
}

// Goes through the ways to pick a device: an unknown id, no default, a known id, a default with a
// readable id and one without.
TEST_F(Backend, OpeningByIdAndByDefault) {
  fake->add_endpoint(mic(u"a", u"Alpha"));
  fake->add_endpoint(mic(u"b", u"Beta", 1));
  auto unknown = backend_open_stream(std::string("wasapi:zzz"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, BackendErrorKind::Unavailable);
  EXPECT_EQ(unknown.error().message, "No input device with ID wasapi:zzz");
  // No device was passed in, so the recorder error must not invent one.
  const auto as_recorder = recorder_error_from_backend(unknown.error(), std::nullopt);
  EXPECT_EQ(as_recorder.kind(), ErrorKind::DeviceUnavailable);
  EXPECT_FALSE(as_recorder.device().has_value());

  // Two endpoints exist but neither is the default, and the open fails instead of picking the
  // first.
  auto none = backend_open_stream(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No input device found");

  auto by_id = backend_open_stream(std::string("wasapi:b"));
  ASSERT_TRUE(by_id) << by_id.error().message;
  EXPECT_EQ((*by_id)->info().name, "Beta");
  EXPECT_EQ((*by_id)->input_format().channels, 1);
  EXPECT_EQ((*by_id)->input_format().sample_kind, SampleKind::F32);

  fake->set_default(pa::DataFlow::eCapture, u"b");
  auto listed = backend_open_stream(std::nullopt);
  ASSERT_TRUE(listed);
  // The channel count is empty here although a listing fills it in; the real count is in the
  // stream's input format.
  EXPECT_EQ((*listed)->info(), (DeviceInfo{"wasapi:b", "Beta", "WASAPI", std::nullopt, 1 - 1, true, true}));

  // The default's id cannot be read: the default handle itself is used.
  fake->change_endpoint(u"b", [](EndpointSpec& e) { e.id_error = pa::E_OUTOFMEMORY; });
  auto fallback = backend_open_stream(std::nullopt);
  ASSERT_TRUE(fallback) << fallback.error().message;
  // The id is empty and not stable, yet the device still counts as the default because it was
  // reached through the default handle.
  EXPECT_EQ((*fallback)->info(), (DeviceInfo{"", "Beta", "WASAPI", std::nullopt, 0, true, false}));
}

// Checks how an error code inside a message refines the kind and the text. The code counts only as
// `(os error N)` at the very end, so the row with trailing words stays unchanged.
TEST_F(Backend, RefinementTable) {
  using K = BackendErrorKind;
  // The text used when the system has no wording for a code. It is replaced by the explanation,
  // while a message with real wording, such as `odd text`, keeps it and gets the explanation
  // appended.
  const std::string invalidated =
      "OS Error -2004287484 (FormatMessageW() has no text for this code) (os error -2004287484)";
  // The first pair is the input, the second the expected outcome. The kind can change as well: a
  // stopped audio service turns Unclassified into Invalidated, and the text `no input device
  // found` overrides Busy with Unavailable.
  struct Case {
    K kind;
    std::string message;
    K want_kind;
    std::string want;
  } cases[] = {
      {K::Unavailable, "Failed to build input stream: " + invalidated, K::Unavailable,
       "Failed to build input stream: the device was removed or disabled "
       "(AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)"},
      {K::Unclassified, "boom (os error 5)", K::Unclassified, "boom (os error 5)"},
      {K::Unclassified, "x (os error -2004287484) and more", K::Unclassified,
       "x (os error -2004287484) and more"},
      {K::Unclassified, "odd text (os error -2004287484)", K::Unclassified,
       "odd text (os error -2004287484): the device was removed or disabled "
       "(AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)"},
      {K::Unclassified,
       "OS Error -2004287472 (FormatMessageW() has no text for this code) (os error -2004287472)",
       K::Invalidated,
       "the Windows Audio service is not running (AUDCLNT_E_SERVICE_NOT_RUNNING, 0x88890010)"},
      {K::Unclassified, "Element not found. (os error -2147023728)", K::Invalidated,
       "Element not found. (os error -2147023728): the audio endpoint is gone (the Windows "
       "Audio service restarted?) (ERROR_NOT_FOUND, 0x80070490)"},
      {K::Unavailable, "Failed: ACCESS IS DENIED. (os error -2147024891)", K::AccessDenied,
       "Failed: ACCESS IS DENIED. (os error -2147024891)"},
      {K::Busy, "no input device found", K::Unavailable, "no input device found"},
      {K::Unclassified, "(os error +12)", K::Unclassified, "(os error +12)"},
  };
  for (const auto& c : cases) {
    const auto r = map_backend_error(c.kind, c.message);
    EXPECT_EQ(r.kind, c.want_kind) << c.message;
    EXPECT_EQ(r.message, c.want) << c.message;
  }
  // The signed decimal is read as a 32-bit pattern: -2147024891 plus 4294967296 is 2147942405,
  // which is 0x80070005.
  EXPECT_EQ(os_error_code("x (os error -2147024891)"), 0x80070005u);
  // A number too large for 32 bits and a sign without digits both give no code.
  EXPECT_FALSE(os_error_code("x (os error 99999999999)"));
  EXPECT_FALSE(os_error_code("x (os error -)"));
}

// The same mapping starting from the audio layer's typed errors instead of plain text.
TEST_F(Backend, AudioErrorsBecomeBackendErrors) {
  using A = tolvo_audio::AudioErrorKind;
  const auto service = backend_error_from_audio(tolvo_audio::audio_hresult_error(pa::AUDCLNT_E_SERVICE_NOT_RUNNING));
  EXPECT_EQ(service.kind, BackendErrorKind::Invalidated);
  const auto missing = backend_error_from_audio(tolvo_audio::audio_hresult_error(pa::HRESULT_ERROR_NOT_FOUND));
  EXPECT_EQ(missing.kind, BackendErrorKind::Invalidated);
  const auto denied = backend_error_from_audio(tolvo_audio::audio_hresult_error(pa::E_ACCESSDENIED));
  EXPECT_EQ(denied.kind, BackendErrorKind::AccessDenied);
  const auto r = recorder_error_from_backend(denied, std::nullopt);
  EXPECT_EQ(r.kind(), ErrorKind::PermissionDenied);
  // The recorder's explanation comes first and the system's own text follows it.
  EXPECT_TRUE(r.detail()->starts_with(std::string(kMicDeniedExplanation) + ": Access is denied."));
  // The detail holds the code for a removed device, but the Xrun kind decides and the detail is
  // dropped.
  const auto xrun = backend_error_from_audio({A::Xrun, "OS Error (os error -2004287484)"});
  EXPECT_EQ(xrun.kind, BackendErrorKind::Overrun);
  EXPECT_EQ(xrun.message, "A buffer overrun or underrun occurred");
  // Without a detail, the kind supplies its own message.
  const auto rt = backend_error_from_audio({A::RealtimeDenied, std::nullopt});
  EXPECT_EQ(rt.message, "Real-time scheduling was refused for the audio thread");
}

TEST_F(Backend, BuiltStreamDeliversTaggedPacketsAndFailedBuildNamesTheDevice) {
  fake->add_endpoint(mic(u"a", u"Alpha"));
  auto opened = backend_open_stream(std::string("wasapi:a"));
  ASSERT_TRUE(opened);
  // Declared before the stream, whose callback refers to them, so they are destroyed after it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<float> got;
  SampleKind kind{};
  auto stream = backend_build_stream(
      std::move(*opened),
      [&](const TaggedSamples& s) {
        std::lock_guard lock(m);
        kind = s.kind;
        const float* f = static_cast<const float*>(s.data);
        // The samples are copied inside the callback, under the mutex that the waiting test thread
        // uses.
        got.assign(f, f + s.len);
        cv.notify_all();
      },
      [](const CaptureBackendError&) {});
  ASSERT_TRUE(stream) << stream.error().message;
  auto client = fake->last_client();
  // Two samples on a two-channel endpoint make one frame.
  client->push_packet(pa::fake::bytes_of(std::vector<float>{0.5f, -0.5f}), 1);
  {
    std::unique_lock lock(m);
    // The time limit turns a missing packet into a test failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  }
  EXPECT_EQ(client->starts(), 1);  // started by the build
  EXPECT_EQ(kind, SampleKind::F32);
  EXPECT_EQ(got, (std::vector<float>{0.5f, -0.5f}));

  // The fault is set on initialization, so opening still succeeds and only the build fails.
  fake->change_endpoint(u"a", [](EndpointSpec& e) { e.client.initialize_error = pa::AUDCLNT_E_DEVICE_INVALIDATED; });
  auto again = backend_open_stream(std::string("wasapi:a"));
  ASSERT_TRUE(again);
  // Copied before the opened stream is moved into the build, which leaves nothing to ask
  // afterwards.
  const DeviceInfo info = (*again)->info();
  auto failed = backend_build_stream(std::move(*again), [](const TaggedSamples&) {},
                                     [](const CaptureBackendError&) {});
  ASSERT_FALSE(failed);
  // Each layer adds its prefix: the build, then the client initialization, then the explanation of
  // the code.
  EXPECT_EQ(failed.error().message,
            "Failed to build input stream: Failed to initialize audio client: the device was "
            "removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)");
  const auto r = recorder_error_from_backend(failed.error(), info);
  EXPECT_TRUE(recorder_error_display(r).starts_with("Alpha (WASAPI) is not available: ")) << recorder_error_display(r);
}

}  // namespace
