/*
 * Checks the address rules and the model actions against fakes. The address tests compare results
 * and the calls the fake shell recorded, so they show both what is refused and what exactly is
 * handed over. The model tests run a headless application whose store writes a real settings file,
 * and read counters in the fake transcription service to see when an engine setup was requested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <format>

#include "fakes.hpp"
#include "shell/actions.hpp"

namespace vocarin::shell::testing {
namespace {

// Needs a non-empty text, since it writes to the first character.
std::string upper_first(std::string text) {
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// The refused cases each bend one rule: a port, credentials, another scheme or its case, a host
// that merely contains or precedes the right one, or a forbidden byte. The backslash case matters
// because some parsers treat it as a slash and others do not.
TEST(AllowedUrl, OnlyPlainHttpsOnTheWebHost) {
  const std::string host(web_host);
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://" + host + "/", true},
      {"https://" + host, true},
      {"https://" + host + "/download/win?x=1#top", true},
      {"https://" + host + ":443/", false},
      {"https://" + host + ":8443/", false},
      {"https://user@" + host + "/", false},
      {"https://user:pw@" + host + "/", false},
      {"https://:pw@" + host + "/", false},
      {"http://" + host + "/", false},
      {"HTTPS://" + host + "/", false},
      {"https://evil.example/", false},
      {"https://" + host + ".evil.example/", false},
      {"https://evil.example/" + host, false},
      {"https://" + host + "\\@evil.example/", false},
      {"https://" + host + "/a\tb", false},
      {"https://" + host + "/a b", false},
      {" https://" + host + "/", false},
      {"https://" + host + "/\x01", false},
      {"https://" + host + "/\x7f", false},
      {"not a url", false},
      {"", false},
      {"https:///path", false},
  };
  // The address is printed on failure, as all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(is_allowed_url(c.url), c.allowed) << c.url;

  // Case and percent-encoding of the host do not matter; the handed-over
  // address is rebuilt from its parts.
  std::string upper = host;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(rebuilt_allowed_url("https://" + upper + "/Path"), "https://" + host + "/Path");
  // Encodes just the first letter: a host starting with "e" (0x65) would begin with "%65". The
  // expected result has the plain letter again, which shows the host is decoded before it is
  // compared and rebuilt.
  std::string encoded = "%" + std::format("{:02X}", static_cast<unsigned char>(host[0])) + host.substr(1);
  EXPECT_EQ(rebuilt_allowed_url("https://" + encoded + "/p?q#f"), "https://" + host + "/p?q#f");
}

TEST(ExternalUrl, OpensRebuiltAddressesAndTheSupportMailOnly) {
  platform::shell::FakeShell shell;
  const std::string host(web_host);
  const std::string mail = "mailto:" + std::string(support_address);
  // The capital letter makes the input differ from what the shell should receive, so the recorded
  // call below proves the rebuilt address was used.
  EXPECT_TRUE(open_external_url("https://" + upper_first(host) + "/x", shell));
  EXPECT_TRUE(open_external_url(mail, shell));
  EXPECT_EQ(open_external_url("mailto:someone@else.example", shell).error(), "URL is not allowlisted");
  EXPECT_EQ(open_external_url(mail + "?subject=x", shell).error(), "URL is not allowlisted");
  EXPECT_EQ(open_external_url("file:///etc/passwd", shell).error(), "URL is not allowlisted");
  // Two entries for five attempts: the refused addresses never reached the shell.
  EXPECT_EQ(shell.calls(), (std::vector<platform::shell::FakeShell::Call>{{"url", "https://" + host + "/x"},
                                                                          {"url", mail}}));
  shell.fail_with("No such file or directory");
  // The shell's own error text is replaced by the fixed browser message.
  EXPECT_EQ(open_external_url(mail, shell).error(), "could not open system browser");
}

TEST(ModelActions, WithoutTheManagerEveryActionRefuses) {
  // Default parts leave the model manager null, so it is not registered and each action stops at
  // its lookup.
  ShellApp app(Parts{});
  const std::string text = "Менеджер моделей недоступен";
  EXPECT_EQ(open_models_folder(app.app()).error(), text);
  EXPECT_EQ(cancel_model_download(app.app(), "x").error(), text);
  EXPECT_EQ(set_active_model(app.app(), *app.store(), "x").error(), text);
  EXPECT_EQ(select_model_from_tray(app.app(), "x").error(), text);
}

TEST(ModelActions, SwitchRulesAndFolder) {
  Parts parts;
  parts.models = std::make_shared<FakeModels>(std::vector<ModelInfo>{
      model("ready", "Ready", ModelStatus::ready), model("loading", "Loading", ModelStatus::downloading)});
  parts.transcription = std::make_shared<FakeTranscription>();
  ShellApp app(std::move(parts));
  // The parts were moved into the application, so the fakes are reached through app.parts from
  // here on.
  auto& engine = *app.parts.transcription;

  // The manager knows "loading", but its status is not ready, so no path resolves and both entry
  // points refuse before looking at the engine.
  EXPECT_EQ(set_active_model(app.app(), *app.store(), "loading").error(), "Модель не скачана");
  EXPECT_EQ(select_model_from_tray(app.app(), "loading").error(), "Модель не скачана");

  engine.busy_flag = true;
  EXPECT_EQ(set_active_model(app.app(), *app.store(), "ready").error(),
            "Идёт запись или распознавание: смените модель после его завершения.");
  // The refusal came before the write, so nothing was selected.
  EXPECT_EQ(app.store()->current().selected_model, "");
  engine.busy_flag = false;

  ASSERT_TRUE(set_active_model(app.app(), *app.store(), "ready"));
  EXPECT_EQ(app.store()->current().selected_model, "ready");
  EXPECT_EQ(engine.setups, 1);
  // Choosing the selected model again writes again and starts the setup again.
  std::filesystem::remove(app.folder() / "settings.json");
  ASSERT_TRUE(select_model_from_tray(app.app(), "ready"));
  EXPECT_TRUE(std::filesystem::exists(app.folder() / "settings.json"));
  EXPECT_EQ(engine.setups, 2);
  EXPECT_EQ(selected_model_setting(app.app()), "ready");

  // The id is unknown to the manager, yet the action succeeds and passes it on unchanged.
  EXPECT_TRUE(cancel_model_download(app.app(), "never-downloading"));
  EXPECT_EQ(app.parts.models->cancelled(), std::vector<std::string>{"never-downloading"});

  ASSERT_TRUE(open_models_folder(app.app()));
  // The folder need not exist, and its space arrives unescaped.
  EXPECT_EQ(app.parts.shell->calls(),
            (std::vector<platform::shell::FakeShell::Call>{{"folder", "/nonexistent/models folder"}}));
  app.parts.shell->fail_with("No such file or directory");
  // Unlike a failed link, a failed folder keeps the shell's own error text.
  EXPECT_EQ(open_models_folder(app.app()).error(), "No such file or directory");
}

TEST(ModelActions, CreateModelManagerHandsTheFolderAndSinkToTheFactory) {
  ShellApp app(Parts{});
  std::filesystem::path seen;
  // The factory's answer is passed through untouched: a manager here, an error text in the second
  // half. The sink is accepted but not exercised.
  auto made = create_model_manager(app.app(), "/models", [&](const std::filesystem::path& folder, events::ModelEventSink) {
    seen = folder;
    return std::expected<std::shared_ptr<ModelManager>, std::string>(std::make_shared<FakeModels>(std::vector<ModelInfo>{}));
  });
  ASSERT_TRUE(made);
  EXPECT_EQ(seen, "/models");
  auto refused = create_model_manager(app.app(), "/models", [](const std::filesystem::path&, events::ModelEventSink) {
    return std::expected<std::shared_ptr<ModelManager>, std::string>(std::unexpected(std::string("catalog broken")));
  });
  EXPECT_EQ(refused.error(), "catalog broken");
}

}  // namespace
}  // namespace vocarin::shell::testing
