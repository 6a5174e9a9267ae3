// The supervisor's stream calls end to end: the worker role over the fake
// engine, scripted through the inherited environment.
#include "engine/supervisor/supervisor.hpp"
#include "fake_engine/fake_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vocarin::supervisor {
namespace {

// Scripts the fake engine through an environment variable, spawns a worker that inherits it, and
// drives that worker through load, stream begin, three feeds, finish, a plain run and shutdown.
// The variable has to be set before the spawn, since the child gets its environment then. The run
// after the finish checks that a finished stream leaves the model loaded and the worker usable.
TEST(SupervisorStream, BeginFeedsFinishThenARun) {
  fake_engine::Script s;
  s.result.text = "one two three";
  s.stream_feeds = {{0, "one", "", "one", {}},
                    {0, "one two", "one", " two", {}},
                    {0, "one two three", "one two", " three", {}}};
  ASSERT_EQ(::setenv("FAKE_ENGINE_SCRIPT", fake_engine::to_json(s).c_str(), 1), 0);
  auto worker = spawn_worker(WORKER_FAKE_ENGINE, false);
  ASSERT_TRUE(worker) << fmt_worker_error(worker.error());
  ASSERT_TRUE(worker_load_model(*worker, "/models/tiny.gguf", "cpu"));

  ASSERT_TRUE(worker_stream_begin(*worker, {}));
  const std::vector<float> samples(1600, 0.1f);
  std::vector<std::string> committed;
  for (int i = 0; i < 3; ++i) {
    auto text = worker_stream_feed(*worker, samples);
    ASSERT_TRUE(text) << fmt_worker_error(text.error());
    committed.push_back(text->committed);
  }
  // Committed text trails the full text: the second feed has "one two" in full but commits only
  // "one", and the whole text comes only with the finish.
  EXPECT_EQ(committed, (std::vector<std::string>{"", "one", "one two"}));
  auto final_text = worker_stream_finish(*worker);
  ASSERT_TRUE(final_text) << fmt_worker_error(final_text.error());
  EXPECT_EQ(final_text->text, "one two three");

  auto run = worker_transcribe(*worker, samples, {});
  ASSERT_TRUE(run) << fmt_worker_error(run.error());
  EXPECT_EQ(run->text, "one two three");

  auto status = shutdown_worker(std::move(*worker));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(platform::process::exit_status_text(*status), "exit code: 0");
}

}  // namespace
}  // namespace vocarin::supervisor
