// Answers the web view's requests for embedded page files: path rules,
// fallbacks to the page, Brotli decoding and content types, and the page's
// content security policy.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config.hpp"

namespace desktop {

struct ServedAsset {
  std::string key;  // the table key that answered ("/index.html")
  std::string content_type;
  std::vector<std::uint8_t> body;  // decoded
  bool is_html() const { return content_type == "text/html"; }
};

// The five steps: drop a trailing "/", percent-decode, an empty path means
// "index.html"; look up the key, then path + ".html", path + "/index.html"
// and "index.html"; decode the stored Brotli stream. Fails with
// "asset not found: {path}" when nothing matches.
std::expected<ServedAsset, std::string> serve(const AssetTable& table, std::string_view path);

// "%41" -> "A"; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// "text/html", "text/javascript", "text/css", "image/png" by extension,
// "application/octet-stream" for anything else.
std::string content_type_for(std::string_view key);

// The policy text for one HTML page: the configured directives with the
// table's global script hashes, the page's own hash sources and the host's
// extra sources appended to script-src.
std::string page_csp(const std::vector<CspDirective>& csp, const AssetTable& table, std::string_view key,
                     const std::vector<std::string>& host_script_hashes = {});

// Decodes one Brotli stream.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(const std::vector<std::uint8_t>& stream);

// "'sha256-<padded Base64 of SHA-256(text)>'", the hash-source form.
std::string sha256_hash_source(std::string_view text);

}  // namespace desktop
