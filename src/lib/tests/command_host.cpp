// The program's own start-up (command list, dispatcher, setup without
// neighbours, the GTK backend and the embedded page) with a line protocol on
// standard input for the desktop tests:
//   eval BODY  -> "eval {json}" (BODY is an async function body run in the
//                 page of window "main")
// Reported: "ready" once setup has finished.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "asset_tables/vocarin_page.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "lib/app_context/app_context.hpp"
#include "lib/command_list.hpp"
#include "lib/dispatcher.hpp"
#include "lib/roles/roles.hpp"
#include "lib/run/run.hpp"
#include "lib/setup.hpp"
#include "shell/backend.hpp"
#include "shell/main_window.hpp"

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
  if (line.rfind("eval ", 0) == 0) {
    auto window = std::dynamic_pointer_cast<desktop::gtk::GtkWebWindow>(app->get_window("main"));
    if (!window) {
      say("eval null");
    } else {
      window->run_script(line.substr(5), [](std::string out) { say("eval " + out); });
    }
  } else {
    say("unknown " + line);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  vocarin::RunParts parts;
  parts.args = vocarin::process_args(argc, argv);
  parts.backend = vocarin::shell::make_product_backend();
  parts.describe_commands = vocarin::commands::describe_commands;
  parts.dispatcher = vocarin::commands::invoke_handler;
  parts.setup = [](const desktop::AppHandle& app, const vocarin::events::EventRegistryHandle& events) {
    auto done = vocarin::setup_app(app, events, vocarin::Providers{});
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
