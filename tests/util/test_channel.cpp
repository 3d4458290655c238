/*
 * Exercises a bounded queue between threads, first on one thread for order and capacity, then with
 * a second thread that forces real waiting. The blocking calls end in one of three ways: the
 * operation succeeds, the channel is closed, or the context passed in is cancelled or times out. A
 * receive that ends without a value gives nullopt and a send that ends without room gives false.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ValuesPassInOrderWithinTheCapacity) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.trySend("a"));
  EXPECT_TRUE(ch.trySend("b"));
  EXPECT_FALSE(ch.trySend("c"));  // full
  EXPECT_EQ(ch.receive(), "a");
  EXPECT_TRUE(ch.send("c"));
  EXPECT_EQ(ch.tryReceive(), "b");
  EXPECT_EQ(ch.receive(), "c");
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
  // A capacity of 0 still holds one value.
  Channel<int> one(0);
  EXPECT_TRUE(one.trySend(1));
  EXPECT_FALSE(one.trySend(2));
}

TEST(Channel, SendWaitsForRoomAndReceiveForAValue) {
  // Room for one value against a thousand sends makes both sides wait for each other again and
  // again.
  Channel<int> ch(1);
  constexpr int kValues = 1000;
  std::thread producer([&] {
    for (int i = 0; i < kValues; ++i) ASSERT_TRUE(ch.send(i));
    ch.close();
  });
  // The loop ends only on nullopt, so the producer's close is what stops it. Comparing with next++
  // catches a lost, repeated or reordered value.
  int next = 0;
  while (auto v = ch.receive()) EXPECT_EQ(*v, next++);
  producer.join();
  EXPECT_EQ(next, kValues);
}

TEST(Channel, CloseDrainsWhatIsLeftThenEnds) {
  Channel<int> ch(3);
  ch.trySend(1);
  ch.trySend(2);
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send(3));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);

  // A receiver that waits wakes on the close.
  Channel<int> empty;
  // The close may land before or after the receive starts waiting, and both orders must give
  // nullopt.
  std::thread closer([&] { empty.close(); });
  EXPECT_EQ(empty.receive(), std::nullopt);
  closer.join();
}

TEST(Channel, CancelAndDeadlineEndTheWait) {
  Channel<int> ch(1);
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_EQ(ch.receive(ctx), std::nullopt);
  canceller.join();

  // Fills the only slot, so the sends below have to wait.
  ASSERT_TRUE(ch.trySend(1));
  auto sendCtx = Context::background().withCancel();
  std::thread sendCanceller([&] { sendCtx.cancel(); });
  EXPECT_FALSE(ch.send(2, sendCtx));  // full until cancelled
  sendCanceller.join();

  auto timed = Context::background().withTimeout(20ms);
  EXPECT_FALSE(ch.send(2, timed));
  EXPECT_TRUE(timed.done());
  // The value from before is still the only one, so neither abandoned send left its 2 behind.
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(Context::background().withTimeout(20ms)), std::nullopt);
}

}  // namespace
}  // namespace tw
