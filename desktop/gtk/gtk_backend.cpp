#include "desktop/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
// The GTK 3 indicator library marks its API deprecated in favour of a GTK 4
// successor that GTK 3 programs cannot use.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>

#include <sys/stat.h>
#include <unistd.h>

#include "desktop/app.hpp"
#include "desktop/assets/serve.hpp"
#include "desktop/fatal.hpp"
#include "desktop/runtime.hpp"
#include "platform/files/files.hpp"

extern const unsigned char desktop_gtk_ipc_shim[];

namespace desktop::gtk {

namespace {

using json = nlohmann::json;

const char* shim_text() { return reinterpret_cast<const char*>(desktop_gtk_ipc_shim); }

std::string reply_ok(std::string_view value_json) {
  return std::format("{{\"ok\":true,\"value\":{}}}", value_json.empty() ? "null" : value_json);
}
std::string reply_error(std::string_view error_json) {
  return std::format("{{\"ok\":false,\"error\":{}}}", error_json.empty() ? "null" : error_json);
}
// A failure of the bridge itself: the page sees an Error object.
std::string reply_bridge(std::string_view text) { return json{{"bridge", text}}.dump(); }

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

class XdgAutostartManager : public AutostartManager {
 public:
  XdgAutostartManager(std::string identifier, std::string name) : entry_(std::move(identifier), std::move(name)) {}
  std::expected<void, std::string> enable() override { return entry_.enable(); }
  std::expected<void, std::string> disable() override { return entry_.disable(); }
  std::expected<bool, std::string> is_enabled() override { return entry_.is_enabled(); }

