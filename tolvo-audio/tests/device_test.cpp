/*
 * Checks device handling against a fake audio system. A typical test describes endpoints with
 * EndpointSpec, injects values or error codes through the fake, calls the library and compares the
 * result, the error kind and the displayed text. The fake's activation counters show when an audio
 * client is created and when a cached one is reused. The last two tests cover the mapping of error
 * codes and the COM apartment of a thread.
 */
#include <thread>

#include "fake_fixture.hpp"
#include "platform/audio/apartment.hpp"

namespace {

using namespace fixture;
using namespace tolvo_audio;
using K = AudioErrorKind;

using Devices = FakeAudio;

// The friendly name wins whenever it is a string, even an empty one. The description is used only
// when the friendly name is absent or of another type, and with neither the call fails.
TEST_F(Devices, NamesFromFriendlyNameOrDescription) {
  struct Case {
    const char* what;
    std::optional<pa::PropVariant> friendly, desc;
    std::expected<std::string, std::string> name;
  };
  pa::PropVariant unterminated;
  unterminated.vt = pa::VT_LPWSTR;
  unterminated.wide.assign(32768, u'a');
  pa::PropVariant number;
  number.vt = pa::VT_UI4;
  // An unpaired surrogate in a name is replaced by U+FFFD instead of failing. The z after \xD800
  // also ends the escape; a hex digit there would be read as part of it.
  const Case cases[] = {
      {"friendly", pa::PropVariant::string(u"Mic"), pa::PropVariant::string(u"Desc"), "Mic"},
      {"no friendly", std::nullopt, pa::PropVariant::string(u"Desc"), "Desc"},
      {"empty friendly", pa::PropVariant::string(u""), pa::PropVariant::string(u"Desc"), ""},
      {"not a string", number, pa::PropVariant::string(u"Desc"), "Desc"},
      {"no NUL in 32768 units", unterminated, std::nullopt,
       std::unexpected("Failed to retrieve device name")},
      {"unpaired surrogate", pa::PropVariant::string(u"a\xD800z"), std::nullopt, "a\uFFFDz"},
      {"neither", std::nullopt, std::nullopt, std::unexpected("Failed to retrieve device name")},
  };
  for (const auto& c : cases) {
    // The cases reuse the id m1, so the previous endpoint has to go first.
    fake->clear_endpoints();
    EndpointSpec e = mic(u"m1", u"");
    e.friendly_name = c.friendly;
    e.device_desc = c.desc;
    fake->add_endpoint(e);
    auto got = audio_device_name(endpoint(u"m1"));
    if (c.name) {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(*got, *c.name) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().kind, K::DeviceNotAvailable) << c.what;
      EXPECT_EQ(got.error().display(), c.name.error()) << c.what;
    }
  }
}

