// Playback muting over a fake endpoint control and a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "audio/mod/tests/audio_app_kit.hpp"
#include "audio/mute/mute.hpp"

namespace vocarin::audio {
namespace {

// Shared by the fake control and the test, so the test can still inspect and change the devices
// after the control has moved into the mute state.
struct Endpoints {
  std::mutex mutex;
  std::optional<std::string> default_id;
  std::map<std::string, bool> muted;  // an id not here does not exist
  // Calls in order, including those that change nothing, so a test can tell an untouched endpoint
  // from one set to the value it already had.
  std::vector<std::pair<std::string, bool>> sets;
};

class FakeControl final : public EndpointMuteControl {
 public:
  explicit FakeControl(std::shared_ptr<Endpoints> e) : e_(std::move(e)) {}
  std::optional<std::string> default_render_endpoint_id() override {
    std::lock_guard lock(e_->mutex);
    return e_->default_id;
  }
  std::optional<bool> endpoint_is_muted(const std::string& id) override {
    std::lock_guard lock(e_->mutex);
    auto it = e_->muted.find(id);
    if (it == e_->muted.end()) return std::nullopt;
    return it->second;
  }
  void endpoint_set_muted(const std::string& id, bool m) override {
    std::lock_guard lock(e_->mutex);
    e_->sets.emplace_back(id, m);
    // Setting an unknown id is logged above but does not create the endpoint.
    if (auto it = e_->muted.find(id); it != e_->muted.end()) it->second = m;
  }

 private:
  std::shared_ptr<Endpoints> e_;
};

// Nothing for a file that cannot be opened, as distinct from an empty string for an empty file.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two unmuted endpoints with the speakers as default, and a marker path in a temporary folder.
struct MuteRig {
  testing::TempFolder folder;
  std::shared_ptr<Endpoints> endpoints = std::make_shared<Endpoints>();
  // Built from the folder, so the folder has to be declared before it.
  std::filesystem::path marker = folder.path() / kMuteMarkerName;

