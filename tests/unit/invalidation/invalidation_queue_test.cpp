#include "tolvrane/invalidation/invalidation_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tolvrane {
namespace {

TEST(InvalidationQueue, HandsOverToAWaitingReceiver) {
    InvalidationQueue queue;
    auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1));
    // With nobody waiting there is room for one.
    EXPECT_TRUE(queue.trySend(t1));
    EXPECT_FALSE(queue.trySend(t1));
    EXPECT_EQ(queue.receive(), t1);

    // A waiting receiver takes the first send at once, so two sends succeed.
    std::promise<TimeStamp> received;
    std::thread receiver([&] { received.set_value(queue.receive()); });
    auto t2 = std::chrono::system_clock::time_point(std::chrono::seconds(2));
    auto t3 = std::chrono::system_clock::time_point(std::chrono::seconds(3));
    for (int i = 0; i < 1000 && !queue.receiverWaiting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(queue.receiverWaiting());
    EXPECT_TRUE(queue.trySend(t2));
    EXPECT_TRUE(queue.trySend(t3));
    EXPECT_FALSE(queue.trySend(t3));
    receiver.join();
    EXPECT_EQ(received.get_future().get(), t2);
    EXPECT_EQ(queue.receive(), t3);
}

}  // namespace
}  // namespace tolvrane