// An id is treated more strictly than a name: an unpaired surrogate is an error here, not a
// replacement. Only the start of that message is compared.
TEST_F(Devices, IdentifierConversionAndFailure) {
  fake->add_endpoint(mic(u"{0.0.1}.{abc}", u"A"));
  fake->add_endpoint(mic(u"bad\xDC00", u"B"));
  EndpointSpec failing = mic(u"f", u"C");
  failing.id_error = pa::E_OUTOFMEMORY;
  fake->add_endpoint(failing);
  EXPECT_EQ(audio_device_id(endpoint(u"{0.0.1}.{abc}")).value(), "{0.0.1}.{abc}");
  auto bad = audio_device_id(endpoint(u"bad\xDC00"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, K::BackendError);
  EXPECT_TRUE(bad.error().display().starts_with("Failed to convert device ID to string: "))
      << bad.error().display();
  auto f = audio_device_id(endpoint(u"f"));
  ASSERT_FALSE(f);
  // The number is the HRESULT 0x8007000E printed as a signed 32-bit value.
  EXPECT_EQ(f.error().display(), "Out of memory. (os error -2147024882)");
}

// For the plain tags the bit count alone decides, and only 8 and 16 bit PCM and 32 and 64 bit
// float are accepted. The extensible tag also looks at the sub-format and the valid bits: 32 bits
// with 24 valid is I24, while 32 with 20 valid stays I32.
TEST_F(Devices, MixFormatTable) {
  struct Case {
    std::uint16_t tag, bits, valid;
    pa::Guid sub;
    std::optional<SampleFormat> want;
  };
  const auto PCM = pa::KSDATAFORMAT_SUBTYPE_PCM, FLT = pa::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  const pa::Guid other{1, 2, 3, {}};
  const std::uint16_t P = pa::WAVE_FORMAT_PCM, F = pa::WAVE_FORMAT_IEEE_FLOAT,
                      X = pa::WAVE_FORMAT_EXTENSIBLE;
  const Case cases[] = {
      {P, 8, 0, {}, SampleFormat::U8},        {P, 16, 0, {}, SampleFormat::I16},
      {P, 24, 0, {}, std::nullopt},           {P, 32, 0, {}, std::nullopt},
      {F, 32, 0, {}, SampleFormat::F32},      {F, 64, 0, {}, SampleFormat::F64},
      {F, 16, 0, {}, std::nullopt},           {X, 8, 8, PCM, SampleFormat::U8},
      {X, 16, 16, PCM, SampleFormat::I16},    {X, 24, 24, PCM, SampleFormat::I24},
      {X, 32, 24, PCM, SampleFormat::I24},    {X, 32, 32, PCM, SampleFormat::I32},
      {X, 32, 20, PCM, SampleFormat::I32},    {X, 64, 64, PCM, SampleFormat::I64},
      {X, 32, 32, FLT, SampleFormat::F32},    {X, 64, 64, FLT, SampleFormat::F64},
      {X, 16, 16, FLT, std::nullopt},         {X, 32, 32, other, std::nullopt},
      {2, 16, 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    fake->clear_endpoints();
    EndpointSpec e = mic(u"m", u"M");
    e.client.mix_format.format_tag = c.tag;
    e.client.mix_format.bits_per_sample = c.bits;
    e.client.mix_format.valid_bits_per_sample = c.valid;
    e.client.mix_format.sub_format = c.sub;
    fake->add_endpoint(e);
    auto got = audio_default_input_config(endpoint(u"m"));
    const std::string what = std::format("tag {} bits {} valid {}", c.tag, c.bits, c.valid);
    if (c.want) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().display();
      EXPECT_EQ(got->sample_format, *c.want) << what;
      // The table does not set channels or rate; 2 and 48000 are what mic() gives when they are
      // left out.
      EXPECT_EQ(got->channels, 2) << what;
      EXPECT_EQ(got->sample_rate, 48000u) << what;
    } else {
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().kind, K::UnsupportedConfig);
      EXPECT_EQ(got.error().display(), "Device audio format could not be mapped to a supported format");
    }
  }
}

// Limits are used when the device reports them: at 48000 Hz, 30000 units of 100 ns are 3 ms or 144
// frames, and 20000000 are 2 s or 96000. Otherwise the device period serves as both ends, 100000
// units giving 480. If the period is 0 or fails as well, the range is unknown.
TEST_F(Devices, BufferRanges) {
  using R = std::optional<BufferRange::Frames>;
  struct Case {
    std::optional<std::pair<std::int64_t, std::int64_t>> limits;
    pa::HRESULT limits_error;
    std::int64_t period;
    pa::HRESULT period_error;
    R want;
  } cases[] = {
      {std::pair{30000, 20000000}, pa::S_OK, 100000, pa::S_OK, BufferRange::Frames{144, 96000}},
      {std::nullopt, pa::S_OK, 100000, pa::S_OK, BufferRange::Frames{480, 480}},
      {std::pair{1, 2}, pa::E_FAIL, 100000, pa::S_OK, BufferRange::Frames{480, 480}},
      {std::nullopt, pa::S_OK, 0, pa::S_OK, std::nullopt},
      {std::nullopt, pa::S_OK, 100000, pa::E_FAIL, std::nullopt},
      // Halves round up: 48000 x 104166 x 100 ns is 499.9968 frames, 104167 is 500.0016.
      {std::pair{104166, 104167}, pa::S_OK, 0, pa::S_OK, BufferRange::Frames{500, 500}},
  };
  for (const auto& c : cases) {
    fake->clear_endpoints();
    EndpointSpec e = mic(u"m", u"M");
    e.client.buffer_limits = c.limits;
    e.client.buffer_limits_error = c.limits_error;
    e.client.device_period = c.period;
    e.client.device_period_error = c.period_error;
    fake->add_endpoint(e);
    auto got = audio_default_input_config(endpoint(u"m"));
    // An unknown buffer range does not make the configuration itself fail.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->buffer_range.range, c.want);
  }
  // 227 units at 44100 Hz are 1.00107 frames, which gives 1.
  EXPECT_EQ(frames_from_duration(44100, 227), 1u);
}

