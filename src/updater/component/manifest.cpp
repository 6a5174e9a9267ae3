/*
 * Turns the parsed release JSON into a `Manifest`, or into the text of the first rule it breaks.
 * Optional texts pass through `text_member`, which keeps an absent field apart from one of the
 * wrong type, and `pub_date` goes on to `parse_rfc3339`. A manifest ends up either with a platform
 * map or with the single `everywhere` entry, never with both filled.
 */
#include "updater/component/manifest.hpp"

#include "policy/time_text.hpp"

namespace vocarin::updater {

namespace {

// Absent and null both give no value and leave `wrong_type` alone; a non-string sets it. The flag
// is never reset here, so a caller sharing one flag between fields must test it before relying on
// a later read.
std::optional<std::string> text_member(const nlohmann::json& j, const char* key, bool& wrong_type) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    wrong_type = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  using policy::parse_digits;
  // Twenty characters are the shortest form: nineteen of date and time plus a "Z". The size test
  // comes first because it keeps the fixed indexes after it in bounds.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto y = parse_digits(t, 0, 4), mo = parse_digits(t, 5, 7), d = parse_digits(t, 8, 10);
  auto h = parse_digits(t, 11, 13), mi = parse_digits(t, 14, 16), s = parse_digits(t, 17, 19);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    const std::size_t start = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // A dot needs at least one digit after it: "12:00:00.Z" is refused.
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    // The branch condition leaves exactly six characters, sign, two digits, colon, two digits, so
    // these reads stay inside the text.
    auto oh = parse_digits(t, i + 1, i + 3), om = parse_digits(t, i + 4, i + 6);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // Local time is ahead of UTC for "+", so the offset is subtracted at the end: 12:00:00+03:00
    // gives 10800 and the instant 09:00:00Z.
    offset = (*oh * 3600 + *om * 60) * (t[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Refuses anything after the zone, such as "...00Zx".
  if (i != t.size()) return std::nullopt;
  auto local = policy::civil_to_unix(*y, *mo, *d, *h, *mi, *s);
  if (!local) return std::nullopt;
  return *local - offset;
}

std::expected<Manifest, std::string> read_manifest(const nlohmann::json& json) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (!json.is_object()) return fail("the release JSON is not an object");
  bool wrong = false;
  auto version = text_member(json, "version", wrong);
  // `name` stands in only for an absent or null `version`; a `version` of the wrong type fails
  // instead.
  if (!version && !wrong) version = text_member(json, "name", wrong);
  if (wrong || !version) return fail("the `version` field was not set on the updater response");
  std::string_view v = *version;
  while (v.starts_with('v')) v.remove_prefix(1);
  auto parsed = policy::SemVer::parse(v);
  if (!parsed) return fail("invalid version in the release JSON: " + *version);
  Manifest m;
  m.version = std::move(*parsed);
  m.notes = text_member(json, "notes", wrong);
  if (wrong) return fail("invalid notes in the release JSON");
  if (auto date = text_member(json, "pub_date", wrong)) {
    m.pub_date = parse_rfc3339(*date);
    if (!m.pub_date) return fail("invalid pub_date in the release JSON: " + *date);
  }
  if (wrong) return fail("invalid pub_date in the release JSON");
  // Once the key exists, even as null, it must be an object, and the top-level `url` and
  // `signature` are not read.
  if (auto it = json.find("platforms"); it != json.end()) {
    if (!it->is_object()) return fail("the `platforms` field of the release JSON is not an object");
    std::map<std::string, PlatformEntry> platforms;
    for (const auto& [key, entry] : it->items()) {
      // One bad entry voids the whole manifest, also for builds that would have picked another
      // platform.
      if (!entry.is_object()) return fail("the platform " + key + " of the release JSON is not an object");
      auto url = text_member(entry, "url", wrong);
      if (wrong || !url) return fail("the `url` field was not set on the updater response");
      auto signature = text_member(entry, "signature", wrong);
      if (wrong || !signature) return fail("the `signature` field was not set on the updater response");
      platforms[key] = PlatformEntry{*url, *signature};
    }
    m.platforms = std::move(platforms);
    return m;
  }
  auto url = text_member(json, "url", wrong);
  if (wrong || !url) return fail("the `url` field was not set on the updater response");
  auto signature = text_member(json, "signature", wrong);
  if (wrong || !signature) return fail("the `signature` field was not set on the updater response");
  m.everywhere = PlatformEntry{*url, *signature};
  return m;
}

}  // namespace vocarin::updater
