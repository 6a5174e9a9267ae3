// The pure rules of a download: the Content-Range reader, the head checks,
// the free-space rule and its size texts, the rate window, the addresses
// and the reason phrases.
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "models/download/attempt.hpp"
#include "models/download/download.hpp"
#include "models/download/space_rate.hpp"
#include "platform/files/fake_files.hpp"

namespace vocarin::models {
namespace {

using namespace std::chrono_literals;
using platform::clock::Instant;
using platform::http::ResponseHead;

// Tests the download's decisions as plain functions, without a server or a real transfer. Tables
// feed header values, response heads and disk sizes to the checks and compare the verdict and its
// exact message, because these texts are what a failed download returns. The rate tests pass
// explicit instants to a sample window that each call updates, so the order of calls within a test
// is part of the case.
TEST(ContentRange, FirstBytePosition) {
  // Only the part before the first hyphen after the unit is read, so a missing end or total does
  // no harm. Unicode blanks around the unit and the number are trimmed and a plus sign is
  // accepted, but a blank inside the number, hexadecimal, other letter case or a value above 64
  // bits gives none.
  const struct {
    std::string value;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"bytes 500-999/1000", 500},
      {"bytes */1000", std::nullopt},
      {"bytes=500-999/1000", std::nullopt},
      {"bytes +7-9/10", 7},
      {"bytes +-9/10", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes 18446744073709551615-", std::numeric_limits<std::uint64_t>::max()},
      {"bytes 18446744073709551616-", std::nullopt},
      {"bytes 99999999999999999999-1/2", std::nullopt},
      {"\u00a0\u2003 bytes\u3000 42 -50/51\u2029\t", 42},
      {"Bytes 1-2/3", std::nullopt},
      {"bytes 1 2-3/4", std::nullopt},
      {"bytes 0x10-20/30", std::nullopt},
      {"bytes", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.value), c.start) << c.value;
}

// Fills in only the status and the raw header lines.
ResponseHead head(long status, std::vector<std::string> lines) {
  ResponseHead h;
  h.status = status;
  h.header_lines = std::move(lines);
  return h;
}

TEST(ResponseHeadCheck, ResumeFreshAndLengthRules) {
  // The start field is the offset asked for and expected_start the one to write from; they differ
  // when a 200 answers a resume, which goes back to 0. An empty error text means the head is
  // accepted.
  const struct {
    const char* what;
    ResponseHead head;
    std::uint64_t start;
    std::uint64_t expected_start;
    bool remove;
    std::string error;
  } cases[] = {
      {"fresh 200", head(200, {"Content-Length: 200"}), 0, 0, false, ""},
      {"fresh without a length", head(200, {}), 0, 0, false, ""},
      {"fresh with a wrong length keeps", head(200, {"Content-Length: 150"}), 0, 0, false,
       "server advertises 150 bytes, expected 200"},
      {"206 to a fresh request skips the range check", head(206, {"Content-Length: 200"}), 0, 0, false, ""},
      {"resume continues", head(206, {"Content-Range: bytes 100-199/200", "Content-Length: 100"}), 100, 100, false,
       ""},
      {"resume from another start", head(206, {"Content-Range: bytes 0-199/200"}), 100, 100, true,
       "server returned Content-Range starting at Some(0), expected 100"},
      {"resume without Content-Range", head(206, {"Content-Length: 100"}), 100, 100, true,
       "server returned Content-Range starting at None, expected 100"},
      {"Content-Range with a non-ASCII byte", head(206, {"Content-Range: bytes 100-199/200\xc2\xa0"}), 100, 100,
       true, "server returned Content-Range starting at None, expected 100"},
      {"Content-Range with a tab", head(206, {"Content-Range: bytes\t100-199/200"}), 100, 100, false, ""},
      {"resume with the full-size length removes", head(206, {"Content-Range: bytes 100-199/200",
                                                              "Content-Length: 200"}),
       100, 100, true, "server advertises 300 bytes, expected 200"},
      {"200 on a resume starts afresh", head(200, {"Content-Length: 200"}), 100, 0, true, ""},
      {"200 on a resume with a wrong length keeps nothing to keep", head(200, {"Content-Length: 10"}), 100, 0, true,
       "server advertises 10 bytes, expected 200"},
      {"416 on a resume", head(416, {}), 100, 100, true, "server object ends before the expected size (HTTP 416)"},
      {"416 on a fresh request", head(416, {}), 0, 0, false, "server returned HTTP 416 Range Not Satisfiable"},
      {"404 keeps", head(404, {}), 100, 100, false, "server returned HTTP 404 Not Found"},
      {"599 keeps", head(599, {}), 100, 100, false, "server returned HTTP 599 <unknown status code>"},
      {"a redirect without Location", head(302, {}), 0, 0, false, "server returned HTTP 302 Found"},
      {"a length past 64 bits in the sum", head(206, {"Content-Range: bytes 100-199/200",
                                                      "Content-Length: 18446744073709551615"}),
       100, 100, true, "server advertises 18446744073709551715 bytes, expected 200"},
      {"chunked ignores a Content-Length", head(200, {"Transfer-Encoding: chunked", "Content-Length: 5"}), 0, 0,
       false, ""},
  };
  // The expected size is 200 in each case. A resume from 100 with Content-Length 100 adds up to
  // 200 and passes; with 200 it gives 300 and the partial goes. The largest 64-bit length plus 100
  // must print as 18446744073709551715, so the sum may not wrap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HeadVerdict v = check_response_head(c.head, c.start, 200);
    EXPECT_EQ(v.start, c.expected_start);
    EXPECT_EQ(v.remove_partial, c.remove);
    EXPECT_EQ(v.error.value_or(""), c.error);
  }
}

TEST(ReasonPhrases, StandardAndRegisteredNames) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  // This name and the one for 422 follow the current HTTP standard; older lists call them Payload
  // Too Large and Unprocessable Entity.
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(422), "Unprocessable Content");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(451), "Unavailable For Legal Reasons");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  // Gaps in the table and values outside the status range, negative ones included, all get the
  // same placeholder.
  for (long unnamed : {0L, 199L, 306L, 419L, 425L, 509L, 599L, 1000L, -1L})
    EXPECT_EQ(reason_phrase(unnamed), "<unknown status code>") << unnamed;
}

