// A client factory for tests: builds the system's clients with the test CA
// as the only trusted root and no proxy, records the options every caller
// asked for, and can refuse to build at all (which no server can cause).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace platform::http {

class FakeClientFactory final : public ClientFactory {
 public:
  explicit FakeClientFactory(std::string ca_pem = {}) : ca_pem_(std::move(ca_pem)) {}

  std::expected<std::unique_ptr<Client>, std::string> build(const ClientOptions& options) override;

  // Every later build fails with this text.
  void fail_builds(std::string text);
  // The options of every build, as the callers gave them.
  std::vector<ClientOptions> built() const;

 private:
  std::string ca_pem_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<ClientOptions> built_;
};

}  // namespace platform::http
