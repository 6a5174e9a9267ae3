// A small program on the GTK backend that the desktop tests drive over its
// standard input, one command a line; it answers and reports events on
// standard output, one line each:
//   create | show | hide | state | resize W H | close | listeners
//   eval BODY        -> "eval {json}" (BODY is an async function body)
//   emit NAME JSON   -> emit_to_all
//   tray ID          -> activates the tray menu item ID
//   menu LABEL       -> rebuilds the tray menu, without models, with the
//                       update item labelled LABEL, as an update status
//                       change does
// Reported: "ready", "window-event KIND" (close_requested, destroyed,
// page_loaded), "exit-request none|CODE",
// "tray-event ID", "second-instance", "external URL".
// With --fail-setup, setup fails (the start-up failure dialog shows).
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "asset_tables/desktop_test_page.hpp"
#include "desktop/app.hpp"
#include "desktop/assets/serve.hpp"
#include "desktop/gtk/gtk_backend.hpp"

namespace {

using desktop::AppHandle;
using json = nlohmann::json;

void say(const std::string& line) {
  // Standard output is a pipe under the tests and so fully buffered; without the flush a test
  // would wait for a line still held here.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The tray menu, with the update item's label; without models the model
// submenu is empty and disabled, as in a fresh install.
desktop::Menu tray_menu(const std::string& update_label, bool models = true) {
  std::vector<desktop::MenuItem> entries;
  if (models) entries.push_back(desktop::MenuItem::check("model:a", "A", false));
  return {desktop::MenuItem::item("show", "Открыть Vocarin"),
          desktop::MenuItem::check("toggle", "Переключатель", true),
          desktop::MenuItem::submenu("Модель", std::move(entries), models),
          desktop::MenuItem::item("update", update_label), desktop::MenuItem::separator(),
          desktop::MenuItem::item("quit", "Выход")};
}

desktop::AppConfiguration test_config() {
  desktop::AppConfiguration config;
  config.product_name = "Vocarin";
  config.version = "0.1.0";
  config.identifier = "app.vocarin.test-host";
  desktop::WindowSpec main;
  main.label = "main";
  main.title = "Vocarin";
  main.width = 960;
  main.height = 680;
  main.min_width = 720;
  main.min_height = 520;
  main.additional_browser_args = {"--disable-gpu"};
  config.windows.push_back(main);
  config.csp = {{"default-src", {"'self'"}},
                {"script-src", {"'self'"}},
                {"style-src", {"'self'", "'unsafe-inline'"}},
                {"img-src", {"'self'", "data:", "asset:", "http://asset.localhost"}},
                {"connect-src", {"ipc:", "http://ipc.localhost"}}};
  config.assets = desktop_test_page();
  // The table holds the logo compressed, while the icon has to be plain PNG. If decoding fails,
  // the default icon stays unset.
  if (auto logo = desktop::brotli_decode(config.assets.files.at("/logo.png"))) config.default_icon_png = *logo;
  return config;
}

// Null before "create" and once the app no longer has the window, so the callers check it.
std::shared_ptr<desktop::gtk::GtkWebWindow> main_window(const AppHandle& app) {
  return std::dynamic_pointer_cast<desktop::gtk::GtkWebWindow>(app.get_window("main"));
}

// Carries out one command. The answer is printed before returning, except for eval, whose answer
// comes from the script's callback, so event lines may be printed ahead of it. Failures are
// answered as text and don't end the host.
void handle_line(const AppHandle& app, desktop::gtk::GtkBackend& backend, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto window = main_window(app);
  if (cmd == "create") {
    auto made = app.create_window(*app.config().window("main"));
    say(made ? "ok" : "error " + made.error());
  } else if (cmd == "show" || cmd == "hide" || cmd == "close") {
    if (!window) return say("error no window");
    auto done = cmd == "show" ? window->show() : cmd == "hide" ? window->hide() : window->close();
    say(done ? "ok" : "error " + done.error());
  } else if (cmd == "state") {
    if (!window) return say("state null");
    auto [w, h] = window->size();
    say("state " + json{{"visible", window->is_visible()}, {"width", w}, {"height", h}, {"uri", window->uri()}}.dump());
  } else if (cmd == "resize") {
    int w = 0, h = 0;
    in >> w >> h;
    if (window) window->resize(w, h);
    say("ok");
  } else if (cmd == "listeners") {
    say("listeners " + std::to_string(window ? window->listener_count() : 0));
  } else if (cmd == "eval") {
    if (!window) return say("eval null");
    // Drops the five characters of "eval " and keeps the rest untouched, spaces included. For a
    // bare "eval" the minimum is 4, which gives an empty body where substr(5) would throw.
    window->run_script(line.substr(std::min(line.size(), std::size_t(5))), [](std::string out) { say("eval " + out); });
  } else if (cmd == "emit") {
    std::string name, payload;
    in >> name;
    // Takes the rest of the line, so JSON with spaces stays whole: emit x {"a": 1} sends {"a": 1}.
    std::getline(in >> std::ws, payload);
    auto sent = app.emit_to_all(name, payload);
    say(sent ? "ok" : "error " + sent.error());
  } else if (cmd == "tray") {
    std::string id;
    in >> id;
    say(backend.activate_tray_item("test-tray", id) ? "ok" : "missing");
  } else if (cmd == "menu") {
    auto tray = app.get_tray("test-tray");
    if (!tray) return say("error no tray");
    // "menu " has five characters as well, and the label may contain spaces. Passing false leaves
    // the model submenu empty and disabled.
    auto set = tray->set_menu(tray_menu(line.substr(std::min(line.size(), std::size_t(5))), false));
    say(set ? "ok" : "error " + set.error());
  } else {
    say("unknown " + cmd);
  }
}

// Called by the GLib main loop when input is ready, so commands run on the main thread, one line a
// call. TRUE keeps the watch and FALSE removes it.
gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* ctx = static_cast<std::pair<AppHandle, desktop::gtk::GtkBackend*>*>(data);
  if (condition & G_IO_IN) {
    gchar* text = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && text) {
      // The length includes the line ending, which is stripped next so that it doesn't end up in a
      // script or label.
      std::string line(text, length);
      g_free(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      handle_line(ctx->first, *ctx->second, line);
      return TRUE;
    }
    g_free(text);
    // No complete line could be read yet; the watch stays for the next call.
    if (status == G_IO_STATUS_AGAIN) return TRUE;
  }
  return FALSE;  // end of input: stop reading, keep running
}

}  // namespace

