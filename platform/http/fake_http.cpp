/*
 * Passes builds on to system_client_factory with test settings applied to a copy of the options,
 * so built() returns what callers asked for. A mutex guards the log and the failure text.
 */
#include "platform/http/fake_http.hpp"

namespace platform::http {

std::expected<std::unique_ptr<Client>, std::string> FakeClientFactory::build(const ClientOptions& options) {
  {
    std::lock_guard lock(mutex_);
    built_.push_back(options);
    // Refused builds are already logged here.
    if (failure_) return std::unexpected(*failure_);
  }
  ClientOptions local = options;
  if (!ca_pem_.empty()) local.ca_pem = ca_pem_;
  local.no_proxy = true;
  return system_client_factory().build(local);
}

void FakeClientFactory::fail_builds(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<ClientOptions> FakeClientFactory::built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

}  // namespace platform::http
