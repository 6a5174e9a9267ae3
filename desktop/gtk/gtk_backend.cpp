/*
 * Runs the application on the GTK main loop. Work enters through post, which fills a mutex-guarded
 * queue; an idle source empties it on the GTK thread once the host's on_ready has returned. Page
 * files are answered by a custom URI scheme handler, which reads the configuration that
 * create_window stores, so a window has to be created before a page can be served. Messages from
 * the page arrive in handle_message, which checks the sender, carries out event operations itself
 * and passes other commands to the host. Their answers travel back through the same queue.
 */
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
#include "desktop/gtk/gtk_tray.hpp"
#include "desktop/gtk/gtk_web_window.hpp"
#include "platform/files/files.hpp"

extern const unsigned char desktop_gtk_ipc_shim[];

namespace desktop::gtk {

// The array is read as a C string, so it has to end with a zero byte. The windows inject this text
// and shim_hash_source hashes it; both must use the same bytes or the page policy would not match
// the script.
const char* shim_text() { return reinterpret_cast<const char*>(desktop_gtk_ipc_shim); }

// Writes compact JSON: -1 means no line breaks or indentation, and non-ASCII text stays as it is.
// Invalid UTF-8 becomes the replacement character instead of making dump throw.
std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

using json = nlohmann::json;

// Pastes the value in unquoted, so it must already be JSON text: 7 gives {"ok":true,"value":7},
// and an empty view gives a null value.
std::string reply_ok(std::string_view value_json) {
  return std::format("{{\"ok\":true,\"value\":{}}}", value_json.empty() ? "null" : value_json);
}
// Takes JSON text as well, so a plain message has to be dumped into a quoted JSON string before it
// comes here.
std::string reply_error(std::string_view error_json) {
  return std::format("{{\"ok\":false,\"error\":{}}}", error_json.empty() ? "null" : error_json);
}
// A failure of the bridge itself: the page sees an Error object.
std::string reply_bridge(std::string_view text) { return json{{"bridge", text}}.dump(); }

// The page receives a string holding JSON, not an object. The new JSC value belongs to this
// function, so its reference is dropped after the reply has been given.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Adapts the platform's autostart entry to the backend interface; results and error texts pass
// through unchanged.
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
  // Both strings belong to the parsed URI, so the result has to be worked out before the unref.
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool ok = scheme && g_ascii_strcasecmp(scheme, page_scheme) == 0 && host && std::string_view(host) == page_host &&
                  g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

// C-style entry points for GLib and WebKit. As a nested struct it reaches the backend's private
// members; data is the plain backend pointer, so the backend must outlive the sources and the
// scheme registration that carry it.
struct GtkBackend::Callbacks {
  static gboolean drain(gpointer data) {
    static_cast<GtkBackend*>(data)->drain();
    // Removing the source makes each drain a single shot; schedule_drain_locked adds a new one
    // when more work arrives.
    return G_SOURCE_REMOVE;
  }

  static gboolean first_idle(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // Runs before ready_ is set, and without the lock, so on_ready may call post. Such tasks only
    // collect in the queue; the block below then schedules one drain for all of them, which keeps
    // queued work from running ahead of the host's start.
    self->host_->on_ready();
    {
      std::lock_guard lock(self->mutex_);
      self->ready_ = true;
      if (!self->tasks_.empty()) self->schedule_drain_locked();
    }
    return G_SOURCE_REMOVE;
  }

