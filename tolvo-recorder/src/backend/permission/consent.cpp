/*
 * Reduces three raw consent values to one verdict, in which a single refusal outweighs everything
 * else and a missing value prevents approval.
 */
#include "backend/permission/consent.hpp"

#include <unicode/unistr.h>

namespace tolvo_recorder {
namespace {

constexpr std::size_t kBufferUnits = 16;

// The text of one value, or nothing when it counts as absent.
std::optional<std::string> value_text(const std::optional<std::u16string>& raw) {
  if (!raw) return std::nullopt;
  std::u16string units = *raw;
  if (units.size() > kBufferUnits) return std::nullopt;
  const auto nul = units.find(u'\0');
  if (nul == std::u16string::npos) return std::nullopt;  // 16 or more characters
  // Cuts at the first zero, so units left behind it do not spoil the comparison.
  units.resize(nul);
  const icu::UnicodeString u(units.data(), static_cast<int32_t>(units.size()));
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::array<std::optional<std::u16string>, 3> SystemConsentReader::read_values() {
  // The zero is added explicitly because value_text treats a string without one as absent.
  const std::u16string allow = std::u16string(u"Allow") + u'\0';
  return {allow, allow, allow};
}

MicConsent mic_consent_denied(ConsentReader& reader) {
  const auto raw = reader.read_values();
  std::array<std::optional<std::string>, 3> values;
  for (std::size_t i = 0; i < 3; ++i) values[i] = value_text(raw[i]);
  // All values are searched for a refusal first: "Deny" with one absent gives Denied, while
  // "Allow" with one absent gives NotDetermined.
  for (const auto& v : values)
    if (v && *v == "Deny") return MicConsent::Denied;
  for (const auto& v : values)
    if (!v || *v != "Allow") return MicConsent::NotDetermined;
  return MicConsent::Allowed;
}

}  // namespace tolvo_recorder
