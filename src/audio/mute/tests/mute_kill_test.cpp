// The mute marker against kills: a child process mutes and unmutes the
// playback device for recordings in a loop (the device's state kept in a
// file, as a real device keeps it across our process) and is killed with
// SIGKILL at moments drawn from a seeded generator. After every kill the
// next start's repair leaves the device unmuted and no marker behind.
#include "audio/mute/mute.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace vocarin::audio;

namespace {

// One device, "sink-1", whose mute flag is one byte of a file.
class FileDevice final : public EndpointMuteControl {
 public:
  explicit FileDevice(const fs::path& state) : fd_(::open(state.c_str(), O_RDWR | O_CREAT, 0600)) {}
  ~FileDevice() override { ::close(fd_); }
  std::optional<std::string> default_render_endpoint_id() override { return "sink-1"; }
  std::optional<bool> endpoint_is_muted(const std::string& id) override {
    if (id != "sink-1") return std::nullopt;
    char c = '0';
    if (::pread(fd_, &c, 1, 0) < 0) return std::nullopt;
    return c == '1';
  }
  void endpoint_set_muted(const std::string& id, bool muted) override {
    if (id != "sink-1") return;
    const char c = muted ? '1' : '0';
    (void)!::pwrite(fd_, &c, 1, 0);
  }

 private:
  int fd_;
};

TEST(MuteKill, NextStartRepairsAMuteLeftByAKilledRecording) {
  std::string pattern = (fs::temp_directory_path() / "mute-kill-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path marker = dir / kMuteMarkerName;
  const fs::path device = dir / "device.state";
  FileDevice(device).endpoint_set_muted("sink-1", false);

  std::mt19937 random(7);
  std::uniform_int_distribution<int> moment_us(0, 5000);
  constexpr int kKills = 300;
  int left_muted = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // Every fourth child is killed while its recording holds the device
    // muted, so the repair is always exercised; the others at a random
    // moment of their mute and unmute loop, once it has started.
    const bool hold_muted = kill % 4 == 0;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      MuteStateImpl state(std::make_unique<FileDevice>(device), marker);
      state.mute_for_recording();
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      if (hold_muted)
        for (;;) ::pause();
      for (;;) {
        state.unmute_after_recording();
        state.mute_for_recording();
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    if (!hold_muted) std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (FileDevice(device).endpoint_is_muted("sink-1") == true) ++left_muted;

    auto restored = restore_mute_marker(std::make_unique<FileDevice>(device), marker);
    EXPECT_EQ(FileDevice(device).endpoint_is_muted("sink-1"), std::optional<bool>(false)) << "kill " << kill;
    EXPECT_FALSE(fs::exists(marker)) << "kill " << kill;
    EXPECT_FALSE(restored->muted());
  }
  std::printf("mute marker: %d kills survived, %d of them left the device muted and were repaired\n", kKills,
              left_muted);
  EXPECT_GT(left_muted, 0);
  fs::remove_all(dir);
}

}  // namespace
