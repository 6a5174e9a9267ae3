// A download's answer head through the attempt's checks: the status, the
// Content-Range reader and the stated length against the start offset and
// the catalog size. Input: status (2 bytes, little-endian), start offset
// and expected size (8 bytes each), then header lines separated by '\n'.
#include <cstring>

#include "fuzz_kit.hpp"
#include "models/download/attempt.hpp"

namespace {

std::uint64_t take_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 18) return 0;
  platform::http::ResponseHead head;
  head.status = static_cast<long>((data[0] | (data[1] << 8)) % 1000);
  std::uint64_t expected = take_u64(data + 10);
  std::uint64_t start = take_u64(data + 2);
  // The attempt only asks with a start offset below the expected size.
  if (expected == 0) expected = 1;
  start %= expected;
  std::string_view rest = fuzzkit::as_text(data + 18, size - 18);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    head.header_lines.emplace_back(rest.substr(0, eol));
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }
  for (const auto& line : head.header_lines) (void)vocarin::models::parse_content_range(line);

  const auto verdict = vocarin::models::check_response_head(head, start, expected);
  if (verdict.error) {
    FUZZ_CHECK(!verdict.error->empty(), "a refusal says why");
    return 0;
  }
  FUZZ_CHECK(head.status >= 200 && head.status <= 299, "only a 2xx answer goes on");
  FUZZ_CHECK(verdict.start <= start, "the offset never grows");
  if (start > 0 && head.status == 200) {
    FUZZ_CHECK(verdict.start == 0 && verdict.remove_partial, "a whole answer to a resume starts afresh");
  } else {
    FUZZ_CHECK(verdict.start == start && !verdict.remove_partial, "an accepted answer keeps the offset");
  }
  if (head.status == 206 && verdict.start > 0)
    FUZZ_CHECK(vocarin::models::content_range_start(head) == verdict.start, "a resume continues where it asked");
  if (auto length = head.content_length(); length && !head.header("Transfer-Encoding"))
    FUZZ_CHECK(*length <= expected && verdict.start == expected - *length, "the stated length adds up");
  return 0;
}
