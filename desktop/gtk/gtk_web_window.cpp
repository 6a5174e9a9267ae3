/*
 * Joins a GTK window and its web view to the host: GTK and WebKit signals become WindowEvents,
 * script messages go to the backend, and backend events become script calls into the page. The
 * constructor connects everything before it starts the load, and leaves the window hidden until
 * show. window_ and view_ are set while the widgets live and null afterwards, which the methods
 * test before using them. listeners_ belongs to the current document and is emptied when a new one
 * is committed.
 */
#include "desktop/gtk/gtk_web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <format>

#include "desktop/fatal.hpp"
#include "desktop/gtk/gtk_backend.hpp"

namespace desktop::gtk {

using json = nlohmann::json;

// Each handler gets the plain window pointer as data, so destroy_silently has to disconnect them
// before the object goes.
struct GtkWebWindow::Signals {
  // The host decides by marking the event, which is read back after the call. Without a host
  // nothing prevents the close.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    if (self->backend_.host_) self->backend_.host_->on_window_event(self->label_, event);
    return event.close_prevented() ? TRUE : FALSE;  // FALSE: GTK destroys the window
  }

  static void destroy(GtkWidget*, gpointer data) { static_cast<GtkWebWindow*>(data)->destroyed(); }

  // Serves both focus-in and focus-out, telling them apart by the event's in field. Returning
  // FALSE lets GTK do its own focus handling as well.
  static gboolean focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WindowEvent window_event;
    window_event.kind = WindowEvent::Kind::focus_changed;
    window_event.focused = event->in != 0;
    if (self->backend_.host_) self->backend_.host_->on_window_event(self->label_, window_event);
    return FALSE;
  }

  // Keeps the view on the page origin. A plain navigation there is allowed; a request for a new
  // window is refused even for that origin.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // Handled first, because a response decision is not a navigation decision and the cast below
    // would be wrong for it.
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
    // The view stays where it is in every remaining case. An https link is handed on only after a
    // user gesture, so a script cannot open the browser by itself; an http link is just dropped.
    webkit_policy_decision_ignore(decision);
    // A link to the web goes to the desktop's browser, when the receiver
    // allows that address; everything else is dropped.
    if (uri && g_str_has_prefix(uri, "https:") && webkit_navigation_action_is_user_gesture(action) &&
        self->backend_.options_.on_external_link) {
      self->backend_.options_.on_external_link(uri);
    }
    return TRUE;
  }

  // Returning null tells WebKit that no new view will be made.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                               gpointer) {
    // Items are collected first and removed after the walk, since removing one changes the list
    // being walked.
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
    // FALSE lets WebKit show the menu with the items that are left.
    return FALSE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Waits for the commit, when the new document has replaced the old one; clearing earlier would
    // cut off a page that is still showing. A reload counts too, so the page has to register its
    // listeners again.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<GtkWebWindow*>(data);
    // A new document has no listeners yet.
    self->listeners_.clear();
    WindowEvent loaded;
    loaded.kind = WindowEvent::Kind::page_loaded;
    if (self->backend_.host_) self->backend_.host_->on_window_event(self->label_, loaded);
  }

  // TRUE tells WebKit that the message is taken; handle_message may give the reply later.
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->backend_.handle_message(*self, value, reply);
    return TRUE;
  }
};

