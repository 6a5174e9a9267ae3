// One try of a model download against one address: resume from the partial
// file or start afresh, one HTTPS GET, the answer checked against the size
// the catalog promises, the body streamed into the partial file with head
// and stall limits and progress reports, then the digest check.
//
// Every deadline reads the injected clock; the HTTP layer ticks at least
// every 100 ms, so a test that advances the clock reaches them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/download/space_rate.hpp"
#include "models/manager/cancel_token.hpp"
#include "platform/clock/clock.hpp"
#include "platform/files/files.hpp"
#include "platform/http/http.hpp"

namespace vocarin::models {

struct DownloadLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  // From sending the request until the final response head.
  platform::clock::Duration head = std::chrono::seconds(60);
  // Longest time without a body chunk.
  platform::clock::Duration stall = std::chrono::seconds(60);
  // The whole attempt (the HTTP client's own limit, on real time): a
  // trickling server cannot hold a download for ever, and the next attempt
  // resumes.
  std::chrono::milliseconds total = std::chrono::hours(6);
  platform::clock::Duration ticker = std::chrono::seconds(1);
  // Least time between two reports caused by arriving data.
  platform::clock::Duration report_gap = std::chrono::milliseconds(100);
};

// What an attempt works with.
struct AttemptServices {
  platform::http::ClientFactory& factory;
  const platform::clock::Clock& clock;
  platform::files::FileSystem& files;
  DownloadLimits limits;
};

// What an attempt fetches, and where to.
struct AttemptTarget {
  std::string url;
  std::filesystem::path partial;
  std::uint64_t expected_size = 0;
  std::string expected_sha256;
  std::string model_id;
};

enum class AttemptEnd { completed, cancelled };

// Completed only after a matching digest; cancelled from the waits for the
// head and for the body; otherwise the error text.
std::expected<AttemptEnd, std::string> download_attempt(const AttemptServices& services, const AttemptTarget& target,
                                                        const CancelToken& token, const ReportFunction& report);

// What the answer's head means for the attempt.
struct HeadVerdict {
  // The offset the body continues from (0 when a resume was answered with
  // the whole file).
  std::uint64_t start = 0;
  bool remove_partial = false;
  std::optional<std::string> error;
};

// Checks the final head of a request made from `start` (a resume when
// above 0) for a file of `expected` bytes.
HeadVerdict check_response_head(const platform::http::ResponseHead& head, std::uint64_t start, std::uint64_t expected);

// The first byte position a Content-Range value names: "bytes 500-999/1000"
// gives 500; "bytes */1000" and "bytes=500-999/1000" give none.
std::optional<std::uint64_t> parse_content_range(std::string_view value);

// The head's Content-Range start: none when the header is missing or holds
// a byte that is neither visible ASCII nor a tab.
std::optional<std::uint64_t> content_range_start(const platform::http::ResponseHead& head);

// The standard reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace vocarin::models
