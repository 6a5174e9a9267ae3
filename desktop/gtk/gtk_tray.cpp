/*
 * Puts an icon with a menu into the panel and turns item clicks into TrayEvents. start has to
 * succeed first; the setters then work until remove, after which they return an error. spec_ holds
 * the current menu and tooltip, and each set_menu call builds a whole new widget tree from it.
 * Clicks go through the backend's queue with a weak reference, so an event whose tray has gone by
 * then is dropped.
 */
#include "desktop/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>
// The GTK 3 indicator library marks its API deprecated in favour of a GTK 4
// successor that GTK 3 programs cannot use.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>

#include <format>

#include "desktop/gtk/gtk_backend.hpp"
#include "platform/files/files.hpp"

namespace desktop::gtk {

GtkTray::GtkTray(GtkBackend& backend, TraySpec spec, std::filesystem::path icon_folder)
    : backend_(backend), spec_(std::move(spec)), icon_folder_(std::move(icon_folder)) {}

// The menu items carry a plain pointer to this tray, so the menu is destroyed here and cannot
// outlive it. Both steps do nothing after remove.
GtkTray::~GtkTray() {
  drop_menu();
  if (indicator_) g_object_unref(indicator_);
}

// The icon file is written first, because the indicator is given only its name and the panel looks
// the file up.
std::expected<void, std::string> GtkTray::start() {
  auto icon = write_icon(spec_.icon_png);
  if (!icon) return std::unexpected(icon.error());
  indicator_ = app_indicator_new(spec_.id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return std::unexpected(std::string("the tray icon could not be created"));
  // The name has no folder or extension: tray-icon-1 is found as tray-icon-1.png in this folder.
  app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
  app_indicator_set_title(indicator_, spec_.tooltip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return set_menu(spec_.menu);
}

// May be called more than once: the cleared pointers turn a second call into nothing. The passive
// status is set before the reference goes, so the panel is told to hide the icon even if something
// else still holds the indicator.
void GtkTray::remove() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  drop_menu();
}

// Takes the menu by value, so start can pass spec_.menu itself without moving it onto itself.
std::expected<void, std::string> GtkTray::set_menu(Menu menu) {
  if (!indicator_) return removed();
  spec_.menu = std::move(menu);
  GtkWidget* fresh = gtk_menu_new();
  // A reference of our own: the indicator lets go of the menu it showed
  // when it gets the next one, and that may be the menu's last.
  g_object_ref_sink(fresh);
  append(GTK_MENU_SHELL(fresh), spec_.menu);
  gtk_widget_show_all(fresh);
  app_indicator_set_menu(indicator_, GTK_MENU(fresh));
  // The old menu goes only after the indicator has the new one, so the indicator never points at a
  // destroyed menu.
  drop_menu();
  menu_ = fresh;
  return {};
}

// Hiding keeps the indicator and its menu, so showing it again needs no rebuild; only remove is
// final.
std::expected<void, std::string> GtkTray::set_visible(bool visible) {
  if (!indicator_) return removed();
  app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

// The indicator has no tooltip of its own here, so the text becomes its title. It is also kept in
// spec_, since set_icon passes it as the icon's description.
std::expected<void, std::string> GtkTray::set_tooltip(std::string text) {
  if (!indicator_) return removed();
  spec_.tooltip = std::move(text);
  app_indicator_set_title(indicator_, spec_.tooltip.c_str());
  return {};
}

// A failed write returns before the indicator is touched, so the former icon stays.
std::expected<void, std::string> GtkTray::set_icon(std::vector<std::uint8_t> png) {
  if (!indicator_) return removed();
  auto icon = write_icon(png);
  if (!icon) return std::unexpected(icon.error());
  app_indicator_set_icon_full(indicator_, icon->c_str(), spec_.tooltip.c_str());
  return {};
}

// Emits the item's activate signal and so takes the same path as a click, through on_activate.
// True says that the item exists, not that its handler has already run.
bool GtkTray::activate(const std::string& item_id) {
  if (!menu_) return false;
  GtkWidget* item = find(menu_, item_id);
  if (!item) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

std::unexpected<std::string> GtkTray::removed() { return std::unexpected(std::string("the tray icon was removed")); }

// Clearing the pointer makes repeated calls harmless, and the first set_menu finds nothing to
// drop.
void GtkTray::drop_menu() {
  if (!menu_) return;
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
  menu_ = nullptr;
}

void GtkTray::on_activate(GtkMenuItem* item, void* data) {
  auto* tray = static_cast<GtkTray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vocarin-id"));
  // Handled from the queue, so the handler may rebuild this very menu.
  std::weak_ptr<GtkTray> weak = tray->self_;
  // The id is copied because the item owning the text may be destroyed before the task runs. The
  // task locks the tray again and does nothing if it is gone or has no handler.
  tray->backend_.post([weak, id = std::string(id ? id : "")] {
    if (auto t = weak.lock(); t && t->spec_.on_event) t->spec_.on_event(TrayEvent{TrayEvent::Kind::menu_item, id});
  });
}

// Builds the widgets in list order and calls itself for submenus, so nesting can go to any depth.
void GtkTray::append(GtkMenuShell* shell, const std::vector<MenuItem>& items) {
  for (const auto& entry : items) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuItem::Kind::separator: widget = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::check:
        widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
      case MenuItem::Kind::submenu: {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        append(GTK_MENU_SHELL(sub), entry.items);
        // The submenu now belongs to its item, so destroying the top menu destroys the whole tree.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case MenuItem::Kind::item: widget = gtk_menu_item_new_with_label(entry.text.c_str()); break;
    }
    gtk_widget_set_sensitive(widget, entry.enabled);
    // Separators and submenu headings get neither id nor signal, so activate cannot find them and
    // opening a submenu raises no event.
    if (entry.kind == MenuItem::Kind::item || entry.kind == MenuItem::Kind::check) {
      // The widget owns this copy of the id and frees it at its own end, so a later change to
      // spec_ leaves it intact.
      g_object_set_data_full(G_OBJECT(widget), "vocarin-id", g_strdup(entry.id.c_str()), g_free);
      // Connected after the check state is set, so setting it fires nothing.
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
    }
    gtk_menu_shell_append(shell, widget);
  }
}

// Searches depth first and stops at the first match: with the items A, a submenu holding B, and
// another B, the one in the submenu is found. An item without a submenu passes null down, which
// ends the recursion.
GtkWidget* GtkTray::find(GtkWidget* menu, const std::string& item_id) {
  if (!menu) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(child), "vocarin-id"));
    if (id && item_id == id) {
      found = child;
    } else if (GTK_IS_MENU_ITEM(child)) {
      found = find(gtk_menu_item_get_submenu(GTK_MENU_ITEM(child)), item_id);
    }
  }
  // Frees the list only; the widgets in it still belong to the menu.
  g_list_free(children);
  return found;
}

// The number is raised before the write, so the first icon is tray-icon-1 and a failed write uses
// up its number too. Replacing the file atomically keeps a reader from seeing half an image.
std::expected<std::string, std::string> GtkTray::write_icon(const std::vector<std::uint8_t>& png) {
  const std::string name = std::format("tray-icon-{}", ++icon_count_);
  auto written = platform::files::replace_file_atomically(
      platform::files::real_files(), icon_folder_ / (name + ".png"),
      std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  if (!written) return std::unexpected("tray icon: " + written.error().message);
  return name;
}


}  // namespace desktop::gtk
