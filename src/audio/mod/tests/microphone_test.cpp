// The audio commands' records and answers, the output list's default
// marks, and the device watcher over a scripted listing.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "kit/app/idle_audio.hpp"
#include "audio/feedback/feedback.hpp"
#include "audio/mod/audio_commands.hpp"
#include "audio/mod/tests/audio_app_kit.hpp"

namespace vocarin::audio {
namespace {

namespace tr = tolvo_recorder;
using namespace std::chrono_literals;

// Answers at once with fixed values, so these tests need no sound device. The number of closes is
// what the watcher tests read from it.
class CountingAudio final : public testkit::IdleAudio {
 public:
  // A quarter is exact in binary, so it can be compared for equality, and it differs from the 0
  // given without a manager.
  float level() const override { return 0.25f; }
  void close_idle_recorder() override { ++closes; }
  // The completion runs before this returns, on the caller's thread.
  void list_microphones(const desktop::AppHandle&, Completion<std::vector<MicrophoneInfo>> done) override {
    done(std::vector<MicrophoneInfo>{});
  }
  void test_microphone(const desktop::AppHandle&, Completion<MicrophoneTest> done) override { done(MicrophoneTest{}); }
  void list_output_devices(const desktop::AppHandle&, Completion<std::vector<OutputDevice>> done) override {
    done(std::vector<OutputDevice>{});
  }
  // Atomic because the close may come from another thread than the one that reads the total.
  std::atomic<int> closes{0};
};

TEST(MicrophoneRecords, JsonInMemberOrder) {
  // The whole string is compared, which fixes the member order, the null for an absent channel
  // count and, below, Cyrillic written without escapes.
  EXPECT_EQ(serialize_microphone_info({"usb:1", "Desk Mic", true, std::nullopt}),
            R"({"id":"usb:1","name":"Desk Mic","is_default":true,"channels":null})");
  EXPECT_EQ(serialize_microphone_info({"a", "Микрофон", false, 2}),
            R"({"id":"a","name":"Микрофон","is_default":false,"channels":2})");
  EXPECT_EQ(serialize_microphone_test({0.5f, true, false}), R"({"peak":0.5,"sound_heard":true,"speech_detected":false})");
  // A float of 0.7 widened to double is about 0.699999988; the expected text requires the short
  // float form.
  EXPECT_EQ(serialize_microphone_test({0.7f, false, true}), R"({"peak":0.7,"sound_heard":false,"speech_detected":true})");
  // Of these values the id, name, channel count (4) and first flag (the default mark) reach the
  // record; the rest is dropped.
  const tr::DeviceInfo d{"id-1", "Name", "WASAPI", 4, 0, true, true};
  const auto infos = microphone_infos({d});
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(serialize_microphone_info(infos[0]), R"({"id":"id-1","name":"Name","is_default":true,"channels":4})");
}

TEST(MicrophoneCommands, WithoutAnAudioManager) {
  testing::AudioApp app;
  std::promise<std::expected<MicrophoneTest, std::string>> answer;
  // The lambda holds the promise by reference, and the blocking get() below keeps it alive until
  // the answer has come.
  test_microphone_command(app.app(), [&](auto r) { answer.set_value(std::move(r)); });
  auto r = answer.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Аудио недоступно");
  EXPECT_EQ(get_audio_level(app.app()), 0.0f);

  testing::AudioApp with([](const desktop::AppHandle& a) {
    // The state is registered under the interface type named here, not under CountingAudio.
    a.register_state<vocarin::AudioManager>(std::make_shared<CountingAudio>());
  });
  EXPECT_EQ(get_audio_level(with.app()), 0.25f);
  // A stand-in manager without the recording operations cannot test.
  std::promise<std::expected<MicrophoneTest, std::string>> again;
  test_microphone_command(with.app(), [&](auto r) { again.set_value(std::move(r)); });
  EXPECT_EQ(again.get_future().get().error(), "Аудио недоступно");
}

TEST(MicrophoneOutputs, DefaultIsMarkedByName) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> listed;
    std::vector<OutputDevice> expected;
  };
  // Marking goes by name: in the third case both "Speakers" come out as default although only the
  // first was listed so. In the fourth the default has no name and is dropped, which leaves a list
  // without a default.
  const Case cases[] = {
      {"no default", {{"A", false}, {"B", false}}, {{"A", false}, {"B", false}}},
      {"one default", {{"A", false}, {"B", true}}, {{"A", false}, {"B", true}}},
      {"two of the default's name", {{"Speakers", true}, {"HDMI", false}, {"Speakers", false}},
       {{"Speakers", true}, {"HDMI", false}, {"Speakers", true}}},
      {"unreadable names are left out", {{"", true}, {"A", false}}, {{"A", false}}},
  };
  for (const Case& c : cases) {
    const auto got = output_devices_of(c.listed);
    // Stops the test on a size mismatch, before the loop could index past the end of the expected
    // list.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.expected[i].name) << c.what;
      EXPECT_EQ(got[i].is_default, c.expected[i].is_default) << c.what;
    }
  }
}

