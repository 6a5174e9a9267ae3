/*
 * Takes a catalog model from its id to a finished file in the models folder. `download_model_file`
 * registers a cancel token with the manager, checks the free space, then calls `download_attempt`
 * address by address until one completes or the token fires. All tries share one ".partial" file,
 * so a later try can continue an earlier one, even from another address. The token is unregistered
 * before the final state is published, and the file gets its final name only after its digest was
 * verified.
 */
#include "models/download/download.hpp"

#include <algorithm>
#include <format>
#include <utility>

#include "lib/base/http_client.hpp"
#include "models/download/space_rate.hpp"

namespace vocarin::models {

namespace {

namespace fs = std::filesystem;
using platform::clock::Duration;

constexpr auto kPauseSlice = std::chrono::milliseconds(100);

// Strips repeated slashes too, so "base//" becomes "base". The result is a view into the caller's
// string.
std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// Sleeps on the token: ends at once when it is cancelled.
class TokenSleeper final : public platform::clock::Sleeper {
 public:
  TokenSleeper(const CancelToken& token, const platform::clock::Clock& clock) : token_(token), clock_(clock) {}
  // The wait's result is dropped because `pause_cancelled` asks the token itself after every
  // sleep.
  void sleep_for(Duration d) override { (void)token_.wait_until(clock_, clock_.now() + d); }

 private:
  const CancelToken& token_;
  const platform::clock::Clock& clock_;
};

// The pause before a retry, with its deadline on the context's clock;
// true when the token fired.
bool pause_cancelled(const CancelToken& token, const DownloadContext& context, Duration delay) {
  const auto& clock = *context.clock;
  TokenSleeper on_token(token, clock);
  platform::clock::Sleeper& sleeper = context.pause_sleeper ? *context.pause_sleeper : on_token;
  const auto deadline = clock.now() + delay;
  for (;;) {
    // Asked before the deadline, so a cancel during the last slice still counts and no further
    // attempt begins.
    if (token.is_cancelled()) return true;
    const auto now = clock.now();
    if (now >= deadline) return false;
    // The rest is worked out from the clock each round, so a sleeper that returns early just
    // sleeps again. A pause of 250 ms runs as slices of 100, 100 and 50 ms.
    sleeper.sleep_for(std::min<Duration>(deadline - now, kPauseSlice));
  }
}

// Unregisters the download's token on every way out; the paths that must
// unregister before their last step do it early.
class TokenRegistration {
 public:
  // Create it only after the manager accepted the token; otherwise its destructor would unregister
  // the running download of the same id.
  TokenRegistration(ModelManagerImpl& manager, std::string id) : manager_(manager), id_(std::move(id)) {}
  TokenRegistration(const TokenRegistration&) = delete;
  TokenRegistration& operator=(const TokenRegistration&) = delete;
  ~TokenRegistration() { remove(); }
  void remove() {
    if (registered_) manager_.remove_download_token(id_);
    // Makes a second call do nothing. Without it the destructor, running after an early `remove`,
    // could unregister a token that a newer download of this id had registered meanwhile.
    registered_ = false;
  }

