// The scripted audio system, installed once per test process.
#pragma once

#include <gtest/gtest.h>

#include "platform/audio/fake/fake_audio.hpp"
#include "tolvo_audio/device.hpp"
#include "tolvo_audio/stream.hpp"

namespace fixture {

namespace pa = platform::audio;
using pa::fake::EndpointSpec;
using pa::fake::FakeSystem;
using pa::fake::bytes_of;

// The local static runs install() on the first call only, so every test in the process works on
// the same system and its state carries over.
inline std::shared_ptr<FakeSystem> fake_system() {
  static const std::shared_ptr<FakeSystem> system = FakeSystem::install();
  return system;
}

// The mix format is float at the given channels and rate. A test that needs another format changes
// the endpoint afterwards.
inline EndpointSpec mic(std::u16string id, std::u16string name, std::uint16_t channels = 2,
                        std::uint32_t rate = 48000) {
  EndpointSpec e;
  e.id = std::move(id);
  e.flow = pa::DataFlow::eCapture;
  e.friendly_name = pa::PropVariant::string(name);
  e.client.mix_format = pa::float_format(channels, rate);
  return e;
}

class FakeAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fake_system();
    // Undoes what the previous test left behind. Only these settings are reset, so a test that
    // sets another one, such as register_error, must put it back.
    fake->clear_endpoints();
    fake->activation = pa::fake::Activation::Complete;
    fake->default_error = pa::S_OK;
    fake->fail_event_creation = 0;
  }
  // An endpoint handle as a listing gives it.
  tolvo_audio::AudioDevice endpoint(std::u16string_view id) {
    return tolvo_audio::AudioDevice::endpoint(fake->device_for(id));
  }

  std::shared_ptr<FakeSystem> fake;
};

}  // namespace fixture
