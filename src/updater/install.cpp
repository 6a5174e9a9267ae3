/*
 * Carries an install from the gate to the started installer. `update_download_install` takes the
 * installing flag and runs `download_and_install`, which gets a pending update, downloads it,
 * checks its digest against the policy state, unloads the engine and hands over to
 * `Updater::install`. The two tasks wrap this for different callers: `update_now_task` checks
 * first and records failures in the diagnostics, `tray_update_task` works from the stored status
 * and shows them to the user.
 */
#include "updater/install.hpp"

#include <cstdio>

#include "audio/manager/audio_manager_iface.hpp"
#include "diagnostics/diagnostics.hpp"
#include "updater/update_status.hpp"
#include "lib/base/http_client.hpp"
#include "platform/files/files.hpp"
#include "policy/build_facts.hpp"
#include "policy/policy_state_iface.hpp"
#include "transcription/transcription_service_iface.hpp"
#include "updater/check.hpp"
#include "updater/errors.hpp"
#include "updater/gate.hpp"
#include "updater/updates.hpp"

namespace vocarin::updater {

namespace {

platform::files::FileSystem& file_system(const desktop::AppHandle& app) {
  if (auto files = app.find_state<platform::files::FileSystem>()) return *files;
  return platform::files::real_files();
}

// Steps after the gate; the caller gives the flag back on failure.
std::expected<void, std::string> download_and_install(const desktop::AppHandle& app, const InstallOptions& options) {
  auto updates = app.require_state<Updates>();
  // An update kept by an earlier check is used as it is; a new check runs only when none is
  // pending.
  auto found = updates->pending_update();
  if (!found) {
    (void)check_policy_and_updates(app);
    found = updates->pending_update();
    if (!found) return std::unexpected(std::string(kNothingNewer));
  }

  const std::string version = app.config().version;
  auto updater = Updater::build(app.config().facility("updater"), policy::this_build(version),
                                http_client_factory(app), options.limits);
  if (!updater) return std::unexpected(classify_update_error("Не удалось скачать обновление", updater.error()));
  // Just a notice. Whether http is accepted is decided in `download` by the update's `insecure`
  // flag.
  if (!found->url.starts_with("https://"))
    std::fprintf(stderr, "updater: the installer is not fetched over https: %s\n", found->url.c_str());
  std::uint64_t downloaded = 0;
  auto bytes = updater->download(*found, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    // The callback gets chunk sizes, while the event carries a running sum: chunks of 4096 and
    // 1000 report 4096, then 5096.
    downloaded += chunk;
    UpdateProgressEvent progress;
    progress.downloaded = static_cast<double>(downloaded);
    if (total) progress.total = static_cast<double>(*total);
    (void)events::emit_update_progress(progress, app);
  });
  if (!bytes) return std::unexpected(classify_update_error("Не удалось скачать обновление", bytes.error()));

  if (auto policy = app.find_state<PolicyState>()) {
    if (auto digest = policy->check_installer_digest(found->version, *bytes); !digest) {
      diagnostics::record_diagnostic_error("обновление", digest.error());
      return std::unexpected(std::string(kDigestMismatch));
    }
  }

  if (auto service = app.find_state<TranscriptionService>()) {
    // Asked again because the download can take long and `begin_install` looked only before it;
    // the engine must not be unloaded while in use.
    if (service->busy()) return std::unexpected(std::string(kRecordingRunning));
    if (auto unloaded = service->unload_engine_checked(); !unloaded) return std::unexpected(unloaded.error());
  }
  // Done before the installer starts, since the default `after_start` ends this process and
  // nothing later would restore the sound.
  if (auto mute = app.find_state<MuteState>()) mute->unmute_after_recording();

  std::function<void()> after_start = options.after_start;
  if (!after_start) {
    // Captures the handle by copy. The clean-up result is ignored, so a failed clean-up does not
    // keep the process running beside the installer.
    after_start = [app] {
      (void)app.clean_up_before_exit();
      desktop::end_process(0);
    };
  }
  auto installed = updater->install(*found, *bytes, after_start, file_system(app));
  if (!installed) return std::unexpected(classify_update_error("Не удалось установить обновление", installed.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> update_download_install(const desktop::AppHandle& app,
                                                         const InstallOptions& options) {
  // Returns before `give_back` exists, so a refused call cannot clear the flag of the install
  // already running.
  if (auto gate = begin_install(app); !gate) return gate;
  // Also when a step throws: a flag left set would refuse every recording.
  struct GiveBack {
    const desktop::AppHandle& app;
    bool keep = false;
    ~GiveBack() {
      if (!keep) end_install(app);
    }
  } give_back{app};
  auto result = download_and_install(app, options);
  // After a successful start the flag stays set, so no recording passes the gate while the
  // installer works.
  give_back.keep = result.has_value();
  return result;
}

void update_now_task(const desktop::AppHandle& app, const InstallOptions& options) {
  if (check_policy_and_updates(app).state != UpdateState::available) return;
  if (auto installed = update_download_install(app, options); !installed)
    diagnostics::record_diagnostic_error("обновление", installed.error());
}

void tray_update_task(const desktop::AppHandle& app, const InstallOptions& options) {
  // Without a known update this call only checks; installing takes another call once the status is
  // `available`.
  if (!available_update_version(app)) {
    (void)check_policy_and_updates(app);
    return;
  }
  auto installed = update_download_install(app, options);
  if (installed) return;
  if (auto overlay = app.find_state<Overlay>()) {
    overlay->overlay_show_message(app, installed.error());
  } else {
    std::fprintf(stderr, "tray: %s\n", installed.error().c_str());
  }
}

}  // namespace vocarin::updater
