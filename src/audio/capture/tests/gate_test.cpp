// The speech gate and the capture sink over a scripted detector, so that
// the block arithmetic is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include "audio/capture/capture_sink.hpp"

namespace vocarin::audio {
namespace {

// Answers from a script: 'S' speech, '.' no speech, 'E' an error; the
// script's last letter repeats. Remembers the blocks it saw.
class ScriptedDetector final : public SpeechDetector {
 public:
  explicit ScriptedDetector(std::string script, std::vector<std::vector<float>>* seen = nullptr)
      : script_(std::move(script)), seen_(seen) {}
  Classification classify(std::span<const float> block) override {
    if (seen_) seen_->emplace_back(block.begin(), block.end());
    const char c = script_[std::min(at_++, script_.size() - 1)];
    if (c == 'E') return std::unexpected(std::string("scripted failure"));
    if (c == 'S') return std::optional<std::span<const float>>{block};
    return std::optional<std::span<const float>>{};
  }

 private:
  std::string script_;
  std::size_t at_ = 0;
  std::vector<std::vector<float>>* seen_;
};

// Block i holds the value i + 1 (so kept blocks show their origin).
std::vector<float> block_of(std::size_t i, std::size_t n = kBlockSamples) {
  return std::vector<float>(n, static_cast<float>(i + 1) / 1024.0f);
}

struct SinkRig {
  LevelSlot level = make_level_slot();
  AppCaptureSink sink;
  std::size_t pushed = 0;

  explicit SinkRig(std::optional<std::string> script, LiveSender live = {})
      : sink(level, script ? std::optional<VadGate>(vad_gate_new(std::make_unique<ScriptedDetector>(*script)))
                           : std::nullopt,
             std::move(live)) {}

  void push(const std::vector<float>& buffer, std::uint32_t valid) {
    sink_process_chunk(sink, tolvo_recorder::ChunkView{buffer, valid, 16000, 1});
  }
  // Pushes `count` full blocks numbered on from the last.
  void blocks(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++pushed) push(block_of(pushed), kBlockSamples);
  }
  // Which numbered blocks were kept, in order.
  std::vector<std::size_t> kept() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sink.samples.size(); i += kBlockSamples)
      out.push_back(static_cast<std::size_t>(std::lround(sink.samples[i] * 1024.0f)) - 1);
    return out;
  }
};