// The refusal has to come from the endpoint's flow alone. An unchanged activation count and an
// empty slot show that no client was created to find out.
TEST_F(Devices, RenderEndpointRefusedWithoutTouchingTheSlot) {
  EndpointSpec speaker = mic(u"spk", u"Speaker");
  speaker.flow = pa::DataFlow::eRender;
  fake->add_endpoint(speaker);
  const int before = fake->activations();
  AudioDevice d = endpoint(u"spk");
  EXPECT_FALSE(audio_supports_input(d));
  auto got = audio_default_input_config(d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::UnsupportedOperation);
  EXPECT_EQ(got.error().display(), "Device does not support input");
  EXPECT_EQ(fake->activations(), before);
  EXPECT_EQ(d.slot()->client, nullptr);
}

// Copies of a device share one slot, so reading the configuration through either activates a
// single client. A build takes that client out for the stream, and the next read has to activate a
// second one.
TEST_F(Devices, ConfigReadsShareOneClientUntilABuildTakesIt) {
  fake->add_endpoint(mic(u"m", u"M"));
  AudioDevice d = endpoint(u"m");
  AudioDevice copy = d;
  const int base = fake->activations();
  ASSERT_TRUE(audio_default_input_config(d));
  ASSERT_TRUE(audio_default_input_config(copy));
  EXPECT_EQ(fake->activations(), base + 1);
  {
    auto stream = build_capture_stream<float>(d, {2, 48000, {}}, [](auto, auto) {}, [](auto&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // The count has not moved: the build used the client that the reads had cached.
    EXPECT_EQ(fake->activations(), base + 1);
    EXPECT_EQ(d.slot()->client, nullptr);
  }
  // The slot stays empty after the stream is gone, so the client is not put back.
  ASSERT_TRUE(audio_default_input_config(d));
  EXPECT_EQ(fake->activations(), base + 2);
}

// The listing covers both flows, so the render endpoint is counted too and callers have to filter
// with audio_supports_input. Once it has ended, further calls keep returning nothing.
TEST_F(Devices, ListingEndsAndStaysEnded) {
  fake->add_endpoint(mic(u"a", u"A"));
  EndpointSpec out = mic(u"b", u"B");
  out.flow = pa::DataFlow::eRender;
  fake->add_endpoint(out);
  auto list = audio_enumerate_devices();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 2u);
  auto first = audio_devices_next(*list);
  auto second = audio_devices_next(*list);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(audio_supports_input(*first));
  EXPECT_FALSE(audio_supports_input(*second));
  EXPECT_FALSE(audio_devices_next(*list));
  EXPECT_FALSE(audio_devices_next(*list));
  // A snapshot: a later endpoint does not appear in it.
  fake->add_endpoint(mic(u"c", u"C"));
  EXPECT_FALSE(audio_devices_next(*list));
}

TEST_F(Devices, ListingFailuresCarryTheirContext) {
  fake->enum_error = pa::E_ACCESSDENIED;
  auto a = audio_enumerate_devices();
  // Cleared so that the second listing gets past enumeration and fails at the count instead.
  fake->enum_error = pa::S_OK;
  fake->count_error = pa::AUDCLNT_E_SERVICE_NOT_RUNNING;
  auto b = audio_enumerate_devices();
  fake->count_error = pa::S_OK;
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, K::BackendError);
  EXPECT_EQ(a.error().display(),
            "Failed to enumerate audio endpoints: Access is denied. (os error -2147024891)");
  ASSERT_FALSE(b);
  // The kind follows the code and the context only adds a prefix: the same call gives BackendError
  // for one code and HostUnavailable for the other.
  EXPECT_EQ(b.error().kind, K::HostUnavailable);
  EXPECT_TRUE(b.error().display().starts_with("Failed to get device count: OS Error -2004287472"));
}

