#include "support/in_order.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/task.h"

namespace lw {
namespace {

// A main loop whose background jobs the test runs one by one, in any order it likes, as threads would.
class ShuffledLoop final : public MainLoop {
 public:
  ShuffledLoop() { setMainLoop(this); }
  ~ShuffledLoop() override { setMainLoop(nullptr); }
  void post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  void postAfter(Clock::duration, std::function<void()> fn) override { post(std::move(fn)); }
  using MainLoop::runInBackground;
  void runInBackground(Work, std::function<void()> work) override { jobs.push_back(std::move(work)); }
  Clock::time_point now() const override { return {}; }

  // Runs job `i` and then what is posted to the main loop.
  void finish(std::size_t i) {
    std::exchange(jobs.at(i), nullptr)();
    while (!posted_.empty()) {
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      fn();
    }
  }
  std::vector<std::function<void()>> jobs;

 private:
  std::deque<std::function<void()>> posted_;
};

TEST(InOrderTest, StepsRunInTheOrderTheJobsStartedWhateverOrderTheyFinishIn) {
  ShuffledLoop loop;
  InOrder order;
  std::vector<std::string> written, steps;
  for (const std::string name : {"a", "b", "c"})
    order.run(
        Work::General, [&written, name] { written.push_back(name); },
        [&steps, name] { steps.push_back(name); });
  loop.finish(2);
  loop.finish(1);
  EXPECT_EQ(written, (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(steps.empty()) << "b and c wait for a";
  loop.finish(0);
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "b", "c"}));
  // A later one goes as soon as it is done once nothing before it waits.
  order.run(
      Work::General, [] {}, [&steps] { steps.push_back("d"); });
  loop.finish(3);
  EXPECT_EQ(steps.back(), "d");
}

Task<void> awaitJob(InOrder& order, std::vector<std::string>& seen, std::string name, bool fail) {
  auto job = order.job(Work::General, [name, fail] {
    if (fail) throw std::runtime_error("no " + name);
    return name;
  });
  try {
    seen.push_back(co_await job);
  } catch (const std::exception& e) {
    seen.push_back(e.what());
  }
}

TEST(InOrderTest, ATaskAwaitsItsJobInTurnWithTheOthersAndGetsWhatItThrew) {
  ShuffledLoop loop;
  InOrder order;
  std::vector<std::string> seen;
  spawn(awaitJob(order, seen, "reply", false));
  order.run(
      Work::General, [] {}, [&seen] { seen.push_back("event"); });
  spawn(awaitJob(order, seen, "later", true));
  loop.finish(2);
  loop.finish(1);
  EXPECT_TRUE(seen.empty());
  loop.finish(0);
  EXPECT_EQ(seen, (std::vector<std::string>{"reply", "event", "no later"}));
}

}  // namespace
}  // namespace lw