// The need is the remaining bytes plus a twentieth of them plus 67108864. For 45981088 that is
// 45981088 + 2299054 + 67108864 = 115389006, which is exactly enough in the table and reads as 116
// MB in the message. An unknown amount of free space lets the download go on.
TEST(FreeSpace, RuleAndMessage) {
  const struct {
    std::uint64_t remaining;
    std::optional<std::uint64_t> free;
    std::string error;
  } cases[] = {
      {0, 0, "Недостаточно места на диске: нужно около 68 МБ, свободно 0 МБ."},
      {0, 67'108'864, ""},
      {0, 67'108'863, "Недостаточно места на диске: нужно около 68 МБ, свободно 68 МБ."},
      {45'981'088, 100'000'000, "Недостаточно места на диске: нужно около 116 МБ, свободно 100 МБ."},
      {45'981'088, 115'389'006, ""},
      {1'144'290'016, 500'000'000, "Недостаточно места на диске: нужно около 1.3 ГБ, свободно 500 МБ."},
      {1'144'290'016, std::nullopt, ""},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), ""},
  };
  // One byte short still fails, although both figures then round up to the same 68 MB in the text.
  for (const auto& c : cases) {
    auto checked = check_free_space(c.remaining, c.free);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.remaining;
  }
}

// Below 1000000000 bytes the size is rounded up to whole megabytes, so 1 byte gives 1 and
// 999999999 gives 1000. From there on it is gigabytes rounded to one decimal, so 12.96 becomes
// 13.0.
TEST(FreeSpace, SizeTexts) {
  EXPECT_EQ(size_text(0), "0 МБ");
  EXPECT_EQ(size_text(1), "1 МБ");
  EXPECT_EQ(size_text(1'000'000), "1 МБ");
  EXPECT_EQ(size_text(1'000'001), "2 МБ");
  EXPECT_EQ(size_text(999'999'999), "1000 МБ");
  EXPECT_EQ(size_text(1'000'000'000), "1.0 ГБ");
  EXPECT_EQ(size_text(1'268'613'380), "1.3 ГБ");
  EXPECT_EQ(size_text(12'960'000'000), "13.0 ГБ");
}

// A failed query gives no value rather than an error, and check_free_space accepts that, so a disk
// that cannot be asked does not block a download.
TEST(FreeSpace, QueryOnTheFolder) {
  platform::files::FakeFiles files;
  EXPECT_TRUE(free_disk_space(files, "/").has_value());
  files.fail({platform::files::FileOp::free_bytes, EIO, "", 1, 0});
  EXPECT_EQ(free_disk_space(files, "/"), std::nullopt);
}

// Turns a plain offset into an Instant, so the cases can be written as times from zero.
Instant at(std::chrono::milliseconds t) { return Instant::from_nanos(0) + t; }

TEST(DownloadRate, WindowTrimmingAndStall) {
  // Nothing until bytes beyond the start arrive, and nothing recorded.
  RateWindow w{{}, 100};
  // The window starts at 100 bytes, the resume offset, so a count of 100 means nothing has arrived
  // yet.
  EXPECT_EQ(download_rate(w, 100, at(0ms)), std::nullopt);
  EXPECT_TRUE(w.samples.empty());
  // The first sample, then under a second: no rate.
  EXPECT_EQ(download_rate(w, 200, at(1000ms)), std::nullopt);
  // The samples are 999 ms apart, just under the second a rate needs. One millisecond later 1000
  // bytes over 1 s give 1000.
  EXPECT_EQ(download_rate(w, 700, at(1999ms)), std::nullopt);
  ASSERT_EQ(download_rate(w, 1200, at(2000ms)), 1000.0);

  // Samples at 0, 4 and 6 s of age: the oldest stays while the second is
  // only 4 s old, and goes once it is 5 s old.
  RateWindow t{{}, 0};
  (void)download_rate(t, 10, at(0ms));
  (void)download_rate(t, 20, at(2000ms));
  // The second sample is 4 s old, so the first still counts: 60 - 10 bytes over 6 s.
  EXPECT_EQ(download_rate(t, 60, at(6000ms)), 50.0 / 6.0);
  EXPECT_EQ(t.samples.size(), 3u);
  // Now the second sample is 5 s old and the first is dropped: 70 - 20 bytes over 5 s. Four
  // samples less one leaves three.
  EXPECT_EQ(download_rate(t, 70, at(7000ms)), 50.0 / 5.0);
  EXPECT_EQ(t.samples.size(), 3u);
  EXPECT_EQ(t.samples.front().second, 20u);

  // Never fewer than two samples, however old.
  RateWindow two{{}, 0};
  (void)download_rate(two, 1000, at(0ms));
  EXPECT_EQ(download_rate(two, 3000, at(100'000ms)), 2000.0 / 100.0);
  // The sample from time 0 goes, leaving the two at 100 s and 200 s with equal counts, so the rate
  // is 0 and not absent.
  EXPECT_EQ(download_rate(two, 3000, at(200'000ms)), 0.0);
  EXPECT_EQ(two.samples.size(), 2u);

  // A stall: once-a-second samples with no new bytes sink the rate to 0
  // about 5 to 6 s after the last data.
  RateWindow s{{}, 0};
  std::uint64_t bytes = 0;
  for (int i = 0; i <= 10; ++i) (void)download_rate(s, bytes += 1000, at(std::chrono::milliseconds(i * 1000)));
  std::optional<double> rate;
  int seconds_to_zero = 0;
  // The last bytes come at second 10. At 14 the window still starts at sample 9, giving 1000 bytes
  // over 5 s; at 15 it starts at sample 10 and no bytes lie between, so the rate is 0.
  for (int i = 11; i < 20; ++i) {
    rate = download_rate(s, bytes, at(std::chrono::milliseconds(i * 1000)));
    if (rate == 0.0) {
      seconds_to_zero = i - 10;
      break;
    }
  }
  EXPECT_EQ(rate, 0.0);
  EXPECT_GE(seconds_to_zero, 5);
  EXPECT_LE(seconds_to_zero, 6);

  // A clock reading before the oldest sample counts as no time.
  RateWindow back{{}, 0};
  (void)download_rate(back, 10, at(5000ms));
  // The elapsed time is taken as zero instead of going negative, which is under a second, so there
  // is no rate.
  EXPECT_EQ(download_rate(back, 20, at(1000ms)), std::nullopt);
}

TEST(DownloadRate, ProgressPercentage) {
  std::vector<DownloadPhase> phases;
  ProgressContext context{[&](const DownloadPhase& p) { phases.push_back(p); }, "m", 200};
  progress_percent(context, 100, 12.5);
  // A total of zero must give 0 percent rather than a division by zero, which in floating point
  // would yield NaN.
  ProgressContext empty{[&](const DownloadPhase& p) { phases.push_back(p); }, "z", 0};
  progress_percent(empty, 0, std::nullopt);
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].kind, DownloadPhase::Kind::Progress);
  EXPECT_EQ(phases[0].progress.model_id, "m");
  EXPECT_EQ(phases[0].progress.percentage, 50.0);
  EXPECT_EQ(phases[0].progress.bytes_per_sec, 12.5);
  EXPECT_EQ(phases[1].progress.percentage, 0.0);
  EXPECT_EQ(phases[1].progress.bytes_per_sec, std::nullopt);
}

// The hub address has a "resolve" segment that mirror addresses lack, and the order of the list is
// hub first, then mirrors as in the catalog. Every trailing slash is stripped, so a doubled one
// leaves no empty path segment.
TEST(DownloadUrls, HubThenMirrorsWithoutTrailingSlashes) {
  Catalog catalog;
  catalog.hub = "https://hub.example//";
  catalog.mirrors = {"https://m1.example/base/", "https://m2.example"};
  CatalogModel model;
  model.repository = "owner/repo";
  model.revision = std::string(40, 'a');
  model.file.filename = "model.gguf";
  const std::string rev(40, 'a');
  EXPECT_EQ(model_download_url(catalog, model),
            (std::vector<std::string>{"https://hub.example/owner/repo/resolve/" + rev + "/model.gguf",
                                      "https://m1.example/base/owner/repo/" + rev + "/model.gguf",
                                      "https://m2.example/owner/repo/" + rev + "/model.gguf"}));
  // A base without a slash gives the same hub address, and without mirrors the hub is the only
  // entry.
  catalog.hub = "https://hub.example";
  catalog.mirrors.clear();
  EXPECT_EQ(model_download_url(catalog, model),
            std::vector<std::string>{"https://hub.example/owner/repo/resolve/" + rev + "/model.gguf"});
}

}  // namespace
}  // namespace vocarin::models
