// The cues' samples and the choice of the output device by its saved name.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/feedback/feedback.hpp"

namespace vocarin::audio {
namespace {

TEST(CueSamples, LengthsSilenceAndEdges) {
  struct Case {
    FeedbackCue cue;
    std::size_t length;
  };
  for (const Case c : {Case{FeedbackCue::Start, 7056}, Case{FeedbackCue::Stop, 7056}, Case{FeedbackCue::Cancel, 4851},
                       Case{FeedbackCue::Error, 10143}}) {
    const auto s = synthesize_cue(c.cue);
    EXPECT_EQ(s.size(), c.length) << int(c.cue);
    // Every tone starts and ends at zero and stays within half scale.
    std::size_t at = 0;
    for (const Tone& t : cue_tones(c.cue)) {
      const std::size_t n = std::size_t(t.ms) * 44100 / 1000;
      EXPECT_EQ(s[at], 0.0f) << int(c.cue);
      EXPECT_EQ(s[at + n - 1], 0.0f) << int(c.cue);
      at += n;
    }
    for (float x : s) EXPECT_LE(std::fabs(x), 0.5f);
  }
  const auto error = synthesize_cue(FeedbackCue::Error);
  for (std::size_t i = 3969; i <= 6173; ++i) ASSERT_EQ(error[i], 0.0f) << i;
  EXPECT_NE(error[3968 - 400], 0.0f);
  EXPECT_NE(error[6174 + 400], 0.0f);
}

TEST(CueSamples, FullAmplitudeAfterTheRise) {
  const auto start = synthesize_cue(FeedbackCue::Start);
  EXPECT_EQ(start[352], std::sin(352.0f * (6.2831855f * 660.0f) / 44100.0f) * 0.5f);
  // Inside the rise the envelope scales the tone.
  EXPECT_EQ(start[176], std::sin(176.0f * (6.2831855f * 660.0f) / 44100.0f) * (176.0f / 352.0f) * 0.5f);
  // The second tone starts over at phase 0 with 880 Hz.
  EXPECT_EQ(start[3087 + 352], std::sin(352.0f * (6.2831855f * 880.0f) / 44100.0f) * 0.5f);
}

TEST(CueDevice, ChoiceBySavedName) {
  const std::vector<std::string> names{"Built-in Audio", "USB Headset", "", "Default"};
  const std::vector<std::string> no_default_name{"Built-in Audio", "USB Headset"};
  struct Case {
    const char* saved;
    const std::vector<std::string>* names;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"default", &names, std::nullopt},
      {"USB Headset", &names, 1},
      {"Removed Speakers", &names, std::nullopt},
      {"Default", &names, 3},
      {"Default", &no_default_name, std::nullopt},
      {"usb headset", &names, std::nullopt},
      {"", &names, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_output_device(c.saved, *c.names), c.chosen) << c.saved;
}

}  // namespace
}  // namespace vocarin::audio