TEST_F(Devices, DefaultInputFollowsTheSystemDefault) {
  fake->add_endpoint(mic(u"a", u"Alpha"));
  fake->add_endpoint(mic(u"b", u"Beta"));
  // Endpoints exist but none is marked as default, so there is no default device.
  EXPECT_FALSE(audio_default_input_device());
  fake->set_default(pa::DataFlow::eCapture, u"a");
  auto d = audio_default_input_device();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind(), AudioDevice::Kind::DefaultInput);
  EXPECT_EQ(audio_endpoint_data_flow(*d), pa::DataFlow::eCapture);
  EXPECT_EQ(audio_device_name(*d).value(), "Alpha");
  // The same device object now answers for b. It holds no fixed endpoint but looks up the current
  // default on each of these calls.
  fake->set_default(pa::DataFlow::eCapture, u"b");
  EXPECT_EQ(audio_device_id(*d).value(), "b");
  // With the default gone, the object made earlier is still there, but its name and id can no
  // longer be resolved.
  fake->remove_endpoint(u"b");
  EXPECT_FALSE(audio_default_input_device());
  for (auto r : {audio_device_name(*d), audio_device_id(*d)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::DeviceNotAvailable);
    EXPECT_EQ(r.error().display(), "Default device not found");
  }
}

// The default input goes through the asynchronous activation path, which has its own counter. One
// channel at 16000 Hz differs from the fixture's usual 2 and 48000, so the values must come from
// this endpoint.
TEST_F(Devices, DefaultInputClientComesFromAsynchronousActivation) {
  fake->add_endpoint(mic(u"a", u"Alpha", 1, 16000));
  fake->set_default(pa::DataFlow::eCapture, u"a");
  auto d = audio_default_input_device();
  ASSERT_TRUE(d);
  const int base = fake->async_activations();
  auto format = audio_default_input_config(*d);
  ASSERT_TRUE(format) << format.error().display();
  EXPECT_EQ(format->channels, 1);
  EXPECT_EQ(format->sample_rate, 16000u);
  EXPECT_EQ(fake->async_activations(), base + 1);
}

// Each mode breaks activation at a different point, and each has to come back as its own code. A
// call can succeed and still yield no operation, a failed result, no interface or one of the wrong
// type.
TEST_F(Devices, ActivationOutcomes) {
  using A = pa::fake::Activation;
  struct Case {
    A mode;
    pa::HRESULT want;
  } cases[] = {
      {A::NullOperation, pa::E_POINTER},
      {A::ResultFails, pa::E_ACCESSDENIED},
      {A::NoInterface, pa::AUDCLNT_E_DEVICE_INVALIDATED},
      {A::NotAudioClient, pa::E_NOINTERFACE},
      {A::FailCall, pa::E_ACCESSDENIED},
  };
  fake->add_endpoint(mic(u"a", u"Alpha"));
  fake->set_default(pa::DataFlow::eCapture, u"a");
  // Used by the two modes that report an injected code, ResultFails and FailCall.
  fake->activation_error = pa::E_ACCESSDENIED;
  const std::u16string path = pa::guid_to_string(pa::DEVINTERFACE_AUDIO_CAPTURE);
  for (const auto& c : cases) {
    fake->activation = c.mode;
    auto r = audio_activate_interface(path, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << int(c.mode);
  }
  // The same path succeeds once the fake completes normally, here without a timeout value.
  fake->activation = A::Complete;
  EXPECT_TRUE(audio_activate_interface(path, std::nullopt));
}

TEST_F(Devices, ActivationThatNeverCompletesTimesOut) {
  fake->add_endpoint(mic(u"a", u"Alpha"));
  fake->set_default(pa::DataFlow::eCapture, u"a");
  fake->activation = pa::fake::Activation::Never;
  auto d = audio_default_input_device();
  ASSERT_TRUE(d);
  // The fake never completes the operation, so only the 50 ms timeout can end this call.
  auto r = audio_build_client(*d, std::chrono::milliseconds(50));
  fake->activation = pa::fake::Activation::Complete;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::BackendError);
  EXPECT_EQ(r.error().display(),
            "This operation returned because the timeout period expired. (os error -2147023436)");
  // A timed-out activation leaves nothing in the slot, so a later attempt starts afresh.
  EXPECT_EQ(d->slot()->client, nullptr);
}