 private:
  ModelManagerImpl& manager_;
  std::string id_;
  bool registered_ = true;
};

}  // namespace

std::vector<std::string> model_download_url(const Catalog& catalog, const CatalogModel& model) {
  std::vector<std::string> urls;
  urls.push_back(std::format("{}/{}/resolve/{}/{}", without_trailing_slashes(catalog.hub), model.repository,
                             model.revision, model.file.filename));
  for (const auto& mirror : catalog.mirrors)
    urls.push_back(std::format("{}/{}/{}/{}", without_trailing_slashes(mirror), model.repository, model.revision,
                               model.file.filename));
  return urls;
}

ReportFunction report_callback(ModelManagerImpl& manager, std::string model_id) {
  // The callback owns its copy of the id but refers to the manager, which must outlive it.
  return [&manager, model_id = std::move(model_id)](const DownloadPhase& phase) {
    manager.report_download(model_id, phase);
  };
}

std::expected<void, std::string> download_model_file(ModelManagerImpl& manager, const std::string& id,
                                                     const DownloadContext& context) {
  const CatalogModel* found = manager.catalog().find(id);
  if (!found) return std::unexpected(std::string(kUnknownModel));
  const CatalogModel model = *found;
  // A ready model returns before any state change or event, so listeners hear nothing.
  if (manager.is_model_file_ready(model)) return {};

  // The registration comes before the free-space rule: a second call for a
  // running download is refused before it could mark that download failed.
  CancelToken token;
  if (!manager.register_download_token(id, token)) return std::unexpected(std::string(kAlreadyDownloading));
  TokenRegistration registration(manager, id);

  auto& files = manager.files();
  const fs::path final_path = manager.models_folder() / model.file.filename;
  fs::path partial = final_path;
  partial += ".partial";
  const std::uint64_t expected = model.file.size_bytes;

  const std::uint64_t have = platform::files::regular_file_length(files, partial);
  // Stays at 0 instead of wrapping when the partial file is longer than expected.
  const std::uint64_t remaining = expected > have ? expected - have : 0;
  const auto free = context.free_space ? context.free_space(manager.models_folder()) : std::nullopt;
  if (auto room = check_free_space(remaining, free); !room) {
    // Unregistered first, so that a new try is not refused as already running once the failure is
    // visible.
    registration.remove();
    return std::unexpected(manager.fail_download(id, room.error()));
  }

  manager.set_download_state(id, DownloadState::Downloading());
  manager.emit_model_state(id, ModelEventKind::download_started, std::nullopt);

  const ReportFunction report = report_callback(manager, id);
  const AttemptServices services{*context.factory, *context.clock, files, context.limits};
  const AttemptTarget target{"", partial, expected, model.file.sha256, id};
  std::string last_error;
  bool completed = false;
  bool cancelled = false;
  for (const auto& url : model_download_url(manager.catalog(), model)) {
    AttemptTarget here = target;
    here.url = url;
    for (int k = 0; k < kAttemptsPerAddress && !completed && !cancelled; ++k) {
      // The first try at each address starts without a pause; the next two wait 2 and 4 times the
      // manager's retry delay. With a delay of 1 s that is 2 s, then 4 s.
      if (k > 0 && pause_cancelled(token, context, manager.retry_delay() * (1 << k))) {
        cancelled = true;
        break;
      }
      auto attempt = download_attempt(services, here, token, report);
      if (!attempt) {
        // Overwritten by each failure, so the final message carries just the error of the last try
        // at the last address.
        last_error = attempt.error();
      } else if (*attempt == AttemptEnd::completed) {
        completed = true;
      } else {
        cancelled = true;
      }
    }
    if (completed || cancelled) break;
  }
  registration.remove();

  // A cancel counts as success for the caller: the state is cleared and the partial file left for
  // a later resume.
  if (cancelled) {
    manager.set_download_state(id, std::nullopt);
    manager.emit_model_state(id, ModelEventKind::cancelled, std::nullopt);
    return {};
  }
  if (!completed) return std::unexpected(manager.fail_download(id, std::string(kDownloadFailed) + last_error));

  // A missing old file is the normal case and no error. If this or the rename fails, the verified
  // partial file stays, and a later call finds it at full size and goes straight to the digest
  // check.
  if (auto removed = files.remove_file(final_path); !removed && !removed.error().not_found())
    return std::unexpected(manager.fail_download(id, std::string(kSaveFailed) + removed.error().message));
  if (auto moved = files.rename_replacing(partial, final_path); !moved)
    return std::unexpected(manager.fail_download(id, std::string(kSaveFailed) + moved.error().message));
  (void)files.sync_folder(manager.models_folder());
  // The state is cleared before the event goes out, so a listener that reads it then no longer
  // finds the model downloading.
  manager.set_download_state(id, std::nullopt);
  manager.emit_model_state(id, ModelEventKind::downloaded, std::nullopt);
  return {};
}

DownloadContext product_download_context(const desktop::AppHandle& app, ModelManagerImpl& manager) {
  DownloadContext context;
  context.factory = &http_client_factory(app);
  // Refers to the manager's file system, so the context must not outlive the manager. Clock,
  // limits and the empty pause sleeper keep their defaults.
  context.free_space = [&files = manager.files()](const fs::path& folder) { return free_disk_space(files, folder); };
  return context;
}

DownloadFile make_download_file(DownloadContextSource source) {
  return [source = std::move(source)](const desktop::AppHandle& app, ModelManagerImpl& manager,
                                      const std::string& id) {
    // Built anew for each download, not once when the function is made.
    const DownloadContext context = source ? source(app, manager) : product_download_context(app, manager);
    return download_model_file(manager, id, context);
  };
}

}  // namespace vocarin::models
