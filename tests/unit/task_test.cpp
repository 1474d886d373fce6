/*
 * Exercises coroutine tasks on a ManualLoop whose clock the tests move by hand, so a delay of ten
 * minutes costs no waiting. A typical test creates the loop, passes a task to spawn, turns the
 * loop with advance or runUntilIdle, and then reads what the coroutine left in the test's local
 * variables. Those locals and any capturing closure have to outlive the task, because the
 * coroutine reaches them by reference.
 */
#include "support/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/manual_loop.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

Task<int> answerAfter(Clock::duration delay, int value) {
  co_await sleepFor(delay);
  co_return value;
}

// The name is taken by value so that it lives in the coroutine frame across the sleep. The log is
// a reference, so the vector must outlive the task.
Task<void> record(std::vector<std::string>& log, std::string name, Clock::duration delay) {
  log.push_back(name + " start");
  co_await sleepFor(delay);
  log.push_back(name + " end");
}

TEST(TaskTest, IsLazyUntilSpawnedAndThenRunsInlineToItsFirstSuspension) {
  ManualLoop loop;
  std::vector<std::string> log;
  auto task = record(log, "a", 1s);
  EXPECT_TRUE(log.empty());
  spawn(std::move(task));
  EXPECT_EQ(log, (std::vector<std::string>{"a start"}));
  // Stops one millisecond short, so the next step shows that a timer fires exactly when its time
  // is reached.
  loop.advance(999ms);
  EXPECT_EQ(log.size(), 1u);
  loop.advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end"}));
}

TEST(TaskTest, ConcurrentTasksFinishInTimeOrderNotStartOrder) {
  ManualLoop loop;
  std::vector<std::string> log;
  spawn(record(log, "slow", 5s));
  spawn(record(log, "fast", 1s));
  // Both tasks have started by now, since each spawn returns at the first sleep. This single
  // advance passes the due times 1 s and 5 s in that order.
  loop.advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"slow start", "fast start", "fast end", "slow end"}));
}

TEST(TaskTest, AwaitingPassesValuesAndExceptionsToTheAwaiter) {
  ManualLoop loop;
  int sum = 0;
  std::string caught;
  // A coroutine lambda's captures live in the closure, so the closure must outlive the task.
  auto body = [&]() -> Task<void> {
    sum += co_await answerAfter(1s, 40);
    sum += co_await answerAfter(600s, 2);
    try {
      co_await []() -> Task<int> {
        co_await sleepFor(1s);
        throw std::runtime_error("boom");
      }();
    } catch (const std::exception& e) {
      caught = e.what();
    }
  };
  spawn(body());
  // The second sleep starts at 1 s and is due at 601 s, so it counts from the moment the first
  // ended, not from the end of the advance. The sum is then 40 + 2, and the throwing task has only
  // begun its own second.
  loop.advance(601s);
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(caught, "");
  loop.advance(1s);
  EXPECT_EQ(caught, "boom");
}

TEST(TaskTest, BackgroundResumesOnTheLoopWithTheResultOrTheFailure) {
  ManualLoop loop;
  std::string result;
  std::string failure;
  bool resumed = false;
  auto body = [&]() -> Task<void> {
    // Stored in a variable first because the result of background can be awaited only as an
    // lvalue.
    auto work = background([] { return std::string("from worker"); });
    result = co_await work;
    auto failing = background([] { throw std::runtime_error("disk gone"); });
    try {
      co_await failing;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    resumed = true;
  };
  spawn(body());
  EXPECT_FALSE(resumed);  // nothing runs until the loop turns
  loop.runUntilIdle();
  EXPECT_EQ(result, "from worker");
  EXPECT_EQ(failure, "disk gone");
  EXPECT_TRUE(resumed);
}

// Counts its live copies; a second destruction of one copy shows as a count below zero.
struct Tracked {
  static inline int live = 0;
  static inline int lowest = 0;
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
  Tracked(const Tracked& other) : text(other.text) { ++live; }
  // The moved-from object is still destroyed later, so a move has to count as a new live object;
  // otherwise the balance would fall below zero by itself.
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { ++live; }
  ~Tracked() {
    --live;
    lowest = std::min(lowest, live);
  }
};

struct Request {
  Tracked name;
  int copies = 0;
};

// The request moves into the coroutine frame, where it is read after the sleep and destroyed with
// the frame.
Task<std::string> describe(Request request) {
  co_await sleepFor(1s);
  co_return request.name.text + " x" + std::to_string(request.copies);
}

// A value type that owns memory must be awaited only in the forms task.h documents; under
// AddressSanitizer a double free also shows as a crash.
TEST(TaskTest, WorkAndArgumentsThatOwnMemoryAreDestroyedExactlyOnce) {
  // The counters are static and would carry over into a repeated run in the same process.
  Tracked::live = 0;
  Tracked::lowest = 0;
  ManualLoop loop;
  std::vector<std::string> seen;
  {
    auto body = [&]() -> Task<void> {
      const Tracked card(std::string(64, 'c'));  // longer than any small-string buffer
      // The closure owns two heap strings of 64 and 80 characters, which gives the 144 expected
      // below.
      auto work = background([card, note = std::string(80, 'n')] { return card.text.size() + note.size(); });
      seen.push_back(std::to_string(co_await work));
      auto described = describe(Request{Tracked(std::string(40, 'r')), 2});
      seen.push_back(co_await described);
    };
    spawn(body());
    loop.runUntilIdle();
    loop.advance(1s);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "144");
  EXPECT_EQ(seen[1], std::string(40, 'r') + " x2");
  // Read after the block has ended, so the closure is gone too. A leaked copy would leave the
  // count above zero, an extra destruction below it.
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::lowest, 0) << "a copy was destroyed twice";
}

// Whether `co_await std::declval<A>()` finds an operator co_await.
template <typename A>
concept AwaitableThroughMember = requires(A&& a) {
  // The cast preserves the value category: Work& stays an lvalue, while Work and Work&& both
  // become rvalues. Only a member operator is looked for.
  static_cast<A&&>(a).operator co_await();
};

TEST(TaskTest, BackgroundWorkCanOnlyBeAwaitedOnceNamed) {
  // Called only inside decltype, so no work is started and no loop is needed.
  auto make = [] { return background([s = std::string("x")] { return s; }); };
  using Work = decltype(make());
  static_assert(AwaitableThroughMember<Work&>);
  static_assert(!AwaitableThroughMember<Work&&>, "co_await background(...) must not compile");
  static_assert(!AwaitableThroughMember<Work>);
}

TEST(TaskTest, ASpawnedTaskThatThrowsIsDroppedQuietly) {
  ManualLoop loop;
  spawn([]() -> Task<void> {
    co_await sleepFor(1s);
    throw std::runtime_error("nobody listens");
  }());
  // The exception is thrown while the loop resumes the task at 1 s, so it would surface here if it
  // escaped.
  EXPECT_NO_THROW(loop.advance(2s));
}

TEST(ManualLoopTest, TimersDueAtTheSameTimeRunInPostingOrder) {
  ManualLoop loop;
  std::vector<int> order;
  loop.postAfter(2s, [&] { order.push_back(2); });
  loop.postAfter(1s, [&] { order.push_back(1); });
  loop.postAfter(2s, [&] { order.push_back(3); });
  loop.post([&] { order.push_back(0); });
  // The posted callback runs before the timers; the two due at 2 s keep their posting order
  // although another timer was posted between them.
  loop.advance(2s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

}  // namespace
}  // namespace lw
