// The request loop in-process over the fake engine: how it ends when the
// request queue closes, with and without an open stream.
#include "engine/worker.hpp"
#include "fake_engine/fake_engine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

// Runs the worker's request loop inside the test process over the fake engine and checks its exit
// code, the state it leaves and the engine calls it made. The fixture queues all requests and
// closes the queue before the loop starts, so no second thread is needed. The fake engine is reset
// before each test, because the tests count its recorded calls.
class RequestLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_engine::reset();
    out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out_fd, 0);
  }
  void TearDown() override { ::close(out_fd); }
  // Runs the loop over the given requests, then a closed queue.
  int loop(std::vector<vp::Request> requests) {
    auto [sender, receiver] = platform::channel::unbounded<vp::RequestFrame>();
    for (auto& r : requests) EXPECT_TRUE(sender.send(vp::RequestFrame{std::move(r), {}}));
    // With the sender still open, the loop would wait for another request after the last one and
    // never return.
    sender.reset();
    return request_loop(receiver, out_fd, state);
  }
  int out_fd = -1;
  WorkerState state;
};

vp::request::Load load() { return vp::request::Load{"/models/tiny.gguf", vp::Backend::Auto, std::nullopt}; }

TEST_F(RequestLoop, ClosedQueueWithoutAStreamEndsWithZero) {
  EXPECT_EQ(loop({load(), vp::request::StreamBegin{}, vp::request::StreamAbort{}}), kExitOk);
  EXPECT_TRUE(state.session.has_value());
  EXPECT_FALSE(state.stream.has_value());
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_reset").size(), 1u);
}

TEST_F(RequestLoop, ClosedQueueDuringAStreamEndsWithOne) {
  EXPECT_EQ(loop({load(), vp::request::StreamBegin{}}), kExitFailure);
  EXPECT_FALSE(state.stream.has_value());
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_reset").size(), 1u) << "the open stream is reset";
}

TEST_F(RequestLoop, AnUnwritableAnswerResetsTheStreamAndFreesTheSession) {
  ::close(out_fd);
  // Writing to a read-only descriptor fails, so the answer to the stream begin can't be delivered.
  out_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  state.session.reset();
  {
    // The session is made by hand because a Load request would already fail on its own answer,
    // before a stream could be opened.
    auto model = sonarix::model_load_file("/models/tiny.gguf", {});
    ASSERT_TRUE(model);
    auto session = sonarix::session_init(*model);
    ASSERT_TRUE(session);
    state.session = std::move(*session);
  }
  EXPECT_EQ(loop({vp::request::StreamBegin{}}), kExitFailure);
  EXPECT_FALSE(state.stream.has_value());
  EXPECT_FALSE(state.session.has_value());
  EXPECT_EQ(fake_engine::calls_of("transcribe_stream_reset").size(), 1u);
  EXPECT_EQ(fake_engine::calls_of("transcribe_session_free").size(), 1u);
}

}  // namespace
}  // namespace vocarin::worker
