// Live audio over a fake transcription service and overlay in the headless
// application.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "audio/live/live_audio.hpp"
#include "audio/mod/tests/audio_app_kit.hpp"
#include "kit/app/idle_transcription.hpp"

namespace vocarin::audio {
namespace {

using namespace std::chrono_literals;

// Records what the worker passes in and can stop it inside a feed, so that a test decides what
// happens while the feed runs. The mutex and the one condition variable cover both directions: the
// worker reports that it is in a feed, and the test releases it.
class FakeService final : public testkit::IdleTranscription {
 public:

  bool selected_model_streams() override { return streams; }
  std::expected<void, std::string> preload_selected_model() override {
    if (preload_error) return std::unexpected(std::string("Модель не выбрана"));
    return {};
  }
  std::expected<void, std::string> live_stream_begin(std::optional<std::string> title) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
    return {};
  }
  // The samples are recorded before the wait, so a held or failing feed already counts. The texts
  // carry the feed's number: the second feed returns "c2" and "t2".
  std::expected<LiveText, std::string> live_stream_feed(std::vector<float> samples) override {
    std::unique_lock lock(mutex);
    feeds.push_back(std::move(samples));
    const std::size_t n = feeds.size();
    in_feed = true;
    changed.notify_all();
    // The wait releases the mutex, so the test can read the feeds and call set_hold while the
    // worker stands here.
    changed.wait(lock, [&] { return !hold; });
    in_feed = false;
    changed.notify_all();
    if (fail_feed) return std::unexpected(std::string("Модель не загружена"));
    return LiveText{"c" + std::to_string(n), "t" + std::to_string(n)};
  }

  // A held worker cannot end, so a test has to release it before a join can return.
  void set_hold(bool h) {
    std::lock_guard lock(mutex);
    hold = h;
    changed.notify_all();
  }
  // Call it with the hold set; otherwise the feed may begin and end unnoticed between two checks.
  // It gives up with false after 5 s.
  bool wait_in_feed(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return in_feed && feeds.size() == count; });
  }
  std::vector<std::vector<float>> fed() {
    std::lock_guard lock(mutex);
    return feeds;
  }

  // The tests write these three switches without the mutex, so they have to be set before
  // start_live_worker creates the thread.
  bool streams = true;
  bool preload_error = false;
  bool fail_feed = false;
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool in_feed = false;
  std::vector<std::vector<float>> feeds;
  std::vector<std::optional<std::string>> titles;
};

// The worker calls it from its own thread, hence the mutex. The expectations fix what a live
// update looks like, and each one is kept as a single string such as "c2/t2".
class FakeOverlay final : public Overlay {
 public:
  void overlay_settle(const desktop::AppHandle&) override {}
  void overlay_show_message(const desktop::AppHandle&, std::string) override {}
  void overlay_show_recording(const desktop::AppHandle&) override {}
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase phase, std::string committed, std::string tentative,
                         std::optional<std::string> message, bool live) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(phase, OverlayPhase::recording);
    EXPECT_FALSE(message);
    EXPECT_TRUE(live);
    shown.push_back(committed + "/" + tentative);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }
  std::mutex mutex;
  std::vector<std::string> shown;
};

struct LiveRig {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
  // The set-up function uses the service and the overlay through this, so both must be declared
  // before the application.
  testing::AudioApp app{[this](const desktop::AppHandle& a) {
    a.register_state<TranscriptionService>(service);
    a.register_state<Overlay>(overlay);
    a.register_state<vocarin::LiveSlot>(std::make_shared<LiveSlotImpl>());
  }};

  // Drop the sender before calling this, or the worker never ends. A missing handle or an
  // exception in the worker fails the test; a stream that cannot be finished only gives false.
  bool join() {
    auto handle = live_slot_take(app.app());
    EXPECT_TRUE(handle);
    if (!handle) return false;
    auto r = handle->join();
    EXPECT_TRUE(r);
    return r && *r;
  }
};

TEST(LiveAudio, NoChannelWithoutAStreamingModelOrAService) {
  LiveRig rig;
  rig.service->streams = false;
  EXPECT_FALSE(start_live_worker(rig.app.app(), "Title"));
  EXPECT_FALSE(rig.app.app().require_state<vocarin::LiveSlot>()->occupied());
  EXPECT_FALSE(live_slot_take(rig.app.app()));

  // The second application has a slot but no transcription service, which must give the same empty
  // sender as a model that does not stream.
  testing::AudioApp bare([](const desktop::AppHandle& a) {
    a.register_state<vocarin::LiveSlot>(std::make_shared<LiveSlotImpl>());
  });
  EXPECT_FALSE(start_live_worker(bare.app(), std::nullopt));
  EXPECT_FALSE(bare.app().require_state<vocarin::LiveSlot>()->occupied());
}

// The first feed is held with {1, 1} while 2, 3 and 4 are queued as separate blocks. After the
// release the worker drains the queue into one call, so there are two feeds and not four.
TEST(LiveAudio, BlocksQueuedDuringAFeedGoOutTogetherInOrder) {
  LiveRig rig;
  rig.service->set_hold(true);
  LiveSender tx = start_live_worker(rig.app.app(), "Editor");
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx.send(LiveBlock{1, 1}));
  // Without this wait the worker could find later blocks already queued and add them to the first
  // feed.
  ASSERT_TRUE(rig.service->wait_in_feed(1));
  for (float v : {2.0f, 3.0f, 4.0f}) ASSERT_TRUE(tx.send(LiveBlock{v}));
  rig.service->set_hold(false);
  // Closing the channel does not discard what is queued: the three blocks still arrive before the
  // worker sees the end.
  tx.reset();
  EXPECT_TRUE(rig.join());
  const auto fed = rig.service->fed();
  ASSERT_EQ(fed.size(), 2u);
  EXPECT_EQ(fed[0], (std::vector<float>{1, 1}));
  EXPECT_EQ(fed[1], (std::vector<float>{2, 3, 4}));
  EXPECT_EQ(rig.service->titles, (std::vector<std::optional<std::string>>{"Editor"}));
}