 private:
  platform::autostart::XdgAutostart entry_;
};

}  // namespace

bool is_page_origin(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool ok = scheme && g_ascii_strcasecmp(scheme, page_scheme) == 0 && host && std::string_view(host) == page_host &&
                  g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

// ---------------------------------------------------------------- tray

class GtkTray : public Tray {
 public:
  GtkTray(GtkBackend& backend, TraySpec spec, std::filesystem::path icon_folder)
      : backend_(backend), spec_(std::move(spec)), icon_folder_(std::move(icon_folder)) {}
  ~GtkTray() override {
    drop_menu();
    if (indicator_) g_object_unref(indicator_);
  }

  std::expected<void, std::string> start() {
    auto icon = write_icon(spec_.icon_png);
    if (!icon) return std::unexpected(icon.error());
    indicator_ = app_indicator_new(spec_.id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::unexpected(std::string("the tray icon could not be created"));
    app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return set_menu(spec_.menu);
  }

  const std::string& id() const override { return spec_.id; }

  // The icon leaves the panel and its menu goes; later calls do nothing.
  void remove() {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    drop_menu();
  }

  std::expected<void, std::string> set_menu(Menu menu) override {
    if (!indicator_) return removed();
    spec_.menu = std::move(menu);
    GtkWidget* fresh = gtk_menu_new();
    // A reference of our own: the indicator lets go of the menu it showed
    // when it gets the next one, and that may be the menu's last.
    g_object_ref_sink(fresh);
    append(GTK_MENU_SHELL(fresh), spec_.menu);
    gtk_widget_show_all(fresh);
    app_indicator_set_menu(indicator_, GTK_MENU(fresh));
    drop_menu();
    menu_ = fresh;
    return {};
  }

  std::expected<void, std::string> set_visible(bool visible) override {
    if (!indicator_) return removed();
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

  std::expected<void, std::string> set_tooltip(std::string text) override {
    if (!indicator_) return removed();
    spec_.tooltip = std::move(text);
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    return {};
  }

  std::expected<void, std::string> set_icon(std::vector<std::uint8_t> png) override {
    if (!indicator_) return removed();
    auto icon = write_icon(png);
    if (!icon) return std::unexpected(icon.error());
    app_indicator_set_icon_full(indicator_, icon->c_str(), spec_.tooltip.c_str());
    return {};
  }

  bool activate(const std::string& item_id) {
    if (!menu_) return false;
    GtkWidget* item = find(menu_, item_id);
    if (!item) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  }

 private:
  static std::unexpected<std::string> removed() { return std::unexpected(std::string("the tray icon was removed")); }

  // Destroys the menu while our reference keeps it a widget, then lets go.
  void drop_menu() {
    if (!menu_) return;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vocarin-id"));
    // Handled from the queue, so the handler may rebuild this very menu.
    std::weak_ptr<GtkTray> weak = tray->self_;
    tray->backend_.post([weak, id = std::string(id ? id : "")] {
      if (auto t = weak.lock(); t && t->spec_.on_event) t->spec_.on_event(TrayEvent{TrayEvent::Kind::menu_item, id});
    });
  }

  void append(GtkMenuShell* shell, const std::vector<MenuItem>& items) {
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
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
          break;
        }
        case MenuItem::Kind::item: widget = gtk_menu_item_new_with_label(entry.text.c_str()); break;
      }
      gtk_widget_set_sensitive(widget, entry.enabled);
      if (entry.kind == MenuItem::Kind::item || entry.kind == MenuItem::Kind::check) {
        g_object_set_data_full(G_OBJECT(widget), "vocarin-id", g_strdup(entry.id.c_str()), g_free);
        // Connected after the check state is set, so setting it fires nothing.
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_menu_shell_append(shell, widget);
    }
  }

  static GtkWidget* find(GtkWidget* menu, const std::string& item_id) {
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
    g_list_free(children);
    return found;
  }

  // Icons are written under a fresh name each time: the indicator host
  // caches icons by name.
  std::expected<std::string, std::string> write_icon(const std::vector<std::uint8_t>& png) {
    const std::string name = std::format("tray-icon-{}", ++icon_count_);
    auto written = platform::files::replace_file_atomically(
        platform::files::real_files(), icon_folder_ / (name + ".png"),
        std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    if (!written) return std::unexpected("tray icon: " + written.error().message);
    return name;
  }

  friend class GtkBackend;
  GtkBackend& backend_;
  TraySpec spec_;
  std::filesystem::path icon_folder_;
  std::weak_ptr<GtkTray> self_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  int icon_count_ = 0;
};

// -------------------------------------------------------------- window

struct GtkWebWindow::Signals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    if (self->backend_.host_) self->backend_.host_->on_window_event(self->label_, event);
    return event.close_prevented() ? TRUE : FALSE;  // FALSE: GTK destroys the window
  }

  static void destroy(GtkWidget*, gpointer data) { static_cast<GtkWebWindow*>(data)->destroyed(); }

  static gboolean focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WindowEvent window_event;
    window_event.kind = WindowEvent::Kind::focus_changed;
    window_event.focused = event->in != 0;
    if (self->backend_.host_) self->backend_.host_->on_window_event(self->label_, window_event);
    return FALSE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link to the web goes to the desktop's browser, when the receiver
    // allows that address; everything else is dropped.
    if (uri && g_str_has_prefix(uri, "https:") && webkit_navigation_action_is_user_gesture(action) &&
        self->backend_.options_.on_external_link) {
      self->backend_.options_.on_external_link(uri);
    }
    return TRUE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                               gpointer) {
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW: drop.push_back(item); break;
        default: break;
      }
    }
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    return FALSE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<GtkWebWindow*>(data);
    // A new document has no listeners yet.
    self->listeners_.clear();
    WindowEvent loaded;
    loaded.kind = WindowEvent::Kind::page_loaded;
    if (self->backend_.host_) self->backend_.host_->on_window_event(self->label_, loaded);
  }

  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->backend_.handle_message(*self, value, reply);
    return TRUE;
  }
};