// Builds the app with handlers that report through say, then hands control to its main loop. Input
// is watched from the end of setup on, and from there the commands drive everything else,
// including the creation of the window.
int main(int argc, char** argv) {
  bool fail_setup = false;
  for (int i = 1; i < argc; ++i) fail_setup = fail_setup || std::strcmp(argv[i], "--fail-setup") == 0;

  desktop::gtk::GtkOptions options;
  options.identifier = "app.vocarin.test-host";
  options.on_external_link = [](const std::string& url) { say("external " + url); };
  auto backend_owner = std::make_unique<desktop::gtk::GtkBackend>(options);
  // Taken before the ownership moves into the builder; the "tray" command needs the backend itself
  // to activate an item.
  auto* backend = backend_owner.get();

  desktop::Builder builder;
  builder.backend(std::move(backend_owner))
      .single_instance([](const AppHandle& app, std::vector<std::string>, std::string) {
        say("second-instance");
        // A second launch may come before "create" or after the window is gone; then it is only
        // reported.
        if (auto w = app.get_window("main")) {
          (void)w->unminimize();
          (void)w->show();
          (void)w->set_focus();
        }
      })
      .invoke_handler([](const AppHandle& app, desktop::CommandCall& call) {
        // Null when the call carried raw bytes instead of JSON; "echo" then answers null.
        const json* args = std::get_if<json>(&call.args);
        if (call.name == "echo") {
          call.responder.resolve(args ? args->dump() : "null");
        } else if (call.name == "refuse") {
          call.responder.reject("Модель не скачана");
        } else if (call.name == "bytes") {
          auto* raw = std::get_if<std::vector<std::uint8_t>>(&call.args);
          call.responder.resolve(std::to_string(raw ? static_cast<long>(raw->size()) : -1));
        } else if (call.name == "later") {
          // The handler returns before the task runs, so the task gets its own copies of the
          // responder and the arguments and holds no reference to the call.
          app.runtime().spawn([responder = call.responder, args = args ? *args : json()]() mutable {
            responder.resolve(json{{"from_pool", true}, {"args", args}}.dump());
          });
        } else {
          // Tells the caller that the name is unknown here; the page then sees "Command nope not
          // found" for a call to nope.
          return false;
        }
        return true;
      })
      .on_window_event([](const AppHandle&, desktop::Window&, desktop::WindowEvent& event) {
        if (event.kind == desktop::WindowEvent::Kind::close_requested) say("window-event close_requested");
        if (event.kind == desktop::WindowEvent::Kind::destroyed) say("window-event destroyed");
        if (event.kind == desktop::WindowEvent::Kind::page_loaded) say("window-event page_loaded");
      })
      .setup([fail_setup, backend](const AppHandle& app) -> std::expected<void, std::string> {
        // Comes before the tray and the input watch, so a failed setup leaves neither and never
        // prints "ready".
        if (fail_setup) return std::unexpected(std::string("test setup failed"));
        desktop::TraySpec tray;
        tray.id = "test-tray";
        tray.icon_png = app.config().default_icon_png;
        tray.tooltip = "Vocarin";
        tray.menu = tray_menu("Проверить обновления");
        // Prints the id of the chosen item, such as "tray-event model:a".
        tray.on_event = [](const desktop::TrayEvent& event) { say("tray-event " + event.item_id); };
        auto made = app.create_tray(std::move(tray));
        if (!made) return std::unexpected(made.error());
        GIOChannel* channel = g_io_channel_unix_new(0);
        g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                       new std::pair<AppHandle, desktop::gtk::GtkBackend*>(app, backend));
        // Printed last, once the tray exists and input is watched, because the tests take it as
        // leave to send commands.
        say("ready");
        return {};
      });

  auto app = builder.build(test_config());
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  return app->run([](const AppHandle&, desktop::RunEvent& event) {
    if (auto* request = std::get_if<desktop::ExitRequest>(&event)) {
      // The code is optional: closing the window gives "exit-request none", SIGTERM gives
      // "exit-request 0".
      say(request->code ? "exit-request " + std::to_string(*request->code) : "exit-request none");
    }
  });
}
