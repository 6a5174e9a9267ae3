// The updater component: built from the configuration's "updater" entry
// and the build facts, it reads the release manifest (`check`) and fetches
// and verifies the installer (`download`), over the HTTP layer with time
// and size limits, https only unless the insecure flag allows http.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"
#include "platform/http/http.hpp"
#include "policy/build_facts.hpp"
#include "updater/component/found_update.hpp"

namespace vocarin::updater {

// A stalled server must not hold a check, or the installing flag (which
// refuses every recording), for good.
struct UpdaterLimits {
  std::chrono::milliseconds manifest_connect{30000};
  std::chrono::milliseconds manifest_total{60000};
  std::uint64_t manifest_max_bytes = 1 << 20;
  std::chrono::milliseconds download_connect{30000};
  platform::http::LowSpeedLimit download_low_speed{1024, std::chrono::seconds(60)};
  std::chrono::milliseconds download_total{3600 * 1000};
  std::uint64_t download_max_bytes = 512ull << 20;
  int max_redirects = 10;
};

// The running version percent-encoded for an endpoint template.
std::string encode_version(std::string_view version);
// The endpoint with its eight placeholder forms replaced, in order.
std::string template_endpoint(std::string endpoint, const policy::BuildFacts& facts);
// The platform keys tried, in order.
std::vector<std::string> platform_keys(const policy::BuildFacts& facts);

class Updater {
 public:
  // Fails without an endpoint, or with one that is not https while the
  // insecure flag is off.
  static std::expected<Updater, std::string> build(const nlohmann::json* entry, policy::BuildFacts facts,
                                                   platform::http::ClientFactory& factory, UpdaterLimits limits = {});

  // No update (none newer, or 204), the update found, or an error text.
  std::expected<std::optional<FoundUpdate>, std::string> check();

  // The whole installer, verified against its signature. `on_chunk` gets
  // each chunk's size and the announced length, if any.
  using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
  std::expected<std::string, std::string> download(const FoundUpdate& found, const ChunkCallback& on_chunk);

  // Verifies `bytes` again, writes them as a new 0700 file into a new
  // private folder, reads them back through `files` and compares, then
  // starts the installer (its absolute path alone as its arguments) in a
  // session of its own. Only after a start does `after_start` run (the
  // clean-up and the end of the process); a failure before removes the
  // folder and returns its text, the program intact.
  std::expected<void, std::string> install(const FoundUpdate& found, std::string_view bytes,
                                           const std::function<void()>& after_start,
                                           platform::files::FileSystem& files = platform::files::real_files());

  const std::string& public_key() const { return public_key_; }

 private:
  Updater() = default;
  std::vector<std::string> endpoints_;
  std::vector<std::string> headers_;
  std::string public_key_;
  bool insecure_ = false;
  policy::BuildFacts facts_;
  platform::http::ClientFactory* factory_ = nullptr;
  UpdaterLimits limits_;
};

}  // namespace vocarin::updater