GtkWebWindow::GtkWebWindow(GtkBackend& backend, const WindowSpec& spec, const AppConfiguration& config)
    : backend_(backend), label_(spec.label) {
  auto* context = static_cast<WebKitWebContext*>(backend.web_context());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(shim_text(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vocarin", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vocarin", G_CALLBACK(Signals::message), this);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, spec.javascript);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const auto& extra = spec.additional_browser_args;
  if (std::find(extra.begin(), extra.end(), "--disable-gpu") != extra.end()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(Signals::context_menu), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(Signals::load_changed), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, spec.title.empty() ? config.product_name.c_str() : spec.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(spec.width), static_cast<int>(spec.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (spec.min_width || spec.min_height) {
    geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
    geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    geometry.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (spec.x && spec.y) {
    gtk_window_move(w, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
  } else if (spec.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(w, spec.resizable);
  gtk_window_set_decorated(w, spec.decorations);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
  gtk_window_set_keep_above(w, spec.always_on_top);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(Signals::delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(Signals::destroy), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(Signals::focus), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(Signals::focus), this);
  window_ = window;
  view_ = view;

  std::string page = spec.url;
  while (!page.empty() && page.front() == '/') page.erase(page.begin());
  webkit_web_view_load_uri(view, std::format("{}://{}/{}", page_scheme, page_host, page).c_str());
}

GtkWebWindow::~GtkWebWindow() { destroy_silently(); }

void GtkWebWindow::destroy_silently() {
  if (!window_) return;
  auto* view = WEBKIT_WEB_VIEW(view_);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
  g_signal_handlers_disconnect_by_data(view, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
  listeners_.clear();
}

void GtkWebWindow::destroyed() {
  // The host may drop its last reference to this window below.
  auto keep = backend_.find_window(this);
  window_ = nullptr;
  view_ = nullptr;
  listeners_.clear();
  WindowEvent event;
  event.kind = WindowEvent::Kind::destroyed;
  if (backend_.host_) {
    backend_.host_->on_window_event(label_, event);
    backend_.host_->on_window_destroyed(label_);
  }
}

namespace {
std::unexpected<std::string> gone() { return std::unexpected(std::string("window is gone")); }
}  // namespace

std::expected<void, std::string> GtkWebWindow::show() {
  if (!window_) return gone();
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

std::expected<void, std::string> GtkWebWindow::hide() {
  if (!window_) return gone();
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

std::expected<void, std::string> GtkWebWindow::unminimize() {
  if (!window_) return gone();
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_focus() {
  if (!window_) return gone();
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

bool GtkWebWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

std::expected<void, std::string> GtkWebWindow::close() {
  if (!window_) return gone();
  if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
    gtk_window_close(GTK_WINDOW(window_));
    return {};
  }
  // A window never shown has no native window to send the close request
  // to: raise the same request from the queue.
  backend_.post([weak = std::weak_ptr<GtkWebWindow>(backend_.find_window(this))] {
    auto self = weak.lock();
    if (!self || !self->window_) return;
    if (!Signals::delete_event(GTK_WIDGET(self->window_), nullptr, self.get())) {
      gtk_widget_destroy(GTK_WIDGET(self->window_));
    }
  });
  return {};
}

std::expected<void, std::string> GtkWebWindow::deliver_event(std::string_view name, std::string_view payload) {
  if (!window_) return gone();
  auto it = listeners_.find(std::string(name));
  if (it == listeners_.end() || it->second.empty()) return {};
  json parsed = json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::format("the payload of event {} is not JSON", name));
  for (std::uint64_t id : it->second) {
    const std::string frame = dump(json{{"event", name}, {"id", id}, {"payload", parsed}});
    const std::string script = "window.__VOCARIN_IPC__.deliver(" + frame + ");";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return {};
}

std::pair<int, int> GtkWebWindow::size() const {
  int w = 0, h = 0;
  if (window_) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {w, h};
}

void GtkWebWindow::resize(int width, int height) {
  if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height);
}

std::string GtkWebWindow::uri() const {
  const char* uri = view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_)) : nullptr;
  return uri ? uri : "";
}

void GtkWebWindow::run_script(const std::string& body, std::function<void(std::string)> done) {
  if (!view_) {
    done(dump(json{{"ok", false}, {"error", "window is gone"}}));
    return;
  }
  auto* holder = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view_), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> callback(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*callback)(dump(json{{"ok", false}, {"error", error ? error->message : "script failed"}}));
          if (error) g_error_free(error);
          return;
        }
        json out{{"ok", true}, {"value", nullptr}};
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text) {
            out["value"] = json::parse(text, nullptr, false);
            g_free(text);
          }
        }
        g_object_unref(value);
        (*callback)(dump(out));
      },
      holder);
}

