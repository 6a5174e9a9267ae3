// Live text along the whole road: the command host (the program's own
// start-up with a line protocol into its page) gets a catalog and a model
// hub of the test's own; the page downloads and selects a generated
// cache-aware Parakeet model, and a dictation with F9 held while espeak-ng
// speaks shows growing live text, inserts the stream's own final text and
// stores it. A second dictation whose worker is killed mid-stream falls
// back to recognising the whole recording.
//
// The model's text does not depend on the audio, and a stream and a whole
// run give the same text; the two are told apart by what the program
// reports: a recognition of a recording announces "transcribing", a stream
// changes no status.
#include <csignal>
#include <fstream>
#include <iterator>

#include "e2e_fixture.hpp"
#include "kit/https_server/file_routes.hpp"
#include "kit/https_server/model_hub.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"

namespace {

using namespace e2e_test;

constexpr const char* kModelId = "e2e-parakeet-live";
constexpr const char* kModelFile = "e2e-parakeet-live.gguf";
// The decoder emits up to ten tokens an encoder frame (80 ms). The first
// feed carries the speech gate's half second of lead-in (60 tokens), and
// more when the model, loaded at the key press, took longer than the
// leading silence; the recording keeps about 1.9 s (lead-in, speech, the
// gate's hang-over), room for some 230. 150 tokens still grow after the
// first feed and are all out before the key is released.
constexpr int kChain = 150;

// The chain's text after the text passes: the 26 letters as one word, then
// the vocabulary's "w31" … "w154".
constexpr const char* kInserted =
    "abcdefghijklmnopqrstuvwxyz w31 w32 w33 w34 w35 w36 w37 w38 w39 w40 w41 w42 w43 w44 w45 w46 w47"
    " w48 w49 w50 w51 w52 w53 w54 w55 w56 w57 w58 w59 w60 w61 w62 w63 w64 w65 w66 w67 w68 w69 w70 w71"
    " w72 w73 w74 w75 w76 w77 w78 w79 w80 w81 w82 w83 w84 w85 w86 w87 w88 w89 w90 w91 w92 w93 w94 w95"
    " w96 w97 w98 w99 w100 w101 w102 w103 w104 w105 w106 w107 w108 w109 w110 w111 w112 w113 w114 w115"
    " w116 w117 w118 w119 w120 w121 w122 w123 w124 w125 w126 w127 w128 w129 w130 w131 w132 w133 w134"
    " w135 w136 w137 w138 w139 w140 w141 w142 w143 w144 w145 w146 w147 w148 w149 w150 w151 w152 w153"
    " w154";
constexpr long long kWords = 125;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LiveText : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (HasFatalFailure()) return;
    testkit::ParakeetScript script;
    script.head = "rnnt";
    script.stream_style = "cache_aware";
    script.vocab = kChain + 5;
    script.chain = testkit::parakeet_token_chain(kChain);
    const fs::path built = testkit::parakeet_scripted_gguf(script).write(scratch_ / "built.gguf");
    auto bytes = std::make_shared<const std::string>(read_all(built));
    fs::remove(built);
    ASSERT_FALSE(bytes->empty());
    hub_ = std::make_unique<testkit::ModelHub>(scratch_ / "hub");
    testkit::HubEntry entry;
    entry.id = kModelId;
    entry.name = "E2E Parakeet live";
    entry.description = "A generated cache-aware model.";
    entry.repository = "e2e/parakeet-live";
    entry.revision = "0123456789abcdef0123456789abcdef01234567";
    entry.family = "parakeet";
    entry.languages = {"en"};  // the generated model's one language
    entry.capabilities = {.streaming = true, .translate = false, .language_detection = false, .timestamps = true};
    entry.filename = kModelFile;
    entry.bytes = bytes;
    hub_->add(std::move(entry));
  }

  void start() {
    // The generated model knows English only: on the default "auto" a model
    // that cannot detect the language is asked for the one it lists.
    const json settings{{"selected_model", ""},         {"compute_device", "cpu"},
                        {"window_context", false},      {"audio_feedback", false},
                        {"mute_while_recording", false}, {"check_updates", false},
                        {"selected_language", "auto"}};
    e2e::VocarinRun::Options options{COMMAND_HOST, settings, {}, {}, hub_->env()};
    options.processors = 2;  // a heavy entry's share, as the engine tests get
    app_ = std::make_unique<e2e::VocarinRun>(std::move(options));
    ASSERT_TRUE(app_->start());
    ASSERT_TRUE(app_->wait_line("ready", 60s)) << "no ready line\n" << app_->error_output();
    wait_ready();
    if (HasFatalFailure()) return;
    // The page lives in the main window, which a hidden start does not
    // make; the field gets the focus back for the dictations.
    ASSERT_TRUE(app_->show());
    ASSERT_TRUE(app_->wait_page(30s)) << "the page did not load\n" << app_->error_output();
    ASSERT_TRUE(x_->focus_field()) << "the field cannot be focused again";
  }

  // The page's own listeners record every live-text and status event in
  // the order the page got them.
  void listen() {
    const json listening = app_->eval(
        "const ipc = window.__VOCARIN_IPC__;"
        "window.__seen = [];"
        "for (const name of ['live-text-event', 'engine-status']) {"
        "  const handler = ipc.registerCallback("
        "      (frame) => window.__seen.push({event: frame.event, payload: frame.payload}), false);"
        "  await ipc.invoke('event:listen', {event: name, target: {kind: 'Any'}, handler});"
        "}"
        "return true;");
    ASSERT_EQ(listening, json(true)) << listening;
  }
  json seen() {
    json all = app_->eval("return window.__seen;");
    return all.is_array() ? all : json::array();
  }
  // The non-empty committed texts of the live-text events from `from` on.
  std::vector<std::string> committed_since(std::size_t from) {
    const json all = seen();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].value("event", "") != "live-text-event") continue;
      const std::string text = all[i]["payload"].value("committed", "");
      if (!text.empty()) out.push_back(text);
    }
    return out;
  }
  bool transcribing_since(std::size_t from) {
    const json all = seen();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].value("event", "") == "engine-status" && all[i]["payload"].value("state", "") == "transcribing")
        return true;
    return false;
  }
  void expect_rows(std::size_t n, const std::string& text) {
    const auto rows = wait_rows(n);
    if (!rows) return;
    for (const auto& row : *rows) {
      EXPECT_EQ(row.text, text);
      EXPECT_EQ(row.model, kModelId);
      EXPECT_FALSE(row.translated);
      EXPECT_GT(row.audio_seconds, 0.3);
    }
  }

  std::unique_ptr<testkit::ModelHub> hub_;
};

