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
//   seed-history JSON -> "seed-history ok" once every entry of the array
//                     ({text, language, model, audio_seconds, translated})
//                     is stored as a finished dictation would be
//   seed-stats JSON  -> "seed-stats ok" once every dictation of the array
//                     ({text, seconds, wait}) is counted
//                     (both answer "seed-… error" for a line that is no
//                     array of objects)
// Reported: "ready" once setup has finished. Started as the worker role
// (as the program is through /proc/self/exe) it runs the worker.
//
// A test's own models: with both set, the models come from a catalog and
// hub of the test's, as a release build's come from its own.
//   VOCARIN_TEST_CATALOG  path of a catalog document, read at start and
//                         checked by the catalog reader like the built-in
//                         one (a fault ends setup with the reader's text)
//   VOCARIN_TEST_CA       path of a PEM file: the only trust anchor of
//                         every HTTPS client, without a proxy
// Neither set: the built-in catalog and the system's clients. Only one
// set: the host ends at start naming the missing one. The program itself
// never reads either.
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "asset_tables/vocarin_page.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "lib/base/app_context/app_context.hpp"
#include "lib/command_list.hpp"
#include "lib/dispatcher.hpp"
#include "lib/roles/roles.hpp"
#include "lib/run/run.hpp"
#include "history/history.hpp"
#include "lib/setup.hpp"
#include "models/catalog/catalog.hpp"
#include "models/download/download.hpp"
#include "models/mod/model_setup.hpp"
#include "platform/http/fake_http.hpp"
#include "product_providers.hpp"
#include "shell/backend.hpp"
#include "shell/main_window.hpp"
#include "stats/stats.hpp"
#ifdef VOCARIN_HOST_WORKER
#include "engine/worker_main.hpp"
#endif

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Walk data without a dictation: the rows go through the same calls the
// dictation pipeline makes, on the blocking pool as there.
void seed(const desktop::AppHandle& app, const std::string& kind, const std::string& text) {
  nlohmann::json rows = nlohmann::json::parse(text, nullptr, false);
  if (!rows.is_array() || !std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.is_object(); })) {
    say(kind + " error");
    return;
  }
  app.runtime().spawn_blocking(
      [app, kind, rows = std::move(rows)] {
        for (const auto& row : rows) {
          const std::string body = row.value("text", std::string());
          if (kind == "seed-history") {
            const auto language = row.value("language", std::string());
            const auto model = row.value("model", std::string());
            vocarin::history::NewHistoryEntry entry;
            entry.text = body;
            if (!language.empty()) entry.language = language;
            if (!model.empty()) entry.model = model;
            entry.audio_seconds = row.value("audio_seconds", 0.0f);
            entry.translated = row.value("translated", false);
            vocarin::history::record_history(app, entry);
          } else {
            vocarin::stats::record_stats(app, body, row.value("seconds", 0.0f), row.value("wait", 0.0f));
          }
        }
      },
      [kind] { say(kind + " ok"); });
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
  } else if (line.rfind("seed-history ", 0) == 0 || line.rfind("seed-stats ", 0) == 0) {
    const auto space = line.find(' ');
    seed(*app, line.substr(0, space), line.substr(space + 1));
  } else {
    say("unknown " + line);
  }
  return TRUE;
}

// The test's catalog document and CA, when the test gave both.
struct TestModels {
  std::string catalog;
  std::string ca_pem;
};

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return text.str();
}

// Nothing when neither variable is set; an error text when the pair is
// incomplete or a file cannot be read.
std::expected<std::optional<TestModels>, std::string> test_models() {
  const char* catalog = std::getenv("VOCARIN_TEST_CATALOG");
  const char* ca = std::getenv("VOCARIN_TEST_CA");
  if (!catalog && !ca) return std::nullopt;
  if (!ca) return std::unexpected(std::string("VOCARIN_TEST_CA is not set (VOCARIN_TEST_CATALOG is)"));
  if (!catalog) return std::unexpected(std::string("VOCARIN_TEST_CATALOG is not set (VOCARIN_TEST_CA is)"));
  TestModels models;
  auto document = read_file(catalog);
  if (!document) return std::unexpected("cannot read VOCARIN_TEST_CATALOG " + std::string(catalog));
  auto pem = read_file(ca);
  if (!pem) return std::unexpected("cannot read VOCARIN_TEST_CA " + std::string(ca));
  models.catalog = std::move(*document);
  models.ca_pem = std::move(*pem);
  return models;
}

}  // namespace

int main(int argc, char** argv) {
  vocarin::RunParts parts;
  parts.args = vocarin::process_args(argc, argv);
#ifdef VOCARIN_HOST_WORKER
  if (vocarin::is_worker_invocation(parts.args)) return vocarin::worker_main();
#endif
  const auto models = test_models();
  if (!models) {
    std::fprintf(stderr, "command host: %s\n", models.error().c_str());
    return 2;
  }
  vocarin::Providers providers = vocarin::product_providers();
  std::shared_ptr<platform::http::ClientFactory> clients;
  if (*models) {
    providers.model_catalog = vocarin::models::make_model_manager_factory(
        vocarin::models::make_download_file(),
        [document = (*models)->catalog] { return vocarin::models::load_catalog(document); });
    clients = std::make_shared<platform::http::FakeClientFactory>((*models)->ca_pem);
  }
  parts.backend = vocarin::shell::make_product_backend();
  parts.describe_commands = vocarin::commands::describe_commands;
  parts.dispatcher = vocarin::commands::invoke_handler;
  parts.setup = [providers = std::move(providers), clients](const desktop::AppHandle& app,
                                                            const vocarin::events::EventRegistryHandle& events) {
    // Before setup, so every download and fetch it starts finds it.
    if (clients) app.register_state<platform::http::ClientFactory>(clients);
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
