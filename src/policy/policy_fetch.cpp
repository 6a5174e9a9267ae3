/*
 * Downloads the update policy and its detached signature, passes both to the managed PolicyState
 * and reports what came of it. policy_check validates the configured address, builds one HTTP
 * client and runs two capped GETs through it, the policy before its signature. PolicyState decides
 * whether the pair is accepted; a failure on the way comes back as text, and the policy status is
 * emitted after the attempt in either case.
 */
#include "policy/policy_fetch.hpp"


#include "diagnostics/diagnostics.hpp"
#include "lib/base/wire/utf8.hpp"
#include "lib/base/app_context/app_context.hpp"
#include "lib/base/http_client.hpp"
#include "policy/policy_state.hpp"
#include "policy/time_text.hpp"
#include "updater/errors.hpp"

namespace vocarin::policy {

namespace {

constexpr std::string_view kTooLarge = "policy response is too large";

// Only visible ASCII and tabs are read as a date.
std::optional<std::int64_t> server_date_of(const platform::http::ResponseHead& head) {
  auto value = head.header("Date");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return std::nullopt;
  }
  return parse_http_date(*value);
}

// The signature is looked for at the policy address with ".sig" appended, and a failure to get it
// keeps the policy from being offered at all. The date handed on is the one from the policy
// response; the signature's date is dropped.
std::expected<void, std::string> fetch_and_accept(PolicyState& state,
                                                  platform::http::Client& client, const std::string& url,
                                                  std::uint64_t max_bytes) {
  auto policy = fetch_small_document(client, url, max_bytes);
  if (!policy) return std::unexpected(policy.error());
  auto signature = fetch_small_document(client, url + ".sig", max_bytes);
  if (!signature) return std::unexpected(signature.error());
  if (!protocol::utf8_valid(signature->body)) return std::unexpected(std::string("bad signature file"));
  return state.accept_policy(policy->body, signature->body, policy->server_date);
}

}  // namespace

std::expected<FetchedDocument, std::string> fetch_small_document(platform::http::Client& client,
                                                                 const std::string& url, std::uint64_t max_bytes) {
  auto doc = platform::http::fetch_capped(
      client, {url, {}}, max_bytes, kTooLarge,
      [](const platform::http::ResponseHead& head) -> std::optional<std::string> {
        if (head.status >= 400 && head.status <= 599) return platform::http::status_error_text(head.status, head.url);
        return std::nullopt;
      });
  if (!doc) return std::unexpected(doc.error());
  return FetchedDocument{std::move(doc->body), server_date_of(doc->head)};
}

std::expected<void, std::string> policy_check(const desktop::AppHandle& app, const PolicyFetchLimits& limits) {
  auto state = app.find_state<PolicyState>();
  if (!state) return {};
  // Failures up to the building of the client go back to the caller without a diagnostics entry.
  auto url = update_policy_address(app.config());
  if (!url) return std::unexpected(std::string("no update endpoint is configured"));
  const bool insecure = insecure_transport_allowed(app.config());
  if (!insecure && !url->starts_with("https://"))
    return std::unexpected(std::string("the policy endpoint must use https"));
  platform::http::ClientOptions options;
  options.allowed_schemes = insecure ? std::vector<std::string>{"https", "http"} : std::vector<std::string>{"https"};
  options.max_redirects = 0;
  options.total_timeout = limits.total;
  auto client = http_client_factory(app).build(options);
  if (!client) return std::unexpected(client.error());

  auto result = fetch_and_accept(*state, **client, *url, limits.max_bytes);
  // Emitted after a failed fetch too: working out the status moves the clock floor, so a policy
  // already held may have passed its deadline since the last emit.
  emit_policy_status_if_changed(app);
  if (!result)
    diagnostics::record_diagnostic_error("политика обновлений",
                                         updater::classify_update_error("Не удалось получить политику", result.error()));
  return result;
}

}  // namespace vocarin::policy