// Context is put in front of the text while the kind still comes from the underlying code. The
// first endpoint activates but fails on its mix format; the second already fails on activation, so
// the two prefixes name different steps.
TEST_F(Devices, ContextComposition) {
  EndpointSpec e = mic(u"m", u"M");
  e.client.mix_format_error = pa::AUDCLNT_E_DEVICE_INVALIDATED;
  fake->add_endpoint(e);
  EndpointSpec dead = mic(u"d", u"D");
  dead.activate_error = pa::AUDCLNT_E_DEVICE_IN_USE;
  fake->add_endpoint(dead);
  auto mix = audio_default_input_config(endpoint(u"m"));
  ASSERT_FALSE(mix);
  EXPECT_EQ(mix.error().kind, K::DeviceNotAvailable);
  EXPECT_EQ(mix.error().display(),
            "Failed to get mix format: OS Error -2004287484 (FormatMessageW() has no text for "
            "this code) (os error -2004287484)");
  auto busy = audio_default_input_config(endpoint(u"d"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, K::DeviceBusy);
  EXPECT_TRUE(busy.error().display().starts_with("Failed to get audio client: OS Error -2004287478"))
      << busy.error().display();
}

// Needs no fake, as the mapping depends on the code alone. Codes without a kind of their own end
// up as BackendError, among them E_ACCESSDENIED, which does not become PermissionDenied, and even
// 0.
TEST(ErrorKinds, CodeTable) {
  using namespace platform::audio;
  struct Case {
    HRESULT code;
    K kind;
  } cases[] = {
      {AUDCLNT_E_NOT_INITIALIZED, K::UnsupportedOperation},
      {AUDCLNT_E_ALREADY_INITIALIZED, K::UnsupportedOperation},
      {AUDCLNT_E_WRONG_ENDPOINT_TYPE, K::UnsupportedOperation},
      {AUDCLNT_E_NOT_STOPPED, K::UnsupportedOperation},
      {AUDCLNT_E_DEVICE_INVALIDATED, K::DeviceNotAvailable},
      {AUDCLNT_E_ENDPOINT_CREATE_FAILED, K::DeviceNotAvailable},
      {AUDCLNT_E_DEVICE_IN_USE, K::DeviceBusy},
      {AUDCLNT_E_SERVICE_NOT_RUNNING, K::HostUnavailable},
      {AUDCLNT_E_UNSUPPORTED_FORMAT, K::UnsupportedConfig},
      {AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED, K::UnsupportedConfig},
      {AUDCLNT_E_EXCLUSIVE_MODE_ONLY, K::UnsupportedConfig},
      {AUDCLNT_E_BUFFER_SIZE_ERROR, K::UnsupportedConfig},
      {AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, K::UnsupportedConfig},
      {AUDCLNT_E_INVALID_DEVICE_PERIOD, K::UnsupportedConfig},
      {AUDCLNT_E_RESOURCES_INVALIDATED, K::StreamInvalidated},
      {AUDCLNT_E_BUFFER_TOO_LARGE, K::BackendError},
      {E_ACCESSDENIED, K::BackendError},
      {0, K::BackendError},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_hresult_kind(c.code), c.kind) << c.code;
  EXPECT_EQ(audio_error_description(K::Xrun), "A buffer underrun or overrun occurred.");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((AudioError{K::Other, std::nullopt}.display()), "An error occurred.");
  EXPECT_EQ(sample_format_name(SampleFormat::DsdU32), "DsdU32");
  // Pins the enumerator's value, because sample_format_name uses it as an index into its table.
  EXPECT_EQ(static_cast<int>(SampleFormat::DsdU32), 14);
}

// The second com_thread_init on a thread adds no nesting, so the depth stays 1 and one teardown
// balances it.
TEST_F(Devices, ApartmentIsTornDownWhenTheThreadEnds) {
  const auto before = pa::apartment_counts();
  std::thread t([] {
    com_thread_init();
    com_thread_init();
    EXPECT_EQ(pa::apartment_depth(), 1);
  });
  // The teardown happens as the thread ends, so the counts can be compared only after the join.
  t.join();
  const auto after = pa::apartment_counts();
  EXPECT_EQ(after.initialized - before.initialized, 1u);
  EXPECT_EQ(after.uninitialized - before.uninitialized, 1u);

  // A thread that already holds the other model keeps it, and nothing is
  // uninitialised for it.
  const auto mid = pa::apartment_counts();
  // COM refuses to change a thread's model once it is set, and a refused initialisation must not
  // be balanced by an uninitialise. The count therefore has to stay where it was.
  std::thread other([] {
    pa::co_initialize_ex(pa::ApartmentModel::MultiThreaded);
    com_thread_init();
  });
  other.join();
  EXPECT_EQ(pa::apartment_counts().uninitialized, mid.uninitialized);
}

}  // namespace
