// The fixed description of the Vocarin desktop application, and the reads
// of its updater entry.
#pragma once

#include <optional>
#include <string>

#include "desktop/config.hpp"

namespace vocarin {

// The configuration with the embedded page files inside. Reads nothing
// outside the program and cannot fail.
desktop::AppConfiguration build_app_context(desktop::AssetTable assets);

// The update public key: the "pubkey" text of the "updater" entry; empty
// when the entry or the key is missing or not text.
std::string update_public_key(const desktop::AppConfiguration& config);
std::string update_public_key(const nlohmann::json* updater_entry);

// The update-policy address: the first element of "endpoints" when it is a
// text longer than 10 characters ending in "latest.json", with that ending
// replaced by "policy.json". Later elements are never looked at.
std::optional<std::string> update_policy_address(const desktop::AppConfiguration& config);
std::optional<std::string> update_policy_address(const nlohmann::json* updater_entry);

// "dangerousInsecureTransportProtocol", counted only when it is a boolean.
bool insecure_transport_allowed(const desktop::AppConfiguration& config);
bool insecure_transport_allowed(const nlohmann::json* updater_entry);

}  // namespace vocarin
