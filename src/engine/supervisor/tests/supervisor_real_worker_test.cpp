// The supervisor driving the executable's own worker role over the real
// engine (no model file: what happens before and after a failed load).
#include "engine/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vocarin::supervisor {
namespace {

TEST(SupervisorRealWorker, HandshakeFailedLoadAndCleanShutdown) {
  auto worker = spawn_worker(VOCARIN_EXE, false);
  ASSERT_TRUE(worker) << fmt_worker_error(worker.error());

  auto early = worker_transcribe(*worker, std::vector<float>(1600), {});
  ASSERT_FALSE(early);
  EXPECT_EQ(fmt_worker_error(early.error()), "no model loaded");

  const auto missing = std::filesystem::path(::testing::TempDir()) / "no-such-model.gguf";
  auto loaded = worker_load_model(*worker, missing, "cpu");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().engine());
  EXPECT_EQ(fmt_worker_error(loaded.error()),
            "Failed to load model: model file not found: load " + missing.string() + ": file not found (status 3)");

  auto status = shutdown_worker(std::move(*worker));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(platform::process::exit_status_text(*status), "exit code: 0");
}

}  // namespace
}  // namespace vocarin::supervisor
