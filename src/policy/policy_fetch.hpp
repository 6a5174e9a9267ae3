// Fetching the update policy and its signature: a small bounded GET of each
// over the HTTP layer, then acceptance by the policy state, the status
// emitted, and a failure of fetch or acceptance kept for the diagnostics
// report.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "platform/http/http.hpp"

namespace vocarin::policy {

struct PolicyFetchLimits {
  // Each whole request: connection, head and body.
  std::chrono::milliseconds total{20000};
  std::uint64_t max_bytes = 16384;
};

struct FetchedDocument {
  std::string body;
  // The response's Date, when it reads as an HTTP date.
  std::optional<std::int64_t> server_date;
};

// A status from 400 to 599 is the layer's status text; an announced or read
// body above the cap is "policy response is too large".
std::expected<FetchedDocument, std::string> fetch_small_document(platform::http::Client& client,
                                                                 const std::string& url,
                                                                 std::uint64_t max_bytes = 16384);

// Blocking: fetches policy and signature with one client and hands them to
// the managed PolicyState. Success without a PolicyState. Returns the
// failure's own text; a failure of the fetches or of the acceptance is also
// recorded for the diagnostics report, classified.
std::expected<void, std::string> policy_check(const desktop::AppHandle& app, const PolicyFetchLimits& limits = {});

}  // namespace vocarin::policy