void GtkWebWindow::answer_script_dialogs(std::function<bool(const std::string&, const std::string&)> fn) {
  const bool first = !dialog_answer_;
  dialog_answer_ = std::move(fn);
  if (!first || !view_) return;
  g_signal_connect(view_, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWebWindow*>(data);
                     if (!self->dialog_answer_) return FALSE;
                     const char* kind = "alert";
                     switch (webkit_script_dialog_get_dialog_type(dialog)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM: kind = "confirm"; break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT: kind = "prompt"; break;
                       case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: kind = "beforeunload"; break;
                       default: break;
                     }
                     const char* text = webkit_script_dialog_get_message(dialog);
                     const bool accept = self->dialog_answer_(kind, text ? text : "");
                     if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) {
                       webkit_script_dialog_confirm_set_confirmed(dialog, accept);
                     }
                     return TRUE;
                   }),
                   this);
}

std::uint64_t GtkWebWindow::add_listener(const std::string& event) {
  const std::uint64_t id = next_listener_++;
  listeners_[event].push_back(id);
  return id;
}

void GtkWebWindow::remove_listener(const std::string& event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase(it->second, id);
  if (it->second.empty()) listeners_.erase(it);
}

std::size_t GtkWebWindow::listener_count() const {
  std::size_t n = 0;
  for (const auto& [event, ids] : listeners_) n += ids.size();
  return n;
}

// ------------------------------------------------------------- backend

struct GtkBackend::Callbacks {
  static gboolean drain(gpointer data) {
    static_cast<GtkBackend*>(data)->drain();
    return G_SOURCE_REMOVE;
  }

  static gboolean first_idle(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->host_->on_ready();
    {
      std::lock_guard lock(self->mutex_);
      self->ready_ = true;
      if (!self->tasks_.empty()) self->schedule_drain_locked();
    }
    return G_SOURCE_REMOVE;
  }

  static void scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto fail = [request](const std::string& text) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
    if (!parsed || !is_page_origin(uri) || !self->config_) {
      if (parsed) g_uri_unref(parsed);
      fail(std::format("asset not found: {}", uri ? uri : ""));
      return;
    }
    const std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    auto answer = answer_page_request(*self->config_, path);
    if (!answer) {
      fail(answer.error());
      return;
    }
    const ServedAsset& asset = answer->asset;
    GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
    if (!answer->csp.empty()) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", answer->csp.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
};

GtkBackend::GtkBackend(GtkOptions options) : options_(std::move(options)) {}

GtkBackend::~GtkBackend() {
  trays_.clear();
  if (context_) g_object_unref(context_);
}

std::expected<PageAnswer, std::string> answer_page_request(const AppConfiguration& config, std::string_view path) {
  auto asset = serve(config.assets, path);
  if (!asset) return std::unexpected(asset.error());
  PageAnswer answer{std::move(*asset), {}};
  if (answer.asset.is_html()) {
    answer.csp = page_csp(config.csp, config.assets, answer.asset.key, {GtkBackend::shim_hash_source()});
  }
  return answer;
}

const std::string& GtkBackend::shim_hash_source() {
  static const std::string hash = sha256_hash_source(shim_text());
  return hash;
}

bool GtkBackend::ensure_gtk() {
  if (gtk_state_ == 0) gtk_state_ = gtk_init_check(nullptr, nullptr) ? 1 : -1;
  return gtk_state_ == 1;
}

std::expected<bool, std::string> GtkBackend::claim_single_instance(
    const AppConfiguration& config, std::function<void(std::vector<std::string>, std::string)> on_second_instance) {
  single_instance::Options options{single_instance::default_folder(config.identifier)};
  auto claim = single_instance::claim(
      options, single_instance::own_arguments(), single_instance::own_working_folder(),
      [this, cb = std::move(on_second_instance)](std::vector<std::string> args, std::string cwd) {
        post([cb, args = std::move(args), cwd = std::move(cwd)]() mutable { cb(std::move(args), std::move(cwd)); });
      });
  if (!claim) return std::unexpected(claim.error());
  instance_ = std::move(claim->listener);
  return claim->first;
}