  // Every path through this handler finishes the request exactly once, either with an error or
  // with a response, since the web view waits for one of them.
  static void scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto fail = [request](const std::string& text) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
    // config_ is null until the first create_window. The parsed URI may exist even though the
    // origin is wrong, hence the separate unref.
    if (!parsed || !is_page_origin(uri) || !self->config_) {
      if (parsed) g_uri_unref(parsed);
      fail(std::format("asset not found: {}", uri ? uri : ""));
      return;
    }
    // Copied into a string because the path belongs to the parsed URI released on the next line.
    const std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    auto answer = answer_page_request(*self->config_, path);
    if (!answer) {
      fail(answer.error());
      return;
    }
    const ServedAsset& asset = answer->asset;
    // g_bytes_new copies the body, so the stream can still be read after answer has gone out of
    // scope.
    GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
    // answer_page_request fills the policy for HTML only; other files go out without the header.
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

// Drops the backend's tray references first, while the members that trays refer back to still
// exist. The web context is null if no window was ever made.
GtkBackend::~GtkBackend() {
  trays_.clear();
  if (context_) g_object_unref(context_);
}

// The policy is built per page from the asset's key, and the shim's hash is passed along so that
// the injected script is allowed to run. A path that cannot be served returns the error text of
// serve.
std::expected<PageAnswer, std::string> answer_page_request(const AppConfiguration& config, std::string_view path) {
  auto asset = serve(config.assets, path);
  if (!asset) return std::unexpected(asset.error());
  PageAnswer answer{std::move(*asset), {}};
  if (answer.asset.is_html()) {
    answer.csp = page_csp(config.csp, config.assets, answer.asset.key, {GtkBackend::shim_hash_source()});
  }
  return answer;
}

// Computed on the first call and kept for the life of the process, since the shim text does not
// change.
const std::string& GtkBackend::shim_hash_source() {
  static const std::string hash = sha256_hash_source(shim_text());
  return hash;
}

// Tries to open the display once and remembers the outcome in gtk_state_. After a failure, later
// calls return false without trying again.
bool GtkBackend::ensure_gtk() {
  if (gtk_state_ == 0) gtk_state_ = gtk_init_check(nullptr, nullptr) ? 1 : -1;
  return gtk_state_ == 1;
}

// Returns true when this process is the first instance. The listener is kept in instance_ so that
// it lives as long as the backend.
std::expected<bool, std::string> GtkBackend::claim_single_instance(
    const AppConfiguration& config, std::function<void(std::vector<std::string>, std::string)> on_second_instance) {
  single_instance::Options options{single_instance::default_folder(config.identifier)};
  auto claim = single_instance::claim(
      options, single_instance::own_arguments(), single_instance::own_working_folder(),
      [this, cb = std::move(on_second_instance)](std::vector<std::string> args, std::string cwd) {
        // Hands the call to the GTK thread, whichever thread the listener uses. cb is copied, not
        // moved, because further instances may start later. A call that comes before the loop is
        // ready waits in the queue.
        post([cb, args = std::move(args), cwd = std::move(cwd)]() mutable { cb(std::move(args), std::move(cwd)); });
      });
  if (!claim) return std::unexpected(claim.error());
  instance_ = std::move(claim->listener);
  return claim->first;
}

// The caller must hold mutex_. The flag keeps at most one drain pending: three posts in a row add
// one idle source, which then takes all three tasks.
void GtkBackend::schedule_drain_locked() {
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  // Default priority instead of the lower idle priority, so a steady flow of GTK events does not
  // hold the queue back.
  g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::drain, this, nullptr);
}

// May be called from any thread. Before ready_ is set the task is only stored, and first_idle
// schedules it later.
void GtkBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (ready_) schedule_drain_locked();
}

// Takes the whole queue under the lock and runs it without the lock, so a task may post again
// without a deadlock. The flag is cleared together with the swap: a task posted meanwhile lands in
// the fresh queue and gets its own drain, leaving other GTK events a turn in between.
void GtkBackend::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    drain_scheduled_ = false;
  }
  for (auto& task : batch) run_guarded(task);
}

// Blocks until the loop is quit. Without a display on_ready is never called: the process ends with
// status 1, or the call simply returns when end_process is off.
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
  // Queued before gtk_main, so on_ready runs inside the loop and not ahead of it.
  g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::first_idle, this, nullptr);
  gtk_main();
  running_ = false;
}

