#include "support/one_in_flight.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lw {
namespace {

// A receiver that takes deliveries when the test says: what it got, and the answers it still owes.
struct Receiver {
  std::vector<std::string> got;
  std::vector<std::function<void()>> owed;

  // A delivery of whatever `current` holds when it is made.
  OneInFlight::Send of(const std::string& current) {
    return [this, &current](std::function<void()> taken) {
      got.push_back(current);
      owed.push_back(std::move(taken));
    };
  }
  void takeOldest() {
    auto taken = std::move(owed.front());
    owed.erase(owed.begin());
    taken();
  }
};

TEST(OneInFlightTest, OneOnItsWayTheNewestWaitsAndIsMadeWhenItGoes) {
  OneInFlight gate;
  Receiver page;
  std::string state = "s1";
  gate.offer(page.of(state));
  EXPECT_EQ(page.got, std::vector<std::string>{"s1"});
  EXPECT_TRUE(gate.busy());

  // Offers while the first is on its way: none goes, and what goes next is made from the newest state.
  state = "s2";
  gate.offer(page.of(state));
  state = "s3";
  gate.offer(page.of(state));
  EXPECT_EQ(page.got.size(), 1u);
  EXPECT_TRUE(gate.waiting());
  state = "s4";
  page.takeOldest();
  EXPECT_EQ(page.got, (std::vector<std::string>{"s1", "s4"}));
  EXPECT_TRUE(gate.busy());
  EXPECT_FALSE(gate.waiting());

  // Taken with nothing waiting: idle, and the next offer goes at once.
  page.takeOldest();
  EXPECT_FALSE(gate.busy());
  state = "s5";
  gate.offer(page.of(state));
  EXPECT_EQ(page.got.back(), "s5");
}

TEST(OneInFlightTest, AnAnswerGivenTwiceOrForAnEarlierDeliveryReleasesNothing) {
  OneInFlight gate;
  Receiver page;
  const std::string state = "s";
  gate.offer(page.of(state));
  auto first = page.owed.front();
  page.takeOldest();
  gate.offer(page.of(state));  // on its way now
  gate.offer(page.of(state));  // waits
  first();                     // the first delivery's answer again
  EXPECT_EQ(page.got.size(), 2u);
  EXPECT_TRUE(gate.waiting());
  page.takeOldest();
  EXPECT_EQ(page.got.size(), 3u);
}

TEST(OneInFlightTest, ADeliveryThatThrowsLeavesTheGateFree) {
  OneInFlight gate;
  Receiver page;
  const std::string state = "s";
  EXPECT_THROW(gate.offer([](std::function<void()>) { throw std::runtime_error("no memory"); }),
               std::runtime_error);
  EXPECT_FALSE(gate.busy());
  gate.offer(page.of(state));
  // A waiting delivery that throws when it goes: the answer does not throw, and the gate is free again.
  gate.offer([](std::function<void()>) { throw std::runtime_error("no memory"); });
  EXPECT_NO_THROW(page.takeOldest());
  EXPECT_FALSE(gate.busy());
  gate.offer(page.of(state));
  EXPECT_EQ(page.got.size(), 2u);
}

TEST(OneInFlightTest, AnAnswerAfterTheGateIsGoneDoesNothing) {
  Receiver page;
  int made = 0;
  {
    OneInFlight gate;
    const std::string state = "s";
    gate.offer(page.of(state));
    gate.offer([&made](std::function<void()>) { ++made; });
  }
  page.takeOldest();  // would make the waiting delivery if the gate were still there
  EXPECT_EQ(made, 0);
}

}  // namespace
}  // namespace lw