void GtkBackend::schedule_drain_locked() {
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::drain, this, nullptr);
}

void GtkBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (ready_) schedule_drain_locked();
}

void GtkBackend::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    drain_scheduled_ = false;
  }
  for (auto& task : batch) run_guarded(task);
}

void GtkBackend::run(BackendHost& host) {
  if (!ensure_gtk()) {
    const char* display = std::getenv("DISPLAY");
    const std::string text = std::format("cannot open display: {}", display ? display : "");
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (options_.end_process) end_process(1);
    return;
  }
  host_ = &host;
  running_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::first_idle, this, nullptr);
  gtk_main();
  running_ = false;
}

void GtkBackend::stop() {
  post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void* GtkBackend::web_context() {
  if (!context_) {
    auto* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, page_scheme, Callbacks::scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    context_ = context;
  }
  return context_;
}

void GtkBackend::remove_all_for_exit(const std::vector<std::shared_ptr<Window>>& windows,
                                     const std::vector<std::shared_ptr<Tray>>& trays) {
  for (const auto& w : windows) {
    if (auto* window = dynamic_cast<GtkWebWindow*>(w.get())) window->destroy_silently();
  }
  for (const auto& t : trays) {
    if (auto* tray = dynamic_cast<GtkTray*>(t.get())) tray->remove();
  }
  // Let the panel hear of the removal before the process goes.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::expected<std::shared_ptr<Window>, std::string> GtkBackend::create_window(const WindowSpec& spec,
                                                                              const AppConfiguration& config) {
  if (!ensure_gtk()) return std::unexpected(std::string("cannot open display"));
  config_ = &config;
  auto window = std::make_shared<GtkWebWindow>(*this, spec, config);
  std::erase_if(windows_, [](const auto& w) { return w.expired(); });
  windows_.push_back(window);
  return window;
}

std::shared_ptr<GtkWebWindow> GtkBackend::find_window(const GtkWebWindow* window) {
  for (const auto& weak : windows_) {
    if (auto w = weak.lock(); w && w.get() == window) return w;
  }
  return nullptr;
}

std::expected<std::filesystem::path, std::string> GtkBackend::runtime_folder() {
  const auto folder = single_instance::default_folder(options_.identifier);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::format("{}: {}", folder.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 07777) != 0700) {
    return std::unexpected(std::format("{} is not a private folder of this user", folder.string()));
  }
  return folder;
}

std::expected<std::shared_ptr<Tray>, std::string> GtkBackend::create_tray(TraySpec spec) {
  if (!ensure_gtk()) return std::unexpected(std::string("cannot open display"));
  auto folder = runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  auto tray = std::make_shared<GtkTray>(*this, std::move(spec), *folder);
  tray->self_ = tray;
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  trays_.push_back(tray);
  return tray;
}

bool GtkBackend::activate_tray_item(const std::string& tray_id, const std::string& item_id) {
  for (const auto& tray : trays_) {
    if (tray->id() == tray_id) return tray->activate(item_id);
  }
  return false;
}

AutostartManager& GtkBackend::autostart() {
  std::lock_guard lock(mutex_);
  if (!autostart_) autostart_ = std::make_unique<XdgAutostartManager>(options_.identifier, options_.product_name);
  return *autostart_;
}

