/*
 * Builds the tray menu from the current application state and turns tray events into actions on
 * the window, recording, updates, models and exit. setup_tray creates the icon and then applies
 * the saved settings; from there the event callback passes each event to the menu or icon handler.
 * The menu is never patched in place: a refresh builds a new one and swaps it in, on the main
 * thread.
 */
#include "shell/tray.hpp"

#include <atomic>
#include <cstdio>
#include <format>

#include "models/manager/model_manager_iface.hpp"
#include "settings/changes.hpp"
#include "shell/actions.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_settings.hpp"
#include "shortcuts/shortcut_service_iface.hpp"
#include "transcription/transcription_service_iface.hpp"
#include "updater/update_service_iface.hpp"

namespace vocarin::shell {

namespace {

// Coalesces rebuilds asked for from other threads into one posted rebuild.
struct TrayRefresh {
  // True from the moment a rebuild is posted until it starts running.
  std::atomic<bool> pending{false};
};

// Keeps the old menu when there is no tray or the build fails.
void rebuild_now(const desktop::AppHandle& app) {
  auto tray = app.get_tray(kTrayId);
  if (!tray) return;
  auto menu = build_tray_menu(app);
  if (!menu) return;
  (void)tray->set_menu(std::move(*menu));
}

}  // namespace

std::vector<TrayModelItem> tray_model_items(const desktop::AppHandle& app) {
  auto models = app.find_state<ModelManager>();
  if (!models) return {};
  const std::string selected = selected_model_setting(app);
  std::vector<TrayModelItem> items;
  for (const auto& model : models->list_models(selected)) {
    if (model.status != ModelStatus::ready) continue;
    items.push_back({model.id, model.name, model.id == selected});
  }
  return items;
}

std::expected<desktop::Menu, std::string> build_tray_menu(const desktop::AppHandle& app) {
  using desktop::MenuItem;
  std::vector<MenuItem> model_entries;
  for (const auto& item : tray_model_items(app)) {
    model_entries.push_back(MenuItem::check("model:" + item.id, item.name, item.selected));
  }
  // Taken before the entries are moved into the submenu, which is disabled when there are none.
  const bool any_model = !model_entries.empty();
  MenuItem models = MenuItem::submenu("Модель", std::move(model_entries), any_model);
  models.id = "models";

  std::optional<std::string> version;
  // Without an update service the version stays empty, and the item offers a check.
  if (auto updates = app.find_state<UpdateService>()) version = updates->available_update_version(app);
  const std::string update_label =
      version ? std::format("Установить обновление {}", *version) : std::string("Проверить обновления");

  return desktop::Menu{MenuItem::item("open", "Открыть Vocarin"),
                       MenuItem::item("record", "Начать / остановить запись"),
                       std::move(models),
                       MenuItem::item("update", update_label),
                       MenuItem::separator(),
                       MenuItem::item("quit", "Выход")};
}

std::expected<void, std::string> setup_tray(const desktop::AppHandle& app) {
  auto menu = build_tray_menu(app);
  if (!menu) return std::unexpected(menu.error());
  // Registered once, so a repeated setup keeps the same pending flag.
  if (!app.find_state<TrayRefresh>()) app.register_state(std::make_shared<TrayRefresh>());

  desktop::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon_png = app.config().default_icon_png;
  spec.tooltip = "Vocarin";
  spec.menu = std::move(*menu);
  // The framework reports clicks without their button: a click counts as
  // the left button's release.
  spec.on_event = [weak = std::weak_ptr(app.inner())](const desktop::TrayEvent& event) {
    // The callback holds only a weak reference, so the tray does not keep the application alive;
    // an event that arrives after its end is dropped.
    auto inner = weak.lock();
    if (!inner) return;
    desktop::AppHandle handle(inner);
    switch (event.kind) {
      case desktop::TrayEvent::Kind::menu_item: on_tray_menu_event(handle, event.item_id); break;
      case desktop::TrayEvent::Kind::click: on_tray_icon_event(handle, {}); break;
      case desktop::TrayEvent::Kind::double_click:
        on_tray_icon_event(handle, {TrayIconEvent::Kind::double_click});
        break;
    }
  };
  // Failing to create the tray fails the setup, while a failed autostart sync below is only
  // logged.
  auto tray = app.create_tray(std::move(spec));
  if (!tray) return std::unexpected(tray.error());

  const auto snapshot = settings::settings_snapshot(app);
  apply_shell_settings(app, snapshot);
  if (auto synced = sync_autostart(app, snapshot.autostart_enabled); !synced) {
    std::fprintf(stderr, "autostart: %s\n", synced.error().c_str());
  }
  return {};
}

// The ids are those given in build_tray_menu; an unknown id, such as the submenu's "models", does
// nothing.
void on_tray_menu_event(const desktop::AppHandle& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "record") {
    if (auto shortcuts = app.find_state<ShortcutService>()) shortcuts->toggle_recording_from_tray(app);
  } else if (id == "update") {
    show_main_window(app);
    if (auto updates = app.find_state<UpdateService>()) updates->tray_update_task(app);
  } else if (id.starts_with("model:")) {
    // Cuts off the six characters of "model:", so "model:a" selects "a".
    auto chosen = select_model_from_tray(app, std::string(id.substr(6)));
    if (!chosen) {
      if (auto overlay = app.find_state<Overlay>()) {
        overlay->overlay_show_message(app, chosen.error());
      } else {
        std::fprintf(stderr, "tray: %s\n", chosen.error().c_str());
      }
    }
    // Done after a refusal too, so the ticks and the list match the stored selection and the
    // models that are ready now.
    refresh_tray_menu(app);
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

// A double click is ignored here, as are other buttons and the button going down.
void on_tray_icon_event(const desktop::AppHandle& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
      event.state == TrayIconEvent::State::up) {
    show_main_window(app);
  }
}

void refresh_tray_menu(const desktop::AppHandle& app) {
  if (app.is_main_thread()) {
    rebuild_now(app);
    return;
  }
  auto state = app.find_state<TrayRefresh>();
  // A rebuild is already queued and will read the newest state, so this request needs none of its
  // own. Before setup_tray has registered the flag, each call posts separately.
  if (state && state->pending.exchange(true)) return;
  app.post_main([app, state] {
    // Cleared before the rebuild: a change that arrives while the menu is being built then posts
    // another one. Clearing it afterwards could lose that change.
    if (state) state->pending = false;
    rebuild_now(app);
  });
}

}  // namespace vocarin::shell
