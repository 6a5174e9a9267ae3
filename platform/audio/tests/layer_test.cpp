/*
 * Tests the audio layer's building blocks: auto-reset events and waits on several of them, result
 * codes with their texts, GUID text, and the per-thread apartment count.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/apartment.hpp"
#include "platform/audio/event.hpp"
#include "platform/audio/hresult.hpp"
#include "platform/audio/types.hpp"

namespace {

namespace pa = platform::audio;

TEST(Events, LowestSignalledIndexWinsAndOnlyItsSignalIsConsumed) {
  auto a = pa::Event::create(), b = pa::Event::create(), c = pa::Event::create();
  pa::Event* list[] = {a.get(), b.get(), c.get()};
  ASSERT_TRUE(c->set());
  ASSERT_TRUE(b->set());
  ASSERT_TRUE(b->set());  // auto-reset: two sets before a wait are one signal
  // b (1) and c (2) are both signalled, so index 1 wins and c keeps its signal. The second wait
  // returning 2 shows that b's two sets left nothing behind.
  EXPECT_EQ(pa::wait_for_multiple(list), 1);
  EXPECT_EQ(pa::wait_for_multiple(list), 2);
  EXPECT_FALSE(a->try_consume());
  EXPECT_FALSE(b->try_consume());
  EXPECT_FALSE(c->try_consume());
}

TEST(Events, WaitBlocksUntilAnotherThreadSignals) {
  auto a = pa::Event::create(), b = pa::Event::create();
  pa::Event* list[] = {a.get(), b.get()};
  std::thread t([&] {
    // The delay lets the main thread reach the wait first. If it does not, the signal is kept and
    // the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b->set();
  });
  EXPECT_EQ(pa::wait_for_multiple(list), 1);
  t.join();
}

TEST(Events, WaitFailureAndSetFailure) {
  auto a = pa::Event::create(), b = pa::Event::create();
  pa::Event* list[] = {a.get(), b.get()};
  b->fail_waits();
  EXPECT_EQ(pa::wait_for_multiple(list), pa::WAIT_FAILED);
  a->fail_sets(true);
  EXPECT_FALSE(a->set());
  // An empty list can never be signalled, so the wait has to fail instead of blocking.
  EXPECT_EQ(pa::wait_for_multiple(std::span<pa::Event* const>{}), pa::WAIT_FAILED);
}

TEST(Codes, SystemTextsAndFallback) {
  struct Case {
    pa::HRESULT code;
    const char* text;
  } cases[] = {
      {pa::E_ACCESSDENIED, "Access is denied."},
      {pa::HRESULT_ERROR_NOT_FOUND, "Element not found."},
      {pa::HRESULT_ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
      {pa::E_POINTER, "Invalid pointer."},
      {pa::E_OUTOFMEMORY, "Out of memory."},
      {pa::AUDCLNT_E_DEVICE_INVALIDATED,
       "OS Error -2004287484 (FormatMessageW() has no text for this code)"},
      {pa::AUDCLNT_E_SERVICE_NOT_RUNNING,
       "OS Error -2004287472 (FormatMessageW() has no text for this code)"},
      {0, "OS Error 0 (FormatMessageW() has no text for this code)"},
  };
  // Codes without a text fall back to the signed decimal value: 0x88890004 prints as -2004287484.
  for (const auto& c : cases) EXPECT_EQ(pa::system_message(c.code), c.text) << c.code;
  // The low 16 bits carry the Win32 error: 0x490 is 1168, 0x5B4 is 1460.
  EXPECT_EQ(pa::HRESULT_ERROR_NOT_FOUND, pa::hr(0x80070490));
  EXPECT_EQ(pa::HRESULT_ERROR_TIMEOUT, pa::hr(0x800705B4));
}

TEST(Guids, DefaultCapturePathText) {
  EXPECT_EQ(pa::guid_to_string(pa::DEVINTERFACE_AUDIO_CAPTURE),
            u"{2EEF81BE-33FA-4800-9670-1CD474972C3F}");
}

TEST(Apartment, ResultsPerThread) {
  // A fresh thread starts with no apartment and leaves the test runner's own thread untouched.
  std::thread t([] {
    EXPECT_EQ(pa::co_initialize_ex(pa::ApartmentModel::SingleThreaded), pa::S_OK);
    EXPECT_EQ(pa::co_initialize_ex(pa::ApartmentModel::SingleThreaded), pa::S_FALSE);
    EXPECT_EQ(pa::co_initialize_ex(pa::ApartmentModel::MultiThreaded), pa::RPC_E_CHANGED_MODE);
    // S_FALSE still counts and needs its own co_uninitialize; the refused change of model does
    // not, so three calls give depth 2.
    EXPECT_EQ(pa::apartment_depth(), 2);
    pa::co_uninitialize();
    pa::co_uninitialize();
    EXPECT_EQ(pa::apartment_depth(), 0);
    // Once the depth is back to 0, the thread may choose the other model.
    EXPECT_EQ(pa::co_initialize_ex(pa::ApartmentModel::MultiThreaded), pa::S_OK);
    pa::co_uninitialize();
  });
  t.join();
}

}  // namespace