using Listing = std::expected<std::vector<tr::DeviceInfo>, tr::RecorderError>;

// The id and the default flag are what the watcher compares; the name and channel count are
// parameters so that a case can change them and expect no event.
tr::DeviceInfo dev(std::string id, bool is_default, std::string name = "Mic", std::optional<std::uint16_t> ch = 1) {
  return tr::DeviceInfo{std::move(id), std::move(name), "WASAPI", ch, 0, is_default, true};
}

// Plays the listings in order, the last one from then on; counts calls.
struct Script {
  // The watcher's thread calls next() while the test's thread polls count(), so both take this
  // lock.
  std::mutex mutex;
  std::deque<Listing> left;
  std::optional<Listing> last;
  int calls = 0;
  Listing next() {
    std::lock_guard lock(mutex);
    ++calls;
    // With listings A and B, calls one and two give A and B, and call three onwards gives B again.
    // The script needs at least one listing, since an empty one would leave nothing to dereference
    // below.
    if (!left.empty()) {
      last = left.front();
      left.pop_front();
    }
    return *last;
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct WatcherRun {
  int events = 0;
  int closes = 0;
};

// Runs a real watcher thread over the scripted listings, stops it, and reports how many events
// reached the window and how often the idle recorder was closed.
WatcherRun watch(std::vector<Listing> listings) {
  auto audio = std::make_shared<CountingAudio>();
  testing::AudioApp app([&](const desktop::AppHandle& a) { a.register_state<vocarin::AudioManager>(audio); });
  auto script = std::make_shared<Script>();
  const int total = int(listings.size());
  for (auto& l : listings) script->left.push_back(std::move(l));
  WatcherOptions options;
  // A short period lets a script of several listings finish well within the five seconds that
  // eventually() waits by default.
  options.period = 2ms;
  options.list = [script] { return script->next(); };
  std::stop_source stop;
  std::thread watcher([&, token = stop.get_token()] { device_watcher_thread(app.app(), options, token); });
  // The two extra calls repeat the last listing: with 2 listings the wait is for 4 calls, so the
  // second has been handed out three times. An event for an unchanged repeat would therefore show
  // up in the total.
  EXPECT_TRUE(testing::eventually([&] { return script->count() >= total + 2; }));
  stop.request_stop();
  // The thread uses the application and the options by reference, so it must end before they go
  // out of scope. The totals are read after this, when it can no longer add to them.
  watcher.join();
  WatcherRun run;
  run.closes = audio->closes;
  // Reading the events drains the backend first, so those still queued when the thread ended are
  // counted.
  const auto payloads = app.events("microphones-changed-event");
  run.events = int(payloads.size());
  for (const auto& p : payloads) EXPECT_EQ(p, "{}");
  return run;
}

TEST(MicrophoneWatcher, ChangesCountByIdsAndDefaultsInOrder) {
  const tr::RecorderError failure(tr::ErrorKind::Backend);
  struct Case {
    const char* what;
    std::vector<Listing> listings;
    int events;
  };
  // A first listing that succeeds is the starting point and gives no event. A first listing that
  // fails fixes an empty starting point, so the later success counts as one change. Plugging and
  // unplugging goes from {a} to {a, usb} and back, which makes 2.
  const Case cases[] = {
      {"nothing changes", {std::vector{dev("a", true), dev("b", false)}}, 0},
      {"another order is a change",
       {std::vector{dev("a", true), dev("b", false)}, std::vector{dev("b", false), dev("a", true)}}, 1},
      {"a rename or a channel count is not",
       {std::vector{dev("a", true), dev("b", false)}, std::vector{dev("a", true, "Renamed"), dev("b", false, "Mic", 2)}},
       0},
      {"the default switched",
       {std::vector{dev("a", true), dev("b", false)}, std::vector{dev("a", false), dev("b", true)}}, 1},
      {"plugged and unplugged",
       {std::vector{dev("a", true)}, std::vector{dev("a", true), dev("usb", false)}, std::vector{dev("a", true)}}, 2},
      {"a failed listing keeps the snapshot",
       {std::vector{dev("a", true)}, std::unexpected(failure), std::vector{dev("a", true)}}, 0},
      {"a failed first listing, then a success, is one change",
       {std::unexpected(failure), std::unexpected(failure), std::vector{dev("a", true)}}, 1},
  };
  for (const Case& c : cases) {
    const WatcherRun run = watch(c.listings);
    EXPECT_EQ(run.events, c.events) << c.what;
    // A change both emits the event and closes the idle recorder, hence the same number for both.
    EXPECT_EQ(run.closes, c.events) << c.what;
  }
}

}  // namespace
}  // namespace vocarin::audio
