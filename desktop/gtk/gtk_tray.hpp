// The tray for real use: an ayatana app indicator whose icon is written into
// the runtime folder under a fresh name each time (the indicator host caches
// icons by name), with a GTK menu rebuilt on every change. A click on an
// item reaches the tray's handler through the backend's queue, so the
// handler may rebuild the very menu it came from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/backend.hpp"

// The toolkit's types, as their own headers declare them.
typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkMenuShell GtkMenuShell;
typedef struct _GtkMenuItem GtkMenuItem;

namespace desktop::gtk {

class GtkBackend;

class GtkTray : public Tray {
 public:
  GtkTray(GtkBackend& backend, TraySpec spec, std::filesystem::path icon_folder);
  ~GtkTray() override;

  // Shows the icon with its menu.
  std::expected<void, std::string> start();

  const std::string& id() const override { return spec_.id; }
  // The icon leaves the panel and its menu goes; later calls do nothing.
  void remove();
  std::expected<void, std::string> set_menu(Menu menu) override;
  std::expected<void, std::string> set_visible(bool visible) override;
  std::expected<void, std::string> set_tooltip(std::string text) override;
  std::expected<void, std::string> set_icon(std::vector<std::uint8_t> png) override;
  // Activates the menu item with this id, as a click does.
  bool activate(const std::string& item_id);

 private:
  friend class GtkBackend;
  static std::unexpected<std::string> removed();
  // Destroys the menu while our reference keeps it a widget, then lets go.
  void drop_menu();
  static void on_activate(GtkMenuItem* item, void* data);
  void append(GtkMenuShell* shell, const std::vector<MenuItem>& items);
  static GtkWidget* find(GtkWidget* menu, const std::string& item_id);
  // The icon's name in the folder.
  std::expected<std::string, std::string> write_icon(const std::vector<std::uint8_t>& png);

  GtkBackend& backend_;
  TraySpec spec_;
  std::filesystem::path icon_folder_;
  std::weak_ptr<GtkTray> self_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  int icon_count_ = 0;
};

}  // namespace desktop::gtk