void GtkBackend::report_startup_failure(std::string_view text) {
  if (!ensure_gtk()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%.*s",
                                             static_cast<int>(text.size()), text.data());
  gtk_window_set_title(GTK_WINDOW(dialog), options_.product_name.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

void GtkBackend::deliver_to_all(const std::string& name, const std::string& payload) {
  std::vector<std::shared_ptr<GtkWebWindow>> targets;
  for (const auto& weak : windows_) {
    if (auto w = weak.lock()) targets.push_back(w);
  }
  for (const auto& w : targets) (void)w->deliver_event(name, payload);
}

void GtkBackend::handle_message(GtkWebWindow& window, void* message_value, void* reply_value) {
  auto* message = static_cast<JSCValue*>(message_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_value);
  JSCContext* context = jsc_value_get_context(message);

  if (window.label_ != "main" || !is_page_origin(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(window.view_)))) {
    send_reply(reply, context, reply_bridge("IPC is not allowed from this page"));
    return;
  }
  if (!jsc_value_is_object(message)) {
    send_reply(reply, context, reply_bridge("malformed IPC message"));
    return;
  }
  JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
  const bool has_cmd = jsc_value_is_string(cmd_value);
  char* cmd_text = has_cmd ? jsc_value_to_string(cmd_value) : nullptr;
  g_object_unref(cmd_value);
  if (!cmd_text) {
    send_reply(reply, context, reply_bridge("malformed IPC message"));
    return;
  }
  const std::string cmd = cmd_text;
  g_free(cmd_text);

  // The shim sends raw bytes (an ArrayBuffer or typed array on the page)
  // as a list of byte values with "bytes": true.
  JSCValue* bytes_flag = jsc_value_object_get_property(message, "bytes");
  const bool raw_bytes = jsc_value_is_boolean(bytes_flag) && jsc_value_to_boolean(bytes_flag);
  g_object_unref(bytes_flag);
  JSCValue* args_value = jsc_value_object_get_property(message, "args");
  CommandArgs args = json::object();
  if (!jsc_value_is_undefined(args_value) && !jsc_value_is_null(args_value)) {
    char* text = jsc_value_to_json(args_value, 0);
    json parsed = text ? json::parse(text, nullptr, false) : json();
    g_free(text);
    if (parsed.is_discarded()) {
      g_object_unref(args_value);
      send_reply(reply, context, reply_bridge("the arguments are not JSON"));
      return;
    }
    args = std::move(parsed);
  }
  g_object_unref(args_value);
  if (raw_bytes) {
    const json& list = std::get<json>(args);
    std::vector<std::uint8_t> bytes;
    bool valid = list.is_array();
    for (const auto& b : valid ? list : json::array()) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        valid = false;
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    if (!valid) {
      send_reply(reply, context, reply_bridge("malformed raw-bytes arguments"));
      return;
    }
    args = std::move(bytes);
  }

  if (cmd.find(':') != std::string::npos) {
    const json* a = std::get_if<json>(&args);
    auto text_arg = [&](const char* key) -> std::string {
      if (!a || !a->is_object() || !a->contains(key) || !(*a)[key].is_string()) return {};
      return (*a)[key].get<std::string>();
    };
    const std::string event = text_arg("event");
    if (cmd == "event:listen" || cmd == "event:unlisten" || cmd == "event:emit") {
      if (!is_valid_event_name(event)) {
        send_reply(reply, context, reply_error(json(illegal_event_name(event)).dump()));
        return;
      }
      if (cmd == "event:listen") {
        send_reply(reply, context, reply_ok(std::to_string(window.add_listener(event))));
      } else if (cmd == "event:unlisten") {
        const auto& id = (*a)["id"];
        if (id.is_number_unsigned()) window.remove_listener(event, id.get<std::uint64_t>());
        send_reply(reply, context, reply_ok("null"));
      } else {
        const std::string payload = a->contains("payload") ? dump((*a)["payload"]) : "null";
        post([this, event, payload] { deliver_to_all(event, payload); });
        send_reply(reply, context, reply_ok("null"));
      }
      return;
    }
    send_reply(reply, context, reply_bridge(std::format("operation {} is not allowed", cmd)));
    return;
  }

  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  Responder responder(cmd, [this, reply, context](CommandAnswer answer) {
    const std::string text = answer.ok ? reply_ok(answer.json) : reply_error(answer.json);
    post([reply, context, text] {
      send_reply(reply, context, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  if (host_) host_->on_command(CommandCall{cmd, std::move(args), window.label_, std::move(responder)});
}

}  // namespace desktop::gtk
