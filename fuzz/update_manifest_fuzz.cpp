// The release manifest as the update check reads it: the body parsed as
// JSON, then read as a manifest, and its `pub_date` reader on the raw
// text. An accepted manifest has a version that reads back as itself and
// a date that formats back as an instant the reader takes again; a strict
// UTC timestamp means the same to both date readers.
#include "fuzz_kit.hpp"
#include "policy/time_text.hpp"
#include "updater/component/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzkit::as_text(data, size);

  if (auto instant = vocarin::updater::parse_rfc3339(text)) {
    if (*instant >= 0 && *instant <= 253402300799) {  // years 1970 to 9999
      const std::string back = vocarin::policy::format_utc_timestamp(*instant);
      FUZZ_CHECK(vocarin::updater::parse_rfc3339(back) == instant, "a formatted instant reads back");
    }
  }
  if (auto strict = vocarin::policy::parse_utc_timestamp(text)) {
    FUZZ_CHECK(vocarin::updater::parse_rfc3339(text) == strict, "a UTC timestamp reads the same");
  }

  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  auto manifest = vocarin::updater::read_manifest(json);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty(), "a refusal says why");
    return 0;
  }
  const std::string version = manifest->version.text();
  auto again = vocarin::policy::SemVer::parse(version);
  FUZZ_CHECK(again.has_value() && again->text() == version, "the version reads back as itself");
  if (!manifest->platforms) FUZZ_CHECK(json.contains("url") && json.contains("signature"), "one entry for all");
  return 0;
}
