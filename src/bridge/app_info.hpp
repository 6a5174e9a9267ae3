// Which program the front end talks to, and the bridge handshake.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "desktop/app.hpp"
#include "lib/base/wire/record.hpp"

namespace vocarin {

// Platform facts of this build.
#if defined(_WIN32)
inline constexpr const char* build_platform = "windows";
#elif defined(__APPLE__)
inline constexpr const char* build_platform = "macos";
#else
inline constexpr const char* build_platform = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* build_architecture = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* build_architecture = "aarch64";
#else
inline constexpr const char* build_architecture = "unknown";
#endif

inline constexpr std::uint16_t bridge_protocol_version = 1;

struct AppInfo {
  std::string name;
  std::string version;
  std::string platform;
  std::string architecture;
};
VOC_RECORD(AppInfo, "src/bridge", "", VOC_FIELD(name, ""), VOC_FIELD(version, ""), VOC_FIELD(platform, ""),
           VOC_FIELD(architecture, ""))

struct BridgeReadyEvent {
  std::uint16_t protocol_version = bridge_protocol_version;
};
VOC_RECORD(BridgeReadyEvent, "src/bridge", "", VOC_FIELD_KEY(protocol_version, "protocolVersion", ""))

// The four build-time facts; never fails.
AppInfo get_app_info();

// Broadcasts "bridge-ready-event" to every window and answers the same
// value; fails only when the event cannot be emitted.
std::expected<BridgeReadyEvent, std::string> start_bridge(const desktop::AppHandle& app);

}  // namespace vocarin
