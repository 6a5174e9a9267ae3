// The download of one catalog model into the models folder: the refusals,
// tries against the hub and then every mirror with growing pauses, each try
// one `download_attempt` resuming the one partial file, then the move into
// place. Every change the Models screen shows goes through the manager.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "models/catalog/catalog.hpp"
#include "models/download/attempt.hpp"
#include "models/manager/manager.hpp"
#include "platform/clock/clock.hpp"
#include "platform/http/http.hpp"

namespace vocarin::models {

inline constexpr std::string_view kAlreadyDownloading = "Модель уже скачивается";
inline constexpr std::string_view kDownloadFailed = "Не удалось скачать модель: ";
inline constexpr std::string_view kSaveFailed = "Не удалось сохранить файл: ";

// Tries per address.
inline constexpr int kAttemptsPerAddress = 3;

// What a download runs on.
struct DownloadContext {
  platform::http::ClientFactory* factory = &platform::http::system_client_factory();
  const platform::clock::Clock* clock = &platform::clock::boot_clock();
  // Free bytes on the models folder's volume; none (or no function) skips
  // the free-space rule.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Where the pauses between attempts sleep, in slices of at most 100 ms
  // with the token checked between them; none: on the token itself, so
  // that a cancel ends a pause at once.
  platform::clock::Sleeper* pause_sleeper = nullptr;
  DownloadLimits limits;
};

// Downloads the file of the catalog model `id`. Success also when the
// model is already ready and when the download was cancelled (the partial
// file kept); otherwise the error text ("Неизвестная модель", "Модель уже
// скачивается", the free-space refusal, "Не удалось скачать модель: …",
// "Не удалось сохранить файл: …").
std::expected<void, std::string> download_model_file(ModelManagerImpl& manager, const std::string& id,
                                                     const DownloadContext& context);

// The addresses in the order they are tried: the hub's
// "{hub}/{repository}/resolve/{revision}/{filename}", then each mirror's
// "{mirror}/{repository}/{revision}/{filename}" (trailing '/' of the bases
// dropped).
std::vector<std::string> model_download_url(const Catalog& catalog, const CatalogModel& model);

// The report callback of one download: `report_download` for the id.
ReportFunction report_callback(ModelManagerImpl& manager, std::string model_id);

// The product's context: the application's client factory (a registered
// one in tests), the boot clock and statvfs on the manager's files.
DownloadContext product_download_context(const desktop::AppHandle& app, ModelManagerImpl& manager);

using DownloadContextSource = std::function<DownloadContext(const desktop::AppHandle&, ModelManagerImpl&)>;

// The manager's download function over a context from `source` (the
// product's when empty).
DownloadFile make_download_file(DownloadContextSource source = {});

}  // namespace vocarin::models
