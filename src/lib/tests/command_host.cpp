// The program's own start-up (command list, dispatcher, setup over the
// product's neighbours, the GTK backend and the embedded page) with a line
// protocol on standard input for the desktop and web-view tests:
//   eval BODY      -> "eval {json}" (BODY is an async function body run in
//                     the page of window "main")
//   show           -> "show" (shows the main window as the program does)
//   resize W H     -> "resize"
//   state          -> "state {json}" (visible, width, height, uri)
//   dialog ok|cancel -> "dialog" now; each later page dialog is answered so
//                     and reported as "dialog KIND TEXT"
//   clipboard      -> "clipboard {json text or null}" (the X CLIPBOARD)
// Reported: "ready" once setup has finished. Started as the worker role
// (as the program is through /proc/self/exe) it runs the worker.
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <string>

#include "asset_tables/vocarin_page.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "lib/app_context/app_context.hpp"
#include "lib/command_list.hpp"
#include "lib/dispatcher.hpp"
#include "lib/roles/roles.hpp"
#include "lib/run/run.hpp"
#include "lib/setup.hpp"
#include "product_providers.hpp"
#include "shell/backend.hpp"
#include "shell/main_window.hpp"
#ifdef VOCARIN_HOST_WORKER
#include "engine/worker_main.hpp"
#endif

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  const auto* app = static_cast<desktop::AppHandle*>(data);
  if (!(condition & G_IO_IN)) return FALSE;
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL || !text) {
    g_free(text);
    return status == G_IO_STATUS_AGAIN;
  }
  std::string line(text, length);
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto window = std::dynamic_pointer_cast<desktop::gtk::GtkWebWindow>(app->get_window("main"));
  if (line.rfind("eval ", 0) == 0) {
    if (!window) {
      say("eval null");
    } else {
      window->run_script(line.substr(5), [](std::string out) { say("eval " + out); });
    }
  } else if (line == "show") {
    vocarin::shell::show_main_window(*app);
    say("show");
  } else if (line.rfind("resize ", 0) == 0) {
    std::istringstream in(line.substr(7));
    int width = 0, height = 0;
    if (window && (in >> width >> height)) window->resize(width, height);
    say("resize");
  } else if (line == "state") {
    nlohmann::json state{{"visible", false}, {"width", 0}, {"height", 0}, {"uri", ""}};
    if (window) {
      const auto [width, height] = window->size();
      state = {{"visible", window->is_visible()}, {"width", width}, {"height", height}, {"uri", window->uri()}};
    }
    say("state " + state.dump());
  } else if (line == "dialog ok" || line == "dialog cancel") {
    const bool accept = line == "dialog ok";
    if (window) {
      window->answer_script_dialogs([accept](const std::string& kind, const std::string& message) {
        say("dialog " + kind + " " + message);
        return accept;
      });
    }
    say("dialog");
  } else if (line == "clipboard") {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    say("clipboard " + (text ? nlohmann::json(std::string(text)) : nlohmann::json(nullptr)).dump());
    g_free(text);
  } else {
    say("unknown " + line);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  vocarin::RunParts parts;
  parts.args = vocarin::process_args(argc, argv);
#ifdef VOCARIN_HOST_WORKER
  if (vocarin::is_worker_invocation(parts.args)) return vocarin::worker_main();
#endif
  parts.backend = vocarin::shell::make_product_backend();
  parts.describe_commands = vocarin::commands::describe_commands;
  parts.dispatcher = vocarin::commands::invoke_handler;
  parts.setup = [providers = vocarin::product_providers()](const desktop::AppHandle& app,
                                                           const vocarin::events::EventRegistryHandle& events) {
    auto done = vocarin::setup_app(app, events, providers);
    if (done) {
      GIOChannel* channel = g_io_channel_unix_new(0);
      g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                     new desktop::AppHandle(app));
      say("ready");
    }
    return done;
  };
  parts.on_main_window_event = vocarin::shell::on_main_window_event;
  parts.on_second_instance = vocarin::shell::on_second_instance;
  parts.build_context = [] { return vocarin::build_app_context(vocarin_page()); };
  return vocarin::run(std::move(parts));
}