  MuteRig() {
    // These texts must stay equal to kSpeakers and kHdmi below, which the tests use for looking up
    // the same endpoints.
    endpoints->default_id = "{0.0.0.00000000}.{speakers}";
    endpoints->muted = {{"{0.0.0.00000000}.{speakers}", false}, {"{0.0.0.00000000}.{hdmi}", false}};
  }
  // Goes through the repair as setup does, so calling it with a marker already in place plays the
  // next start after a killed run.
  std::shared_ptr<MuteStateImpl> state() {
    return restore_mute_marker(std::make_unique<FakeControl>(endpoints), marker);
  }
  bool is_muted(const std::string& id) {
    std::lock_guard lock(endpoints->mutex);
    // An unknown id throws here, where the index operator would quietly add an unmuted endpoint.
    return endpoints->muted.at(id);
  }
  // Plays the user's hand: the change goes past the control and is not logged in the sets.
  void set(const std::string& id, bool m) {
    std::lock_guard lock(endpoints->mutex);
    endpoints->muted[id] = m;
  }
};

const std::string kSpeakers = "{0.0.0.00000000}.{speakers}";
const std::string kHdmi = "{0.0.0.00000000}.{hdmi}";

TEST(MuteState, MutesForTheRecordingAndRestoresAfter) {
  MuteRig rig;
  auto state = rig.state();
  state->mute_for_recording();
  EXPECT_TRUE(rig.is_muted(kSpeakers));
  // The marker is the bare id without a line end, because the repair takes the whole text as the
  // id.
  EXPECT_EQ(read_file(rig.marker), kSpeakers);
  EXPECT_EQ(state->muted(), kSpeakers);
  // A second mute changes nothing.
  rig.endpoints->sets.clear();
  state->mute_for_recording();
  EXPECT_TRUE(rig.endpoints->sets.empty());
  state->unmute_after_recording();
  EXPECT_FALSE(rig.is_muted(kSpeakers));
  EXPECT_FALSE(std::filesystem::exists(rig.marker));
  EXPECT_EQ(state->muted(), std::nullopt);
  // A repeated unmute touches nothing.
  rig.endpoints->sets.clear();
  state->unmute_after_recording();
  EXPECT_TRUE(rig.endpoints->sets.empty());
}

TEST(MuteState, TheUsersOwnChoicesAreLeftAlone) {
  {
    // Already muted by the user: no marker, stays muted.
    MuteRig rig;
    rig.set(kSpeakers, true);
    auto state = rig.state();
    state->mute_for_recording();
    EXPECT_FALSE(std::filesystem::exists(rig.marker));
    state->unmute_after_recording();
    EXPECT_TRUE(rig.is_muted(kSpeakers));
    // Neither the repair, the mute nor the unmute may have called the setter, not even with the
    // value already there.
    EXPECT_TRUE(rig.endpoints->sets.empty());
  }
  {
    // Unmuted by the user during the recording: nothing set, marker gone.
    MuteRig rig;
    auto state = rig.state();
    state->mute_for_recording();
    rig.set(kSpeakers, false);
    // The mute itself was logged, so the log is emptied to let the check below see the unmute
    // alone.
    rig.endpoints->sets.clear();
    state->unmute_after_recording();
    EXPECT_TRUE(rig.endpoints->sets.empty());
    EXPECT_FALSE(std::filesystem::exists(rig.marker));
  }
  {
    // The default changed meanwhile: the muted endpoint is unmuted, the new
    // default never touched.
    MuteRig rig;
    auto state = rig.state();
    state->mute_for_recording();
    rig.endpoints->default_id = kHdmi;
    // The unmute works from the remembered id and does not ask for the default again.
    state->unmute_after_recording();
    EXPECT_FALSE(rig.is_muted(kSpeakers));
    for (const auto& [id, m] : rig.endpoints->sets) EXPECT_EQ(id, kSpeakers);
  }
  {
    // No playback device at all.
    MuteRig rig;
    rig.endpoints->default_id.reset();
    auto state = rig.state();
    state->mute_for_recording();
    state->unmute_after_recording();
    EXPECT_FALSE(std::filesystem::exists(rig.marker));
    EXPECT_TRUE(rig.endpoints->sets.empty());
  }
  {
    // A marker that cannot be written prevents the mute.
    MuteRig rig;
    // The folder "no" does not exist and opening a file does not create it, so the marker cannot
    // be written. The repair finds nothing at that path either.
    auto state = restore_mute_marker(std::make_unique<FakeControl>(rig.endpoints), rig.folder.path() / "no" / "m");
    state->mute_for_recording();
    EXPECT_FALSE(rig.is_muted(kSpeakers));
    EXPECT_EQ(state->muted(), std::nullopt);
  }
}

TEST(MuteState, DroppingTheStateUnmutes) {
  MuteRig rig;
  {
    // This is the only owner, so the end of the inner block runs the destructor, while the rig
    // lives on to be inspected.
    auto state = rig.state();
    state->mute_for_recording();
  }
  EXPECT_FALSE(rig.is_muted(kSpeakers));
  EXPECT_FALSE(std::filesystem::exists(rig.marker));
}

TEST(MuteRestore, MarkersLeftByAnEarlierRun) {
  struct Case {
    const char* what;
    std::string marker;
    bool speakers_muted;     // before the restore
    bool speakers_after;
    int sets;
  };
  // The speakers are the default throughout. For the id that is gone, the control reports no
  // state, so nothing is set and the muted speakers stay muted. The fixed text counts only on an
  // exact match: with a line feed it is looked up as an id and not found. The bytes ff fe fail the
  // UTF-8 check and give no target at all. The marker disappears in each case.
  const Case cases[] = {
      {"an id of a muted endpoint is unmuted", kSpeakers, true, false, 1},
      {"an id of an endpoint not muted only goes", kSpeakers, false, false, 0},
      {"an id that no longer exists only goes", "{0.0.0.00000000}.{gone}", true, true, 0},
      {"the text for the default unmutes the default", "muted by Vocarin", true, false, 1},
      {"the same text with a line feed is an id", "muted by Vocarin\n", true, true, 0},
      {"text that is not UTF-8 is deleted unread", std::string("\xff\xfe", 2), true, true, 0},
  };
  for (const Case& c : cases) {
    MuteRig rig;
    // Set past the log, so the number of sets compared below comes from the repair alone.
    rig.set(kSpeakers, c.speakers_muted);
    {
      // The block closes the stream, so the text is in the file before the repair reads it.
      std::ofstream out(rig.marker, std::ios::binary);
      out << c.marker;
    }
    auto state = rig.state();
    EXPECT_EQ(rig.is_muted(kSpeakers), c.speakers_after) << c.what;
    EXPECT_EQ(int(rig.endpoints->sets.size()), c.sets) << c.what;
    EXPECT_FALSE(std::filesystem::exists(rig.marker)) << c.what;
    EXPECT_EQ(state->muted(), std::nullopt) << c.what;
    EXPECT_EQ(state->marker_path(), rig.marker) << c.what;
  }
  // No marker: nothing happens.
  MuteRig rig;
  // Without a marker a muted device counts as the user's own choice and stays muted.
  rig.set(kSpeakers, true);
  auto state = rig.state();
  EXPECT_TRUE(rig.is_muted(kSpeakers));
  EXPECT_TRUE(rig.endpoints->sets.empty());
}

}  // namespace
}  // namespace vocarin::audio
