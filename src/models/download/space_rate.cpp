/*
 * Decides whether a download fits on the disk and works out the rate and progress shown while it
 * runs. The rate depends on a window the caller owns: `download_rate` adds samples to it and drops
 * old ones, so each attempt needs its own window and calls in time order.
 */
#include "models/download/space_rate.hpp"

#include <chrono>
#include <format>
#include <limits>

namespace vocarin::models {

namespace {

constexpr std::uint64_t kReserve = 64ull * 1024 * 1024;
constexpr auto kRateSpan = std::chrono::seconds(5);
constexpr auto kFirstRate = std::chrono::seconds(1);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<std::uint64_t> free_disk_space(platform::files::FileSystem& files, const std::filesystem::path& folder) {
  auto free = files.free_bytes(folder);
  if (!free) return std::nullopt;
  return *free;
}

std::expected<void, std::string> check_free_space(std::uint64_t remaining, std::optional<std::uint64_t> free) {
  // For 1,000,000,000 remaining bytes: plus 50,000,000 and 67,108,864 makes 1,117,108,864, shown
  // as "1.1 ГБ". Saturation keeps a huge size from wrapping to a small need.
  const std::uint64_t need = saturating_add(saturating_add(remaining, remaining / 20), kReserve);
  if (!free || *free >= need) return {};
  return std::unexpected(
      std::format("Недостаточно места на диске: нужно около {}, свободно {}.", size_text(need), size_text(*free)));
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mb = 1'000'000;
  if (bytes < 1'000'000'000) return std::format("{} МБ", bytes / mb + (bytes % mb != 0 ? 1 : 0));
  return std::format("{:.1f} ГБ", static_cast<double>(bytes) / 1e9);
}

std::optional<double> download_rate(RateWindow& window, std::uint64_t downloaded, platform::clock::Instant now) {
  auto& samples = window.samples;
  if (samples.empty() && downloaded <= window.start_bytes) return std::nullopt;
  // Old samples go while the second one is at least 5 s old. With samples at 0, 2, 4 and 6 s and
  // now at 7 s, the first goes and the rate spans 2 s to 7 s.
  samples.emplace_back(now, downloaded);
  while (samples.size() >= 3 && now.saturating_since(samples[1].first) >= kRateSpan) samples.pop_front();
  const auto span = now.saturating_since(samples.front().first);
  // Also rules out a division by zero below.
  if (span < kFirstRate) return std::nullopt;
  const std::uint64_t oldest = samples.front().second;
  const double bytes = downloaded > oldest ? static_cast<double>(downloaded - oldest) : 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((span - whole).count()) / 1'000'000'000.0;
  return bytes / seconds;
}

void progress_percent(const ProgressContext& context, std::uint64_t downloaded, std::optional<double> rate) {
  // Calling an empty `std::function` would throw.
  if (!context.report) return;
  context.report(DownloadPhase::Progress(DownloadProgress::of(context.model_id, downloaded, context.total, rate)));
}

}  // namespace vocarin::models
