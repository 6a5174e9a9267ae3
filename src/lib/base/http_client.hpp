// The HTTP client factory of the running application: the one a test
// registered as managed state, else the system's.
#pragma once

#include "desktop/app.hpp"
#include "platform/http/http.hpp"

namespace vocarin {

inline platform::http::ClientFactory& http_client_factory(const desktop::AppHandle& app) {
  if (auto factory = app.find_state<platform::http::ClientFactory>()) return *factory;
  return platform::http::system_client_factory();
}

}  // namespace vocarin
