/*
 * Turns a request path into a decoded page file and builds the policy text for an HTML page. serve
 * normalises the path, tries a fixed list of table keys and passes the first hit through
 * brotli_decode, so the key it returns can differ from the path asked for. page_csp finds a page's
 * own hashes by exact key. No state is kept between calls.
 */
#include "desktop/assets/serve.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <format>

namespace desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%', so a final "%4" is copied unchanged. For "%41" the
    // digits give 4 * 16 + 1 = 65, which is "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".png")) return "image/png";
  return "application/octet-stream";
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(const std::vector<std::uint8_t>& stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(std::string("out of memory"));
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result;
  // The whole input is handed over up front, so the loop only drains output, one chunk at a time.
  // A request for more input ends it and means the stream was cut short.
  do {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Bytes left over after a complete stream count as failure too.
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  // The error code lives in the decoder state, so it is read before the state is destroyed.
  std::string error = ok ? std::string() : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::unexpected(result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "truncated Brotli stream" : error);
  return out;
}

std::expected<ServedAsset, std::string> serve(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Only one slash goes, and before decoding, so a final "%2F" survives.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  // Leading slashes are stripped after decoding, encoded ones included, because each candidate
  // puts exactly one back.
  std::size_t lead = path.find_first_not_of('/');
  path = lead == std::string::npos ? std::string() : path.substr(lead);
  if (path.empty()) path = "index.html";

  // "about" tries "/about", "/about.html", "/about/index.html", then "/index.html". An unknown
  // path therefore gets the main page, and the not-found error needs a table without that key.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto it = table.files.find(key);
    if (it == table.files.end()) continue;
    auto body = brotli_decode(it->second);
    // An entry that fails to decode ends the search; later candidates are not tried.
    if (!body) return std::unexpected(std::format("asset {} cannot be decoded: {}", key, body.error()));
    return ServedAsset{key, content_type_for(key), std::move(*body)};
  }
  return std::unexpected(std::format("asset not found: {}", path));
}

std::string page_csp(const std::vector<CspDirective>& csp, const AssetTable& table, std::string_view key,
                     const std::vector<std::string>& host_script_hashes) {
  std::vector<CspDirective> directives = csp;
  for (auto& directive : directives) {
    // A policy without a script-src directive gains no hashes.
    if (directive.name != "script-src") continue;
    auto& sources = directive.sources;
    sources.insert(sources.end(), table.global_script_hashes.begin(), table.global_script_hashes.end());
    sources.insert(sources.end(), host_script_hashes.begin(), host_script_hashes.end());
    if (auto it = table.page_hashes.find(std::string(key)); it != table.page_hashes.end()) {
      sources.insert(sources.end(), it->second.begin(), it->second.end());
    }
  }
  return csp_text(directives);
}

std::string sha256_hash_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The 32-byte digest becomes 44 characters plus the terminating zero that the formatting below
  // relies on.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::format("'sha256-{}'", b64);
}

}  // namespace desktop