std::vector<std::size_t> range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> v;
  for (std::size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(Gate, OpensOnTheFourthSpeechBlockAndReleasesTheLastThirtyOldestFirst) {
  {
    SinkRig rig(std::string("..........SSS."));
    rig.blocks(40);
    EXPECT_TRUE(rig.sink.samples.empty());
    EXPECT_EQ(rig.sink.frames, 40u * kBlockSamples);
  }
  // 40 silent blocks then speech from block 40: the fourth (43) opens and
  // releases blocks 14..43.
  SinkRig rig(std::string(40, '.') + "S");
  rig.blocks(43);
  EXPECT_TRUE(rig.kept().empty());
  rig.blocks(1);
  EXPECT_EQ(rig.kept(), range(14, 44));
  EXPECT_TRUE(rig.sink.pauses.empty());
  // Short of history: speech from the start releases just what there is.
  SinkRig early(std::string("SSSS."));
  early.blocks(4);
  EXPECT_EQ(early.kept(), range(0, 4));
}

TEST(Gate, HangoverKeepsTwentyNineBlocksAndASpeechBlockRestartsIt) {
  SinkRig rig(std::string("SSSS") + std::string(29, '.') + ".");
  rig.blocks(4 + 29);
  EXPECT_EQ(rig.kept(), range(0, 33));
  rig.blocks(1);  // the 30th non-speech block closes the gate
  EXPECT_EQ(rig.kept(), range(0, 33));

  SinkRig again(std::string("SSSS") + std::string(20, '.') + "S" + std::string(29, '.') + ".");
  again.blocks(4 + 20 + 1 + 29 + 1);
  EXPECT_EQ(again.kept(), range(0, 54));
}

TEST(Gate, PauseMarkersCountWithheldFramesAndLeadInReleasedByAReopening) {
  // Speech, closing, 40 withheld blocks, reopening: the lead-in released
  // with the reopening was counted when withheld and stays counted.
  SinkRig rig(std::string("SSSS") + std::string(30, '.') + std::string(39, '.') + "SSSS.");
  rig.blocks(4 + 30 + 39 + 4);
  const std::size_t first = 4 + 29;  // blocks kept before the gap
  ASSERT_EQ(rig.sink.pauses.size(), 1u);
  EXPECT_EQ(rig.sink.pauses[0].position, first * kBlockSamples);
  // Withheld: the closing block, 39 more and the three speech blocks before
  // the opening one.
  const std::uint64_t withheld = (1 + 39 + 3) * kBlockSamples;
  EXPECT_EQ(rig.sink.pauses[0].seconds, static_cast<float>(withheld) / 16000.0f + 0.45f);
  // The burst released 26 lead-in blocks and the 4 speech blocks.
  EXPECT_EQ(rig.kept().size(), first + 30);
  // Silence after the last kept block leaves no marker.
  rig.blocks(40);
  auto captured = sink_finish(std::move(rig.sink));
  EXPECT_EQ(captured.pauses.size(), 1u);
  EXPECT_EQ(captured.frames, (77u + 40u) * kBlockSamples);
}

TEST(Gate, AGapWithoutEarlierAudioGivesNoMarker) {
  SinkRig rig(std::string(50, '.') + "SSSS.");
  rig.blocks(54);
  EXPECT_FALSE(rig.kept().empty());
  EXPECT_TRUE(rig.sink.pauses.empty());
}

TEST(Sink, NaNChunkIsKeptWholeWithoutMovingTheGateOrThePeak) {
  std::vector<std::vector<float>> seen;
  LevelSlot level = make_level_slot();
  VadGate gate = vad_gate_new(std::make_unique<ScriptedDetector>("E.", &seen));
  AppCaptureSink sink(level, std::move(gate), {});
  std::vector<float> chunk(kBlockSamples, 0.0f);
  chunk[3] = std::numeric_limits<float>::quiet_NaN();
  chunk[4] = 0.0f;
  sink_process_chunk(sink, {chunk, kBlockSamples, 16000, 1});
  EXPECT_EQ(sink.samples.size(), kBlockSamples);
  EXPECT_TRUE(sink.heard_nonzero);
  EXPECT_EQ(level_load(*level), 1.0f);
  EXPECT_EQ(sink.peak, 0.0f);
  EXPECT_EQ(sink.skipped, 0u);
  EXPECT_FALSE(sink.gate->open);
  EXPECT_EQ(sink.gate->speech_run, 0u);
  EXPECT_EQ(sink.gate->blocks.size(), 1u);
  EXPECT_FALSE(sink.gate->blocks.back().emitted);
}

TEST(Sink, LastChunkKeepsItsPaddingOnlyThroughTheGate) {
  std::vector<float> last(kBlockSamples, 0.0f);
  for (std::size_t i = 0; i < 100; ++i) last[i] = 0.25f;
  SinkRig gated(std::string("S"));
  gated.blocks(3);
  gated.push(last, 100);
  EXPECT_EQ(gated.sink.samples.size(), 4 * kBlockSamples);
  EXPECT_EQ(gated.sink.frames, 3 * kBlockSamples + 100);

  SinkRig plain(std::nullopt);
  plain.blocks(3);
  plain.push(last, 100);
  EXPECT_EQ(plain.sink.samples.size(), 3 * kBlockSamples + 100);
}

TEST(Sink, LevelsAndPeak) {
  struct Case {
    const char* what;
    float value;       // every valid sample
    std::uint32_t valid;
    float level;       // expected in the slot after the chunk (slot starts at 0.5)
  };
  const float sixth = 1.0f / 6.0f;
  const Case cases[] = {
      {"RMS of a sixth saturates", 0.16667f, 256, 1.0f},
      {"just below a sixth does not", sixth * 0.99f, 256, sixth * 0.99f * 6.0f},
      {"louder saturates", 0.9f, 256, 1.0f},
      {"a zero chunk publishes zero", 0.0f, 256, 0.0f},
      {"no valid frames leave the slot", 0.3f, 0, 0.5f},
      {"a quiet chunk", 0.05f, 256, std::sqrt(0.05f * 0.05f * 256.0f / 256.0f) * 6.0f},
  };
  for (const Case& c : cases) {
    SinkRig rig(std::nullopt);
    level_store(*rig.level, 0.5f);
    std::vector<float> chunk(kBlockSamples, 0.0f);
    for (std::uint32_t i = 0; i < c.valid; ++i) chunk[i] = (i % 2 ? -1.0f : 1.0f) * c.value;
    rig.push(chunk, c.valid);
    EXPECT_NEAR(level_load(*rig.level), c.level, 1e-5f) << c.what;
    if (c.level == 1.0f) { EXPECT_EQ(level_load(*rig.level), 1.0f) << c.what; }
    EXPECT_EQ(rig.sink.peak, c.valid ? c.value : 0.0f) << c.what;
    EXPECT_TRUE(rig.sink.got_audio) << c.what;
  }
}

TEST(Sink, DetectorErrorKeepsTheAudioAndCountsNoPause) {
  SinkRig rig(std::string("SSSS") + std::string(30, '.') + "E");
  rig.blocks(4 + 30);
  const auto before = rig.sink.samples.size();
  rig.blocks(1);
  EXPECT_EQ(rig.sink.samples.size(), before + kBlockSamples);
  // The withheld closing block became a marker at the error block.
  ASSERT_EQ(rig.sink.pauses.size(), 1u);
  EXPECT_EQ(rig.sink.pauses[0].seconds, 256.0f / 16000.0f + 0.45f);
  EXPECT_EQ(rig.sink.skipped, 0u);
}

TEST(Sink, SilenceAndTheNoSoundFlag) {
  {
    SinkRig rig(std::string("."));
    rig.push(std::vector<float>(kBlockSamples, 0.0f), kBlockSamples);
    rig.push(std::vector<float>(kBlockSamples, 0.0f), kBlockSamples);
    auto c = sink_finish(std::move(rig.sink));
    EXPECT_TRUE(c.samples.empty());
    EXPECT_TRUE(c.pauses.empty());
    EXPECT_EQ(c.frames, 2 * kBlockSamples);
    EXPECT_TRUE(c.silent);
  }
  {
    SinkRig rig(std::string("."));
    std::vector<float> chunk(kBlockSamples, 0.0f);
    chunk[200] = 1e-6f;
    rig.push(chunk, kBlockSamples);
    EXPECT_FALSE(sink_finish(std::move(rig.sink)).silent);
  }
  {
    SinkRig rig(std::string("."));
    EXPECT_FALSE(sink_finish(std::move(rig.sink)).silent);  // no audio at all
  }
}

TEST(Sink, KeptBlocksGoToTheLiveChannelUntilTheSinkFinishes) {
  auto [tx, rx] = platform::channel::unbounded<LiveBlock>();
  SinkRig rig(std::string("SSSS."), std::move(tx));
  rig.blocks(5);
  auto burst = rx.try_recv();
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->size(), 4 * kBlockSamples);
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), kBlockSamples);
  EXPECT_EQ(rx.try_recv().error(), platform::channel::RecvError::Empty);
  (void)sink_finish(std::move(rig.sink));
  EXPECT_EQ(rx.try_recv().error(), platform::channel::RecvError::Closed);

  // A gone receiver costs nothing.
  auto [tx2, rx2] = platform::channel::unbounded<LiveBlock>();
  rx2.reset();
  SinkRig alone(std::nullopt, std::move(tx2));
  alone.blocks(2);
  EXPECT_EQ(alone.sink.samples.size(), 2 * kBlockSamples);
}

}  // namespace
}  // namespace vocarin::audio
