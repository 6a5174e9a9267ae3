// The arithmetic of a model download: the free-space rule with its
// message, the transfer rate over a window of about five seconds, and the
// percentage of a progress report.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "models/manager/manager.hpp"
#include "platform/clock/clock.hpp"
#include "platform/files/files.hpp"

namespace vocarin::models {

// Bytes available to this user on the volume of the folder; none when the
// system cannot tell.
std::optional<std::uint64_t> free_disk_space(platform::files::FileSystem& files, const std::filesystem::path& folder);

// Refuses when `free` is below the remaining bytes plus five per cent plus
// 64 MiB: "Недостаточно места на диске: нужно около {}, свободно {}.". No
// figure skips the rule.
std::expected<void, std::string> check_free_space(std::uint64_t remaining, std::optional<std::uint64_t> free);

// "{} МБ" (whole megabytes, rounded up) below 10^9 bytes, else "{:.1f} ГБ".
std::string size_text(std::uint64_t bytes);

// Recent (instant, downloaded) samples of one attempt, oldest first.
struct RateWindow {
  std::deque<std::pair<platform::clock::Instant, std::uint64_t>> samples;
  // The attempt's start offset: no sample is taken until bytes beyond it
  // have arrived.
  std::uint64_t start_bytes = 0;
};

// Bytes per second over the stretch from the newest sample at least 5 s
// old (or the oldest one) to now; none during the first second of data.
std::optional<double> download_rate(RateWindow& window, std::uint64_t downloaded, platform::clock::Instant now);

// What the task's report callback receives.
using ReportFunction = std::function<void(const DownloadPhase&)>;

struct ProgressContext {
  ReportFunction report;
  std::string model_id;
  std::uint64_t total = 0;
};

// One progress report: downloaded of total, its percentage and the rate.
void progress_percent(const ProgressContext& context, std::uint64_t downloaded, std::optional<double> rate);

}  // namespace vocarin::models