// The backend lists this window only after the constructor returns, so find_window cannot find it
// from in here.
GtkWebWindow::GtkWebWindow(GtkBackend& backend, const WindowSpec& spec, const AppConfiguration& config)
    : backend_(backend), label_(spec.label) {
  auto* context = static_cast<WebKitWebContext*>(backend.web_context());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected before the page's own scripts run, so they can rely on the bridge from their first
  // line. Only the top frame gets it; embedded frames do not.
  WebKitUserScript* script = webkit_user_script_new(shim_text(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vocarin", nullptr);
  // The detail after the double colon must equal the name registered on the line above, or no
  // message arrives.
  g_signal_connect(content, "script-message-with-reply-received::vocarin", G_CALLBACK(Signals::message), this);

  // Context and content manager can be given only at construction, hence g_object_new instead of
  // setters.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, spec.javascript);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const auto& extra = spec.additional_browser_args;
  // The one browser argument acted on here; others in the list have no effect.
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
  // One given side is enough to set the hint, and the other becomes 0: a minimum width of 400
  // alone gives 400 by 0.
  if (spec.min_width || spec.min_height) {
    geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
    geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    // A missing side gets 32767, in practice no limit, because the hint always covers both sides.
    geometry.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  // A position needs both coordinates. With x alone the window is centred if spec.center is set,
  // and otherwise placed by the window manager.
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
  // Only the view is shown here. It appears together with the window once show is called.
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

// Takes the window down without telling the host. The handlers are disconnected first, as
// gtk_widget_destroy would otherwise call destroyed. It does nothing when the window has already
// gone, so the destructor can always call it.
void GtkWebWindow::destroy_silently() {
  if (!window_) return;
  auto* view = WEBKIT_WEB_VIEW(view_);
  // The content manager is a separate object that could outlive the view, so its handler needs its
  // own disconnect, made while the view can still name it.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
  g_signal_handlers_disconnect_by_data(view, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
  listeners_.clear();
}

// Reached from GTK's destroy signal, so the widgets are already going and only the pointers are
// cleared.
void GtkWebWindow::destroyed() {
  // The host may drop its last reference to this window below.
  auto keep = backend_.find_window(this);
  // Cleared before the host hears of it, so a call the host makes on this window from its handler
  // gets an error instead of a dead widget.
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
// The shared result of the methods below once the window has been destroyed.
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
  // Presenting also shows a hidden window and restores a minimized one, besides asking for the
  // focus.
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

// Reports GTK's visible flag, so a minimized or covered window still counts as visible.
bool GtkWebWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

// Asks for a close and does not force it: the host gets close_requested either way and may prevent
// it. Success means that the request was made, not that the window has gone.
std::expected<void, std::string> GtkWebWindow::close() {
  if (!window_) return gone();
  if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
    gtk_window_close(GTK_WINDOW(window_));
    return {};
  }
  // A window never shown has no native window to send the close request
  // to: raise the same request from the queue.
  backend_.post([weak = std::weak_ptr<GtkWebWindow>(backend_.find_window(this))] {
    // The window may have been destroyed or released between the post and this task, so both are
    // checked again.
    auto self = weak.lock();
    if (!self || !self->window_) return;
    // The handler does not read the event, so null will do. When it allows the close, the window
    // is destroyed here, as GTK would do after a real delete event.
    if (!Signals::delete_event(GTK_WIDGET(self->window_), nullptr, self.get())) {
      gtk_widget_destroy(GTK_WIDGET(self->window_));
    }
  });
  return {};
}

// Sends the event to each listener id registered for the name. Having no listener counts as
// success, and the payload is then not even parsed.
std::expected<void, std::string> GtkWebWindow::deliver_event(std::string_view name, std::string_view payload) {
  if (!window_) return gone();
  auto it = listeners_.find(std::string(name));
  if (it == listeners_.end() || it->second.empty()) return {};
  json parsed = json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::format("the payload of event {} is not JSON", name));
  // One script call per id. Event tick with payload 5 for id 3 runs
  // deliver({"event":"tick","id":3,"payload":5}); the frame is JSON, which JavaScript reads as an
  // object literal.
  for (std::uint64_t id : it->second) {
    const std::string frame = dump_json(json{{"event", name}, {"id", id}, {"payload", parsed}});
    const std::string script = "window.__VOCARIN_IPC__.deliver(" + frame + ");";
    // Runs without a callback, so an error inside the page's handler is not reported back. The -1
    // says that the script ends at its zero byte.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return {};
}

// Gives 0 by 0 once the window has gone.
std::pair<int, int> GtkWebWindow::size() const {
  int w = 0, h = 0;
  if (window_) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {w, h};
}

void GtkWebWindow::resize(int width, int height) {
  if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height);
}

// Empty when the view has gone or has no address yet.
std::string GtkWebWindow::uri() const {
  const char* uri = view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_)) : nullptr;
  return uri ? uri : "";
}

// Calls done once with JSON text: at once if the view has gone, otherwise when the script has
// finished. body is a function body, so it needs a return: return 1+1 gives ok true with value 2.
// A returned promise is awaited.
void GtkWebWindow::run_script(const std::string& body, std::function<void(std::string)> done) {
  if (!view_) {
    done(dump_json(json{{"ok", false}, {"error", "window is gone"}}));
    return;
  }
  // The C callback can carry a single pointer, so the function moves to the heap. The callback
  // puts it into a unique_ptr at once, which frees it on every return path.
  auto* holder = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view_), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> callback(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // No value means that the script threw or could not run; the error must then be freed
        // here.
        if (!value) {
          (*callback)(dump_json(json{{"ok", false}, {"error", error ? error->message : "script failed"}}));
          if (error) g_error_free(error);
          return;
        }
        json out{{"ok", true}, {"value", nullptr}};
        // undefined has no JSON form, so a script that returns nothing keeps the null set above.
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text) {
            out["value"] = json::parse(text, nullptr, false);
            g_free(text);
          }
        }
        g_object_unref(value);
        (*callback)(dump_json(out));
      },
      holder);
}

// Lets fn answer the page's dialogs instead of showing them. It receives the kind and the message,
// and returns whether to accept.
void GtkWebWindow::answer_script_dialogs(std::function<bool(const std::string&, const std::string&)> fn) {
  // Read before the assignment below. Replacing an answer needs no second connection, because the
  // handler looks up dialog_answer_ each time it runs.
  const bool first = !dialog_answer_;
  dialog_answer_ = std::move(fn);
  if (!first || !view_) return;
  g_signal_connect(view_, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWebWindow*>(data);
                     // FALSE leaves the dialog to WebKit's own handling.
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
                     // An alert offers no choice, so the returned answer is not used for it.
                     if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) {
                       webkit_script_dialog_confirm_set_confirmed(dialog, accept);
                     }
                     return TRUE;
                   }),
                   this);
}

// Ids come from one counter for the whole window, not one per event, and the counter is not reset
// on a page load. A late unlisten from an old document therefore cannot hit a new listener.
std::uint64_t GtkWebWindow::add_listener(const std::string& event) {
  const std::uint64_t id = next_listener_++;
  listeners_[event].push_back(id);
  return id;
}

// An unknown event or id is ignored. The entry goes with its last id, so names no longer in use do
// not pile up.
void GtkWebWindow::remove_listener(const std::string& event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase(it->second, id);
  if (it->second.empty()) listeners_.erase(it);
}

// Counts ids over all events: two for one event and one for another give 3.
std::size_t GtkWebWindow::listener_count() const {
  std::size_t n = 0;
  for (const auto& [event, ids] : listeners_) n += ids.size();
  return n;
}


}  // namespace desktop::gtk
