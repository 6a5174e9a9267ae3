// The microphone consent check over the three consent values: the
// machine's and the user's switch, and the user's switch for desktop
// applications.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "tolvo_recorder/types.hpp"

namespace tolvo_recorder {

// Reads the three "Value" strings in order: the machine's consent store,
// the user's, and the user's "NonPackaged" key. Each is the value's UTF-16
// units including the terminating zero as they fit a 16-unit buffer, or
// nothing when the key or value is missing, of another type, or does not
// fit.
class ConsentReader {
 public:
  virtual ~ConsentReader() = default;
  virtual std::array<std::optional<std::u16string>, 3> read_values() = 0;
};

// This system keeps no consent switches: every value reads "Allow".
class SystemConsentReader final : public ConsentReader {
 public:
  std::array<std::optional<std::u16string>, 3> read_values() override;
};

MicConsent mic_consent_denied(ConsentReader& reader);

}  // namespace tolvo_recorder
