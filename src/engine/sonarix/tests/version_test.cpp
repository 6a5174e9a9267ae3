// The version check runs once per process with the version scripted in
// FAKE_ENGINE_SCRIPT; WANT_VERSION_MISMATCH says which outcome is expected.
#include "engine/sonarix/sonarix.hpp"
#include "fake_engine/fake_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sonarix {
namespace {

TEST(WrapperVersionCheck, EveryLoadSeesTheOnceCheckedResult) {
  const bool mismatch = std::getenv("WANT_VERSION_MISMATCH") != nullptr;
  for (int i = 0; i < 3; ++i) {
    auto model = model_load_file("/m.gguf", {});
    if (!mismatch) {
      ASSERT_TRUE(model) << model.error().text();
      continue;
    }
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind, AsrErrorKind::VersionMismatch);
    EXPECT_EQ(model.error().text(),
              "native library version mismatch: loaded transcribe library is 0.5.0, but these bindings were "
              "generated for 0.4.1 (base versions must match pre-1.0)");
    // Even after the engine would report a matching version.
    fake_engine::script().version = "0.4.1";
  }
  EXPECT_EQ(fake_engine::calls_of("transcribe_model_load_file").size(), mismatch ? 0u : 3u);
}

}  // namespace
}  // namespace sonarix
