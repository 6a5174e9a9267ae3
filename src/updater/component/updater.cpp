/*
 * Finds, fetches and starts an update. `build` is the way to get an `Updater`: it validates the
 * configuration and fixes the endpoints, headers, key and limits the other methods share. `check`
 * walks the endpoints to a usable manifest and returns a `FoundUpdate`; `download` takes that,
 * streams the installer into memory and verifies it; `install` verifies the bytes again, writes
 * them out and starts them. The headers and the insecure flag travel inside `FoundUpdate`, so a
 * download follows the settings of the check that found it.
 */
#include "updater/component/updater.hpp"

#include <curl/curl.h>

#include <cctype>
#include <filesystem>
#include <format>

#include "platform/process/process.hpp"
#include "policy/signature.hpp"
#include "updater/component/manifest.hpp"

namespace vocarin::updater {

namespace {

bool valid_url(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return false;
  // The flag lets libcurl accept schemes it has no support for, so this judges syntax alone; which
  // schemes may be fetched is set through `allowed_schemes`.
  const bool ok = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(h);
  return ok;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains the placeholder itself
  // cannot loop. `from` must not be empty: it would match at every position without end.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The colon must stand right after the name, so "Accept-Language: ru" does not count as
    // "Accept", while "accept: x" does.
    if (h.size() > name.size() && h[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(h[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return true;
    }
  }
  return false;
}

std::vector<std::string> schemes(bool insecure) {
  return insecure ? std::vector<std::string>{"https", "http"} : std::vector<std::string>{"https"};
}

// An optional "+" and digits that fit 64 bits.
std::optional<std::uint64_t> announced_length(const platform::http::ResponseHead& head) {
  auto value = head.header("Content-Length");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot wrap. With n = 1844674407370955161 the digit 5 still
    // fits and gives UINT64_MAX; the digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::string encode_version(std::string_view version) {
  std::string out;
  for (unsigned char c : version) {
    // "+" is escaped because a query string commonly reads it as a space: "1.2.0+5" becomes
    // "1.2.0%2B5". Control characters and non-ASCII bytes are escaped too; the rest, "%" included,
    // passes unchanged.
    if (c <= 0x1f || c == 0x7f || c == '+' || c >= 0x80)
      out += std::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string template_endpoint(std::string endpoint, const policy::BuildFacts& facts) {
  const std::string version = encode_version(facts.version);
  // An endpoint may carry its braces already percent-encoded, so both spellings are replaced. The
  // version alone is encoded; the other facts go in as they are.
  replace_all(endpoint, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(endpoint, "%7B%7Btarget%7D%7D", facts.platform);
  replace_all(endpoint, "%7B%7Barch%7D%7D", facts.architecture);
  replace_all(endpoint, "%7B%7Bbundle_type%7D%7D", facts.installer_kind);
  replace_all(endpoint, "{{current_version}}", version);
  replace_all(endpoint, "{{target}}", facts.platform);
  replace_all(endpoint, "{{arch}}", facts.architecture);
  replace_all(endpoint, "{{bundle_type}}", facts.installer_kind);
  return endpoint;
}

std::vector<std::string> platform_keys(const policy::BuildFacts& facts) {
  std::vector<std::string> keys;
  const std::string base = facts.platform + "-" + facts.architecture;
  // The key with the installer kind comes first, so a manifest can offer a specific package and
  // fall back to a general one: "linux-x86_64-deb", then "linux-x86_64". An empty or "unknown"
  // kind leaves just the base key.
  if (facts.installer_kind != "unknown" && !facts.installer_kind.empty()) keys.push_back(base + "-" + facts.installer_kind);
  keys.push_back(base);
  return keys;
}

// Configuration members of an unexpected type are skipped, not reported; a null or non-object
// `entry` therefore ends in the missing-endpoint error. The factory is kept by pointer and must
// outlive the returned `Updater`.
std::expected<Updater, std::string> Updater::build(const nlohmann::json* entry, policy::BuildFacts facts,
                                                   platform::http::ClientFactory& factory, UpdaterLimits limits) {
  Updater u;
  if (entry && entry->is_object()) {
    if (auto it = entry->find("endpoints"); it != entry->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) u.endpoints_.push_back(e.get<std::string>());
      }
    }
    if (auto it = entry->find("dangerousInsecureTransportProtocol"); it != entry->end() && it->is_boolean())
      u.insecure_ = it->get<bool>();
    if (auto it = entry->find("pubkey"); it != entry->end() && it->is_string()) u.public_key_ = it->get<std::string>();
    if (auto it = entry->find("headers"); it != entry->end() && it->is_object()) {
      for (const auto& [name, value] : it->items()) {
        if (value.is_string()) u.headers_.push_back(name + ": " + value.get<std::string>());
      }
    }
  }
  if (u.endpoints_.empty()) return std::unexpected(std::string("the updater has no endpoint configured"));
  if (!u.insecure_) {
    for (const auto& e : u.endpoints_) {
      // One plain endpoint fails the whole build, even when others use https. The comparison is
      // case-sensitive, so the scheme has to be written in lower case.
      if (!e.starts_with("https://"))
        return std::unexpected(std::format("the updater endpoint must use https: {}", e));
    }
  }
  // A configured Accept header wins over this default.
  if (!has_header(u.headers_, "Accept")) u.headers_.push_back("Accept: application/json");
  u.facts_ = std::move(facts);
  u.factory_ = &factory;
  u.limits_ = limits;
  return u;
}

std::expected<std::optional<FoundUpdate>, std::string> Updater::check() {
  // Holds the latest transport or manifest error while the loop tries the next endpoint. A usable
  // manifest clears it; a status outside 2xx leaves it as it was, so an earlier, more telling
  // error is still the one returned.
  std::optional<std::string> remembered;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : endpoints_) {
    const std::string url = template_endpoint(endpoint, facts_);
    if (!valid_url(url)) return std::unexpected(std::format("the updater endpoint is not a valid URL: {}", url));
    platform::http::ClientOptions options;
    options.allowed_schemes = schemes(insecure_);
    options.max_redirects = limits_.max_redirects;
    options.connect_timeout = limits_.manifest_connect;
    options.total_timeout = limits_.manifest_total;
    options.user_agent = "vocarin-updater/" + facts_.version;
    options.headers = headers_;
    auto client = factory_->build(options);
    if (!client) return std::unexpected(client.error());
    auto doc = platform::http::fetch_capped(**client, {url, {}}, limits_.manifest_max_bytes,
                                            "the release manifest is too large");
    if (!doc) {
      remembered = doc.error();
      continue;
    }
    const long status = doc->head.status;
    // 204 is a final answer: it ends the check without an update, even if earlier endpoints
    // failed.
    if (status == 204) return std::optional<FoundUpdate>();
    if (status < 200 || status > 299) continue;
    auto json = nlohmann::json::parse(doc->body, nullptr, false);
    // With exceptions turned off, nlohmann-json marks bad input as discarded. Unlike a manifest
    // that breaks a rule, this ends the check without asking further endpoints.
    if (json.is_discarded()) return std::unexpected(std::string("the release JSON could not be parsed"));
    auto read = read_manifest(json);
    if (!read) {
      remembered = read.error();
      continue;
    }
    remembered.reset();
    manifest = std::move(*read);
    break;
  }
  if (remembered) return std::unexpected(*remembered);
  if (!manifest) return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));

  // A running version that does not parse is compared as a default-constructed `SemVer` instead of
  // failing the check.
  const policy::SemVer current = policy::SemVer::parse(facts_.version).value_or(policy::SemVer{});
  // Strictly newer is required, so the same version or an older one served by the endpoint counts
  // as no update.
  if (!(manifest->version > current)) return std::optional<FoundUpdate>();
  PlatformEntry chosen = manifest->everywhere;
  if (manifest->platforms) {
    const auto keys = platform_keys(facts_);
    // Points into the manifest's map, so the manifest must stay unchanged until the entry is
    // copied into `chosen`.
    const PlatformEntry* found = nullptr;
    for (const auto& key : keys) {
      if (auto it = manifest->platforms->find(key); it != manifest->platforms->end()) {
        found = &it->second;
        break;
      }
    }
    if (!found) {
      std::string names;
      for (const auto& key : keys) names += (names.empty() ? "" : " or ") + key;
      return std::unexpected(std::format("the platform {} was not found in the response `platforms` object", names));
    }
    chosen = *found;
  }
  FoundUpdate update;
  update.version = manifest->version.text();
  update.notes = manifest->notes;
  update.date = manifest->pub_date;
  update.url = chosen.url;
  update.signature = chosen.signature;
  update.headers = headers_;
  update.insecure = insecure_;
  return std::optional<FoundUpdate>(std::move(update));
}

std::expected<std::string, std::string> Updater::download(const FoundUpdate& found, const ChunkCallback& on_chunk) {
  platform::http::ClientOptions options;
  options.allowed_schemes = schemes(found.insecure);
  options.max_redirects = limits_.max_redirects;
  options.connect_timeout = limits_.download_connect;
  options.total_timeout = limits_.download_total;
  options.low_speed = limits_.download_low_speed;
  options.user_agent = "vocarin-updater/" + facts_.version;
  for (const auto& h : found.headers) {
    // The check's Accept asked for JSON, so it is dropped here in favour of the binary type; the
    // remaining headers go along unchanged.
    if (!has_header({h}, "Accept")) options.headers.push_back(h);
  }
  options.headers.push_back("Accept: application/octet-stream");
  auto client = factory_->build(options);
  if (!client) return std::unexpected(client.error());

  std::string bytes;
  std::optional<std::uint64_t> total;
  // Says why a callback stopped the transfer. The callbacks write this, `bytes` and `total` by
  // reference, so these locals must live until `perform` returns.
  std::optional<std::string> refusal;
  platform::http::Callbacks cb;
  cb.on_head = [&](const platform::http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refusal = std::format("Download request failed with status: {}", head.status);
      return platform::http::Flow::stop;
    }
    total = announced_length(head);
    // Refuses an oversized installer before its body is read. A length equal to the limit passes.
    if (total && *total > limits_.download_max_bytes) {
      refusal = std::format("the installer of {} bytes is larger than the limit of {} bytes", *total,
                            limits_.download_max_bytes);
      return platform::http::Flow::stop;
    }
    return platform::http::Flow::proceed;
  };
  cb.on_body = [&](std::string_view chunk) {
    // The cap is applied again to what really arrives, since the announced length may be absent,
    // unreadable or too small. It is tested before appending, so `bytes` never exceeds the limit.
    if (bytes.size() + chunk.size() > limits_.download_max_bytes) {
      refusal = std::format("the installer is larger than the limit of {} bytes", limits_.download_max_bytes);
      return platform::http::Flow::stop;
    }
    bytes.append(chunk);
    // Progress is reported before the signature is known to fit; receiving the last chunk does not
    // yet mean success.
    if (on_chunk) on_chunk(chunk.size(), total);
    return platform::http::Flow::proceed;
  };
  auto outcome = (*client)->perform({found.url, {}}, cb);
  // A transport error takes precedence over a refusal; the refusal is looked at when `perform`
  // itself reports success.
  if (!outcome) return std::unexpected(outcome.error());
  if (refusal) return std::unexpected(*refusal);
  if (auto verified = policy::check_installer_signature(bytes, found.signature, public_key_); !verified)
    return std::unexpected("signature verification failed: " + verified.error());
  return bytes;
}

std::expected<void, std::string> Updater::install(const FoundUpdate& found, std::string_view bytes,
                                                  const std::function<void()>& after_start,
                                                  platform::files::FileSystem& files) {
  // `bytes` comes from the caller, so it is not assumed to be what `download` returned. Done
  // before the folder exists, a mismatch leaves nothing to remove.
  if (auto verified = policy::check_installer_signature(bytes, found.signature, public_key_); !verified)
    return std::unexpected("signature verification failed: " + verified.error());
  auto folder = platform::files::create_private_folder();
  if (!folder) return std::unexpected("could not create the installer folder: " + folder.error().message);
  // Every failure after the folder exists goes through here. An error while removing it is ignored
  // so that the original cause is what the caller gets.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
    return std::unexpected(std::move(text));
  };
  // The version is semantic-version text: letters, digits, '.', '-', '+'.
  std::error_code ec;
  // Made absolute so that the path does not depend on the working directory; version 1.5.0 gives
  // the file name "vocarin-setup-1.5.0".
  const std::filesystem::path installer = std::filesystem::absolute(*folder / ("vocarin-setup-" + found.version), ec);
  if (ec) return fail("could not name the installer: " + ec.message());
  if (auto written = platform::files::write_new_file(installer, bytes, 0700); !written)
    return fail("could not write the installer: " + written.error().message);
  // What runs must be exactly what was verified.
  auto back = files.read_file(installer);
  if (!back) return fail("could not read the installer back: " + back.error().message);
  if (*back != bytes) return fail("the installer written differs from the verified bytes");
  auto started = platform::process::spawn_detached(installer, {});
  if (!started) return fail("failed to start the installer: " + started.error());
  // The folder stays: the installer runs from it.
  if (after_start) after_start();
  // Reached when `after_start` is empty or returns; a callback that ends the process does not come
  // back here.
  return {};
}

}  // namespace vocarin::updater