TEST(LiveAudio, AGateThatKeepsNothingCausesNoFeed) {
  LiveRig rig;
  LiveSender tx = start_live_worker(rig.app.app(), std::nullopt);
  ASSERT_TRUE(tx);
  LevelSlot level = make_level_slot();
  AppCaptureSink sink(level, vad_gate_new(), std::move(tx));
  const std::vector<float> zeros(kBlockSamples, 0.0f);
  for (int i = 0; i < 100; ++i) sink_process_chunk(sink, {zeros, kBlockSamples, 16000, 1});
  (void)sink_finish(std::move(sink));
  // The sender was moved into the sink, so this join returns only if sink_finish has let go of it.
  // The result is true without a feed, because the stream did begin.
  EXPECT_TRUE(rig.join());
  EXPECT_TRUE(rig.service->fed().empty());
  EXPECT_TRUE(rig.app.events("live-text-event").empty());
}

TEST(LiveAudio, TheOverlayGetsTheTextsOnlyInTheLiveStyleAndEveryFeedIsAnEvent) {
  LiveRig rig;
  rig.app.change_settings([](auto& s) { s.overlay_style = settings::OverlayStyle::minimal; });
  rig.service->set_hold(true);
  LiveSender tx = start_live_worker(rig.app.app(), std::nullopt);
  ASSERT_TRUE(tx.send(LiveBlock{0.1f}));
  ASSERT_TRUE(rig.service->wait_in_feed(1));
  rig.service->set_hold(false);
  // Waiting for the event, not just for the feed, matters: the worker reads the style after the
  // feed and emits the event last. The change of style below therefore cannot affect the first
  // text.
  ASSERT_TRUE(testing::eventually([&] { return rig.app.events("live-text-event").size() == 1; }));
  EXPECT_TRUE(rig.overlay->seen().empty());

  // The style changes during the recording: the next feed follows it.
  rig.app.change_settings([](auto& s) { s.overlay_style = settings::OverlayStyle::live; });
  ASSERT_TRUE(tx.send(LiveBlock{0.2f}));
  ASSERT_TRUE(testing::eventually([&] { return rig.app.events("live-text-event").size() == 2; }));
  tx.reset();
  EXPECT_TRUE(rig.join());
  EXPECT_EQ(rig.overlay->seen(), (std::vector<std::string>{"c2/t2"}));
  EXPECT_EQ(rig.app.events("live-text-event"),
            (std::vector<std::string>{R"({"committed":"c1","tentative":"t1"})",
                                      R"({"committed":"c2","tentative":"t2"})"}));
}

TEST(LiveAudio, AStopDuringAFeedIsJoinedAfterThatFeed) {
  LiveRig rig;
  rig.service->set_hold(true);
  LiveSender tx = start_live_worker(rig.app.app(), std::nullopt);
  ASSERT_TRUE(tx.send(LiveBlock{0.5f}));
  ASSERT_TRUE(rig.service->wait_in_feed(1));
  tx.reset();  // the recording stops while the feed runs
  // The join blocks, so it runs on another thread while this one checks that it is still waiting
  // and then releases the feed.
  auto joined = std::async(std::launch::async, [&] { return rig.join(); });
  EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout);
  rig.service->set_hold(false);
  EXPECT_TRUE(joined.get());
  EXPECT_EQ(rig.service->fed().size(), 1u);
}

TEST(LiveAudio, AFailedFeedOrLoadStopsFeedingAndTheStreamIsNotFinished) {
  {
    LiveRig rig;
    rig.service->fail_feed = true;
    LiveSender tx = start_live_worker(rig.app.app(), std::nullopt);
    ASSERT_TRUE(tx.send(LiveBlock{0.1f}));
    // The first feed has to happen before the second block is sent. Otherwise both could go out in
    // one call, and the test would not show that a block after the failure is dropped.
    ASSERT_TRUE(testing::eventually([&] { return rig.service->fed().size() == 1; }));
    ASSERT_TRUE(tx.send(LiveBlock{0.2f}));
    tx.reset();
    EXPECT_FALSE(rig.join());
    EXPECT_EQ(rig.service->fed().size(), 1u);
    EXPECT_TRUE(rig.app.events("live-text-event").empty());
  }
  {
    LiveRig rig;
    // With the load refused, the worker must not even begin a stream, so no title is recorded, and
    // the block it receives is thrown away.
    rig.service->preload_error = true;
    LiveSender tx = start_live_worker(rig.app.app(), "Title");
    ASSERT_TRUE(tx.send(LiveBlock{0.1f}));
    tx.reset();
    EXPECT_FALSE(rig.join());
    EXPECT_TRUE(rig.service->fed().empty());
    EXPECT_TRUE(rig.service->titles.empty());
  }
}

// Storing the second handle detaches the first thread, which ends by itself once its sender is
// reset. One handle is left to join, and the slot is empty afterwards.
TEST(LiveAudio, ANewRecordingReplacesAnUntakenHandle) {
  LiveRig rig;
  LiveSender first = start_live_worker(rig.app.app(), std::nullopt);
  LiveSender second = start_live_worker(rig.app.app(), std::nullopt);
  ASSERT_TRUE(first && second);
  first.reset();
  second.reset();
  EXPECT_TRUE(rig.join());
  EXPECT_FALSE(live_slot_take(rig.app.app()));
}

}  // namespace
}  // namespace vocarin::audio