// Goes through the queue so that quitting happens on the GTK thread and after tasks posted
// earlier. The level check covers a task that runs when no loop is active, where gtk_main_quit
// would complain.
void GtkBackend::stop() {
  post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// Created on first use and shared by the windows, so the scheme is registered once per context.
// The header keeps it as void* to stay free of WebKit types.
void* GtkBackend::web_context() {
  if (!context_) {
    auto* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, page_scheme, Callbacks::scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Lets WebKit treat the page as a secure origin, as it does https; the next line lets requests
    // to the scheme take part in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    context_ = context;
  }
  return context_;
}

// Windows are destroyed silently, so the host gets no close or destroy events during the exit.
// Objects of other backend types are passed over by the casts.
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

// Keeps only a pointer to config, which therefore has to outlive page serving. The caller owns the
// window; the backend holds a weak reference and clears out dead ones here, so the list does not
// grow with each window opened.
std::expected<std::shared_ptr<Window>, std::string> GtkBackend::create_window(const WindowSpec& spec,
                                                                              const AppConfiguration& config) {
  if (!ensure_gtk()) return std::unexpected(std::string("cannot open display"));
  config_ = &config;
  auto window = std::make_shared<GtkWebWindow>(*this, spec, config);
  std::erase_if(windows_, [](const auto& w) { return w.expired(); });
  windows_.push_back(window);
  return window;
}

// Turns a plain pointer into an owning one. It returns null for a window that is not registered
// yet, as during its constructor, or whose last owner has gone.
std::shared_ptr<GtkWebWindow> GtkBackend::find_window(const GtkWebWindow* window) {
  for (const auto& weak : windows_) {
    if (auto w = weak.lock(); w && w.get() == window) return w;
  }
  return nullptr;
}

// Creates the folder, or accepts an existing one, and then checks what is really there.
std::expected<std::filesystem::path, std::string> GtkBackend::runtime_folder() {
  const auto folder = single_instance::default_folder(options_.identifier);
  // EEXIST is not a failure by itself, as the folder stays from one run to the next; the check
  // below decides whether it can be used.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::format("{}: {}", folder.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the directory test. The mode must be
  // exactly 0700: an existing folder with 0755 is refused, not changed.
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
  // Set before start builds the menu, because the click handler copies this weak reference to find
  // the tray again.
  tray->self_ = tray;
  // On failure the tray is not added to trays_, and the only reference to it goes with this
  // return.
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  trays_.push_back(tray);
  return tray;
}

// The first tray with the id decides. True means the item was found and activated; its handler
// runs later from the queue.
bool GtkBackend::activate_tray_item(const std::string& tray_id, const std::string& item_id) {
  for (const auto& tray : trays_) {
    if (tray->id() == tray_id) return tray->activate(item_id);
  }
  return false;
}

// Built on first use under the lock, so two threads asking at once get the same object. The
// reference stays valid as long as the backend.
AutostartManager& GtkBackend::autostart() {
  std::lock_guard lock(mutex_);
  if (!autostart_) autostart_ = std::make_unique<XdgAutostartManager>(options_.identifier, options_.product_name);
  return *autostart_;
}

// gtk_dialog_run has its own loop, so this works before run. Without a display nothing is shown.
void GtkBackend::report_startup_failure(std::string_view text) {
  if (!ensure_gtk()) return;
  // The precision form is needed because a string_view need not end in a zero byte, and a percent
  // sign in the text must not be read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%.*s",
                                             static_cast<int>(text.size()), text.data());
  gtk_window_set_title(GTK_WINDOW(dialog), options_.product_name.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

// Collects owning references first, so a change to windows_ during delivery cannot disturb the
// walk or free a window in use. A failure in one window does not keep the event from the others.
void GtkBackend::deliver_to_all(const std::string& name, const std::string& payload) {
  std::vector<std::shared_ptr<GtkWebWindow>> targets;
  for (const auto& weak : windows_) {
    if (auto w = weak.lock()) targets.push_back(w);
  }
  for (const auto& w : targets) (void)w->deliver_event(name, payload);
}

// Checks the sender first, then reads cmd, bytes and args, and then splits by name: a colon marks
// a built-in operation answered here, and other names go to the host. Each early return sends its
// reply first, so the page's promise is settled.
void GtkBackend::handle_message(GtkWebWindow& window, void* message_value, void* reply_value) {
  auto* message = static_cast<JSCValue*>(message_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_value);
  JSCContext* context = jsc_value_get_context(message);

  // Checks the document now in the view, not the address the window was opened with, and accepts
  // messages from the window labelled main only.
  if (window.label_ != "main" || !is_page_origin(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(window.view_)))) {
    send_reply(reply, context, reply_bridge("IPC is not allowed from this page"));
    return;
  }
  if (!jsc_value_is_object(message)) {
    send_reply(reply, context, reply_bridge("malformed IPC message"));
    return;
  }
  // A missing property comes back as an undefined value, so it fails the string test and needs no
  // check of its own.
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
  // Only a real boolean true counts; a 1 or a "true" leaves the arguments as ordinary JSON.
  const bool raw_bytes = jsc_value_is_boolean(bytes_flag) && jsc_value_to_boolean(bytes_flag);
  g_object_unref(bytes_flag);
  JSCValue* args_value = jsc_value_object_get_property(message, "args");
  CommandArgs args = json::object();
  // Missing or null arguments leave the empty object in place, so a command without arguments
  // still gets an object.
  if (!jsc_value_is_undefined(args_value) && !jsc_value_is_null(args_value)) {
    char* text = jsc_value_to_json(args_value, 0);
    // With exceptions off, bad text gives a discarded value, which is tested below.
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
    // args still holds JSON at this point, so the get cannot throw. The list lives inside args,
    // which is why args is replaced only after the last read.
    const json& list = std::get<json>(args);
    std::vector<std::uint8_t> bytes;
    bool valid = list.is_array();
    for (const auto& b : valid ? list : json::array()) {
      // Accepts whole numbers from 0 to 255: [0,255] becomes two bytes, while 256, -1 or 1.5
      // rejects the entire message.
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

  // Names with a colon never reach the host. One that is not among the three event operations,
  // such as window:close, gets a bridge error.
  if (cmd.find(':') != std::string::npos) {
    const json* a = std::get_if<json>(&args);
    // Gives an empty string when the arguments are raw bytes or no object, or when the key is
    // missing or not a string.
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
        // The id goes back as a bare JSON number; the page needs it to unlisten.
        send_reply(reply, context, reply_ok(std::to_string(window.add_listener(event))));
      } else if (cmd == "event:unlisten") {
        const auto& id = (*a)["id"];
        if (id.is_number_unsigned()) window.remove_listener(event, id.get<std::uint64_t>());
        send_reply(reply, context, reply_ok("null"));
      } else {
        const std::string payload = a->contains("payload") ? dump_json((*a)["payload"]) : "null";
        // Delivery is queued, so the sender's reply goes out first. The event reaches every live
        // window with a listener for it, the sender's included.
        post([this, event, payload] { deliver_to_all(event, payload); });
        send_reply(reply, context, reply_ok("null"));
      }
      return;
    }
    send_reply(reply, context, reply_bridge(std::format("operation {} is not allowed", cmd)));
    return;
  }

  // The answer may come long after this signal handler has returned, so reply and context need
  // references of their own. The posted task drops both after sending, which fits exactly one
  // answer per command.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // The responder may be called on another thread. It only builds text there; the WebKit objects
  // are used in the posted task, on the GTK thread.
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