TEST_F(LiveText, StreamsGrowingTextInsertsItAndFallsBackWhenTheStreamBreaks) {
  start();
  if (HasFatalFailure()) return;
  const std::string inserted = kInserted;
  const testkit::HubEntry& entry = hub_->entry(kModelId);

  if (!step("1 download and select", [&] {
        const json answer = app_->call("download_and_select_model", {{"modelId", kModelId}});
        ASSERT_EQ(answer, json::parse("[true,null]")) << app_->error_output();
        const fs::path models = app_->data_dir() / "models";
        const std::string stored = read_all(models / kModelFile);
        EXPECT_EQ(stored.size(), entry.bytes->size());
        EXPECT_EQ(vocarin::testing::sha256_hex(stored), vocarin::testing::sha256_hex(*entry.bytes));
        for (const auto& e : fs::directory_iterator(models))
          EXPECT_FALSE(e.path().string().ends_with(".partial")) << e.path();
        EXPECT_EQ(hub_->gets(entry), 1u);
        const json listed = app_->call("get_models");
        ASSERT_EQ(listed[0], true) << listed;
        bool found = false;
        for (const auto& m : listed[1]) {
          if (m.value("id", "") != kModelId) continue;
          found = true;
          EXPECT_EQ(m.value("status", ""), "ready") << m;
          EXPECT_EQ(m.value("is_selected", false), true) << m;
        }
        EXPECT_TRUE(found) << listed;
        EXPECT_TRUE(e2e::eventually(
            [&] {
              const json stored_settings = json::parse(read_all(app_->data_dir() / "settings.json"), nullptr, false);
              return stored_settings.is_object() && stored_settings.value("selected_model", "") == kModelId;
            },
            5s))
            << read_all(app_->data_dir() / "settings.json");
        listen();
      }))
    return;

  pid_t stream_worker = 0;
  if (!step("2 live", [&] {
        hold_and_speak({}, [&] {
          // On a busy machine the feeds lag the speech: F9 stays held until
          // the committed text has grown.
          std::vector<std::string> committed;
          ASSERT_TRUE(e2e::eventually(
              [&] {
                committed = committed_since(0);
                return committed.size() >= 2 && committed.back().size() > committed.front().size();
              },
              30s))
              << "the committed text did not grow while F9 was held: " << seen().dump() << "\n"
              << app_->error_output();
          for (std::size_t i = 1; i < committed.size(); ++i)
            EXPECT_TRUE(committed[i].starts_with(committed[i - 1])) << committed[i - 1] << " -> " << committed[i];
          std::optional<std::array<int, 4>> panel;
          EXPECT_TRUE(e2e::eventually([&] { return (panel = x_->overlay_geometry()) == kLivePanel; }, 3s))
              << "overlay " << describe(panel);
          const auto found = workers();
          ASSERT_EQ(found.size(), 1u) << "worker children while F9 is held";
          stream_worker = found[0].pid;
        });
      }))
    return;

  if (!step("3 the stream's text", [&] {
        wait_text(inserted);
        bool panel_again = false;
        std::optional<std::array<int, 4>> g;
        EXPECT_TRUE(e2e::eventually(
            [&] {
              g = x_->overlay_geometry();
              panel_again = panel_again || g == kLivePanel;
              return g && (*g)[3] == 40 && (*g)[2] > 56 && *g != kRecordingPill;
            },
            10s))
            << "no ready pill: " << describe(g);
        EXPECT_TRUE(e2e::eventually(
            [&] {
              g = x_->overlay_geometry();
              panel_again = panel_again || g == kLivePanel;
              return g == kBar;
            },
            3s))
            << "no bar within 3 s: " << describe(g);
        EXPECT_FALSE(panel_again) << "the live panel came back after the text";
        x_->pump(300ms);
        EXPECT_EQ(count("paste"), 1u);
        EXPECT_EQ(presses_of({"F9"}), 0u) << "the field received F9";
        EXPECT_FALSE(transcribing_since(0)) << "the recording was recognised whole: " << seen();
        const auto found = workers();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].pid, stream_worker) << "not the worker that served the stream";
        expect_rows(1, inserted);
        expect_today(kWords, 1);
      }))
    return;

  if (!step("4 the stream breaks", [&] {
        grabbed("F9");
        const std::size_t mark = seen().size();
        ASSERT_TRUE(x_->key_down("F9"));
        wait_stream();
        if (HasFatalFailure()) {
          (void)x_->key_up("F9");
          return;
        }
        EXPECT_TRUE(pulse_->play(wav_));
        const bool live = e2e::eventually([&] { return !committed_since(mark).empty(); }, 20s);
        if (!live) (void)x_->key_up("F9");
        ASSERT_TRUE(live) << "no live text: " << seen();
        const std::size_t killed_at = seen().size();
        ASSERT_EQ(::kill(stream_worker, SIGKILL), 0);
        pulse_->wait_played();
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(x_->key_up("F9"));
        wait_text(inserted + inserted, 90s);
        EXPECT_TRUE(e2e::eventually([&] { return transcribing_since(killed_at); }, 5s))
            << "no whole recognition after the kill: " << seen();
        std::vector<e2e::WorkerChild> found;
        EXPECT_TRUE(e2e::eventually([&] { return (found = workers()).size() == 1 && found[0].pid != stream_worker; },
                                    5s))
            << found.size() << " worker children";
        expect_rows(2, inserted);
      }))
    return;

  step("5 end", [&] {
    EXPECT_EQ(app_->terminate(), 0) << app_->error_output();
    expect_workers_gone();
    expect_no_failures();
  });
}

}  // namespace
