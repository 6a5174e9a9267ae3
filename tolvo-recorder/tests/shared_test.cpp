/*
 * Checks the state that the recorder's threads share: the single failure slot, the details added
 * to errors, and the callback that receives stream errors. The first failure recorded wins and
 * sends one wake-up command to the device thread's channel. The stream callback either counts an
 * error, drops it or forwards it as a command, depending on its kind.
 */
#include <gtest/gtest.h>

#include <thread>

#include "capture/engine/shared.hpp"

namespace {

using namespace tolvo_recorder;
namespace ch = platform::channel;

TEST(RecorderShared, FirstOfTwoSimultaneousFailuresWinsAndWakesOnce) {
  auto [tx, rx] = ch::unbounded<DeviceCommand>();
  RecorderShared shared(std::make_shared<platform::clock::BootClock>(), tx);
  tx.reset();
  std::optional<RecorderError> a, b;
  // set_failure returns the failure that stands, not the one passed in, so both threads get the
  // winner's kind whichever runs first.
  std::thread t1([&] { a = set_failure(shared, RecorderError(ErrorKind::Stalled)); });
  std::thread t2([&] { b = set_failure(shared, RecorderError(ErrorKind::NoAudio)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind(), b->kind());
  EXPECT_EQ(shared.failure.get()->kind(), a->kind());
  int wakes = 0;
  // Drains the channel until try_recv reports it empty; the losing thread must not have added a
  // second wake-up.
  while (auto cmd = rx.try_recv())
    wakes += std::holds_alternative<DeviceCommand::FailureRecorded>(cmd->command);
  EXPECT_EQ(wakes, 1);
}

TEST(RecorderShared, ErrorsCarryDeviceAndElapsedOnceKnown) {
  auto clock = std::make_shared<platform::clock::TestClock>();
  RecorderShared shared(clock);
  const auto early = make_recorder_error(shared, ErrorKind::Backend);
  // Nothing is known yet, so the error carries neither field instead of made-up values.
  EXPECT_FALSE(early.device() || early.elapsed());
  shared.device_info.set(DeviceInfo{"wasapi:x", "Mic", "WASAPI", 1, 0, true, true});
  shared.stream_started_at.set(clock->now());
  clock->advance(std::chrono::seconds(3));
  const auto later = make_recorder_error(shared, ErrorKind::DeviceLost);
  ASSERT_TRUE(later.device() && later.elapsed());
  EXPECT_GE(*later.elapsed(), std::chrono::seconds(3));
  // The device info can be set once: a second set returns false and leaves the first value in
  // place.
  EXPECT_FALSE(shared.device_info.set(DeviceInfo{}));
  EXPECT_EQ(shared.device_info.get()->name, "Mic");
}

TEST(RecorderShared, StreamErrorCallback) {
  auto [tx, rx] = ch::unbounded<DeviceCommand>();
  auto shared = std::make_shared<RecorderShared>(std::make_shared<platform::clock::BootClock>());
  auto callback = make_stream_error_callback(tx, shared);
  callback({BackendErrorKind::Overrun, "A buffer overrun or underrun occurred"});
  // Overruns are ignored until a callback has carried audio; the same error counts after
  // `callbacks_with_audio` is raised.
  EXPECT_EQ(shared->platform_xruns.load(), 0u);  // before any audio
  shared->callbacks_with_audio = 1;
  callback({BackendErrorKind::Overrun, "A buffer overrun or underrun occurred"});
  EXPECT_EQ(shared->platform_xruns.load(), 1u);
  callback({BackendErrorKind::RealtimeRefused, "x"});
  // Covers all three calls so far: neither the overruns nor the refused realtime priority may put
  // a command on the channel.
  EXPECT_EQ(rx.try_recv().error(), ch::RecvError::Empty);
  callback({BackendErrorKind::Unavailable, "gone"});
  auto cmd = rx.try_recv();
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(std::holds_alternative<DeviceCommand::StreamError>(cmd->command));
  EXPECT_EQ(std::get<DeviceCommand::StreamError>(cmd->command).error.message, "gone");
}

}  // namespace
