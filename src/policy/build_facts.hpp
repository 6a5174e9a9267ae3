// What this build is, for the policy's platform rules and the release
// manifest's platform key: the platform and architecture the build reports,
// the running version and the installer kind.
#pragma once

#include <string>

#include "bridge/app_info.hpp"

namespace vocarin::policy {

struct BuildFacts {
  std::string platform;
  std::string architecture;
  std::string version;
  // "nsis" in the Windows installer build; this build has no installer.
  std::string installer_kind;
};

inline BuildFacts this_build(std::string version) {
  return BuildFacts{build_platform, build_architecture, std::move(version), "unknown"};
}

}  // namespace vocarin::policy
