/*
 * Pins down how values, closing and waiting behave for unbounded, bounded and oneshot channels.
 * The tests make a sender and receiver pair, end one side by leaving a scope, by reset() or by
 * moving it into a thread, and check what the other side gets. Where a call has to block, a helper
 * thread sleeps 20 ms first, so that the main thread is most likely waiting by then.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/channel/channel.hpp"

namespace {

using namespace std::chrono_literals;
namespace ch = platform::channel;

TEST(Channel, SendToGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = ch::unbounded<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  // The payload can only be moved, so getting the 7 back shows that a failed send returns the
  // value itself.
  auto r = tx.send(std::make_unique<int>(7));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error());
  EXPECT_EQ(*r.error(), 7);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiveDrainsQueueThenReportsClosedWhenEverySenderIsGone) {
  auto [tx, rx] = ch::unbounded<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), 1);
  // The 2 is still queued when the last sender goes, so recv has to hand it out before it reports
  // Closed.
  tx2.reset();
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().error(), ch::RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), ch::RecvError::Closed);
}

TEST(Channel, TryRecvOnEmptyOpenChannelIsEmpty) {
  auto [tx, rx] = ch::unbounded<int>();
  EXPECT_EQ(rx.try_recv().error(), ch::RecvError::Empty);
}

TEST(Channel, DeadlineReceiveTimesOutThenGetsALateValue) {
  auto [tx, rx] = ch::unbounded<std::string>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms).error(), ch::RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::thread late([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.send("late");
  });
  EXPECT_EQ(rx.recv_for(10s).value(), "late");
  late.join();
  // The sender went with the thread.
  EXPECT_EQ(rx.recv_for(10s).error(), ch::RecvError::Closed);
}

TEST(Channel, HugeTimeoutMeansNoLimit) {
  auto [tx, rx] = ch::unbounded<int>();
  ASSERT_TRUE(tx.send(3));
  // The largest nanosecond count added to the present time would overflow the clock's range; the
  // queued 3 must still come out.
  EXPECT_EQ(rx.recv_for(std::chrono::nanoseconds::max()).value(), 3);
}

TEST(Channel, BoundedRefusesWhenFullAndBlockingSendWaitsForRoom) {
  auto [tx, rx] = ch::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().first, ch::SendError::Full);
  EXPECT_EQ(full.error().second, 2);
  std::thread reader([&rx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.recv().value(), 1);
  });
  ASSERT_TRUE(tx.send(2));  // waits until the reader made room
  reader.join();
  EXPECT_EQ(rx.recv().value(), 2);
}

TEST(Channel, BlockedBoundedSendFailsWhenReceiverGoes) {
  auto [tx, rx] = ch::bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread closer([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    rx.reset();
  });
  // The 1 already fills the single place and nobody reads, so the receiver's end is what releases
  // this send.
  auto r = tx.send(2);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 2);
}

TEST(Channel, OneshotSendsOnceAndClosesItsSide) {
  auto [tx, rx] = ch::oneshot<int>();
  ASSERT_TRUE(tx.send(5));
  EXPECT_FALSE(tx.send(6));
  EXPECT_EQ(rx.recv().value(), 5);
  EXPECT_EQ(rx.recv().error(), ch::RecvError::Closed);

  auto [tx2, rx2] = ch::oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(rx2.recv().error(), ch::RecvError::Closed);
}

}  // namespace
