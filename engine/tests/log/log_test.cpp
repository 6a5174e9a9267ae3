// The engine's log sink. Every case runs in its own process (the sink is
// process-wide and has no way back to "no callback").
#include "backends.hpp"
#include "kit/engine/log_capture.hpp"
#include "log.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A path ggml cannot load: it answers with an error line of its own.
constexpr const char* kMissingModule = "/nonexistent/libggml-missing.so";

// Sends messages through transcribe_log, through the ggml bridge and through ggml itself, then
// checks what the callback or standard error received. For ggml's own lines the cases load a
// module that does not exist, which fails with an error, or call init_cpu_only, which logs while
// it loads the CPU backend. The sink set by one case stays set, so a case that needs no callback
// would fail if it shared its process with another.
transcribe_status init_cpu_only() {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  params.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
  return transcribe_init_backends_ex(&params);
}

TEST(EngineLog, LongMessageIsCutAt1023Bytes) {
  testkit::LogCapture log;
  const std::string long_text(1500, 'x');
  transcribe_log(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The last 477 of the 1500 bytes are dropped; they do not come as a second message.
  EXPECT_EQ(messages[0].text, std::string(1023, 'x'));
}

TEST(EngineLog, WithoutCallbackErrorsGoToStandardError) {
  CaptureStderr();
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: out of memory", "transcribe_run");
  // The newline is not in the format string: the sink adds it when it writes to standard error.
  EXPECT_EQ(GetCapturedStderr(), "transcribe_run: out of memory\n");
}

TEST(EngineLog, NullCallbackSilencesEngineAndGgml) {
  // Setting a null callback differs from never setting one: here even errors stay silent, while in
  // the case above they are printed.
  transcribe_log_set(nullptr, nullptr);
  CaptureStderr();
  CaptureStdout();
  transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_run: out of memory");
  EXPECT_EQ(ggml_backend_load(kMissingModule), nullptr);
  EXPECT_EQ(init_cpu_only(), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(EngineLog, GgmlBridgeTrimsOneNewlineAndMapsLevels) {
  testkit::LogCapture log;
  // The two level scales differ: ggml's 1, 2, 3 and 4 become 4, 1, 2 and 3, while 0 and 5 stay and
  // the unknown 42 becomes 1. "two\n\n" loses one newline only, and empty text is still delivered.
  const struct {
    int ggml_level;
    const char* text;
    int level;
    std::string delivered;
  } cases[] = {
      {3, "warned\n", 2, "warned"},  {3, "two\n\n", 2, "two\n"}, {2, "", 1, ""},
      {0, "none", 0, "none"},        {1, "debug", 4, "debug"},   {2, "info", 1, "info"},
      {4, "error", 3, "error"},      {5, "cont", 5, "cont"},     {42, "odd", 1, "odd"},
  };
  for (const auto& c : cases) {
    log.clear();
    transcribe::ggml_log_bridge(c.ggml_level, c.text, nullptr);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u) << c.text;
    EXPECT_EQ(messages[0].level, c.level) << c.text;
    EXPECT_EQ(messages[0].text, c.delivered);
  }
  log.clear();
  transcribe::ggml_log_bridge(3, nullptr, nullptr);
  // Null text, unlike empty text, gives no message at all.
  EXPECT_TRUE(log.messages().empty());
}

std::atomic<int> g_throw_calls{0};
void throwing_callback(int, const char*, void*) {
  ++g_throw_calls;
  throw std::runtime_error("callback failure");
}

TEST(EngineLog, ThrowingCallbackCostsTheMessageOnly) {
  transcribe_log_set(&throwing_callback, nullptr);
  CaptureStderr();
  transcribe_log(TRANSCRIBE_LOG_INFO, "first %d", 1);
  transcribe_log(TRANSCRIBE_LOG_ERROR, "second %d", 2);
  // Starting the backends logs too, so the callback throws in there as well, and the start must
  // still succeed.
  const transcribe_status status = init_cpu_only();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("transcribe: log callback threw; message dropped: first 1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("transcribe: log callback threw; message dropped: second 2\n"), std::string::npos) << err;
  // One line per delivered message, nothing else.
  size_t lines = 0;
  // Stepping pos past each match is needed, or find would return the same place forever.
  for (size_t pos = 0; (pos = err.find("transcribe: log callback threw; message dropped: ", pos)) != std::string::npos; ++pos)
    ++lines;
  EXPECT_EQ(static_cast<int>(lines), g_throw_calls.load());
  // As many newlines as matches means that nothing else was printed and no dropped text brought a
  // newline of its own.
  EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), lines);
}

struct Seen {
  // Guards both vectors, in the callback and again while the case reads them.
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> messages;
  std::vector<void*> user_data;
};
void recording_callback(int level, const char* text, void* user_data) {
  auto* seen = static_cast<Seen*>(user_data);
  std::lock_guard lock(seen->mutex);
  seen->messages.emplace_back(level, text);
  seen->user_data.push_back(user_data);
}

TEST(EngineLog, UserDataComesBackForEngineAndGgmlMessages) {
  Seen seen;
  transcribe_log_set(&recording_callback, &seen);
  transcribe_log(TRANSCRIBE_LOG_WARN, "engine: warned");
  EXPECT_EQ(ggml_backend_load(kMissingModule), nullptr);
  ASSERT_EQ(init_cpu_only(), 0);
  std::lock_guard lock(seen.mutex);
  // At least the engine's warning, ggml's error and the loader's info line; it also makes
  // messages[0] valid below.
  ASSERT_GE(seen.messages.size(), 3u);
  for (void* p : seen.user_data) EXPECT_EQ(p, &seen);
  EXPECT_EQ(seen.messages[0], (std::pair<int, std::string>{2, "engine: warned"}));
  bool ggml_error = false, loader_info = false;
  for (const auto& [level, text] : seen.messages) {
    ggml_error = ggml_error || (level == 3 && text.find(kMissingModule) != std::string::npos);
    loader_info = loader_info || (level == 1 && text.find("loaded CPU backend") != std::string::npos);
    EXPECT_FALSE(!text.empty() && text.back() == '\n') << text;
  }
  EXPECT_TRUE(ggml_error);
  EXPECT_TRUE(loader_info);
}

}  // namespace
