#include "support/platform_call.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/lifetime.h"
#include "support/manual_loop.h"
#include "support/task.h"

namespace lw {
namespace {

// Counts its live copies, so a value the call kept after its task went shows as a leak.
struct Tracked {
  static inline int live = 0;
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
  Tracked(const Tracked& other) : text(other.text) { ++live; }
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
};

// A stand-in for a platform service: it holds the completions of the calls made to it until the test
// answers them, as GLib holds a callback's data.
struct FakeService {
  std::vector<Completion<Tracked>> calls;
  int stopped = 0;  // calls whose task went before they answered
  // Answers inside the start, before the platform call even returns.
  std::optional<std::string> answerAtOnce;

  Task<std::string> ask() {
    PlatformCall<Tracked> asking([this](Completion<Tracked> done) {
      done.whenTaskGone([this] { ++stopped; });
      if (answerAtOnce) done.resolve(Tracked(*answerAtOnce));
      calls.push_back(std::move(done));
    });
    Tracked answer = co_await asking;
    co_return answer.text;
  }
};

// What the awaiting side saw.
struct Seen {
  int resumed = 0;
  std::optional<std::string> value;
  std::optional<std::string> error;
};

Task<void> awaitInto(FakeService& service, Seen& seen) {
  try {
    auto asked = service.ask();
    seen.value = co_await asked;
  } catch (const std::exception& e) {
    seen.error = e.what();
  }
  ++seen.resumed;
}

// Runs a task to its first suspension with nobody awaiting it, so the test can destroy it mid-wait.
template <typename T>
void startUnowned(Task<T>& task) {
  task.await_suspend(std::noop_coroutine()).resume();
}

TEST(PlatformCallTest, ResumesExactlyOnceOnALaterTurnNeverInsideTheAnswer) {
  enum class How { AtOnce, Later, Failed, Twice };
  for (const How how : {How::AtOnce, How::Later, How::Failed, How::Twice}) {
    SCOPED_TRACE(static_cast<int>(how));
    Tracked::live = 0;
    {
      ManualLoop loop;
      FakeService service;
      if (how == How::AtOnce) service.answerAtOnce = "at once";
      Seen seen;
      spawn(awaitInto(service, seen));
      ASSERT_EQ(service.calls.size(), 1u);
      const auto done = service.calls.front();
      switch (how) {
        case How::AtOnce:
          break;
        case How::Later:
          done.resolve(Tracked("later"));
          break;
        case How::Failed:
          done.fail("The script call failed");
          break;
        case How::Twice:
          done.resolve(Tracked("first"));
          done.resolve(Tracked("second"));
          done.fail("too late");
          break;
      }
      EXPECT_TRUE(done.answered());
      EXPECT_EQ(seen.resumed, 0) << "resumed inside the answer";
      loop.runUntilIdle();
      EXPECT_EQ(seen.resumed, 1);
      EXPECT_EQ(service.stopped, 0) << "a task that got its answer is not gone";
      done.resolve(Tracked("after the end"));
      loop.runUntilIdle();
      EXPECT_EQ(seen.resumed, 1);
      switch (how) {
        case How::AtOnce:
          EXPECT_EQ(seen.value, "at once");
          break;
        case How::Later:
          EXPECT_EQ(seen.value, "later");
          break;
        case How::Failed:
          EXPECT_FALSE(seen.value);
          EXPECT_EQ(seen.error, "The script call failed");
          break;
        case How::Twice:
          EXPECT_EQ(seen.value, "first");
          EXPECT_FALSE(seen.error);
          break;
      }
    }
    EXPECT_EQ(Tracked::live, 0);
  }
}

// The task is destroyed while the platform still works (or after it answered, before the turn that
// would resume it): the late answer resumes nothing, and what it carried is freed once. Under
// AddressSanitizer a resumed dead frame or a write into it is a crash, a kept answer a leak.
TEST(PlatformCallTest, ATaskDestroyedBeforeItsAnswerArrivesIsNeverResumed) {
  enum class When { BeforeTheAnswer, BetweenTheAnswerAndItsTurn, WhileAnOuterTaskAwaitsIt };
  for (const When when :
       {When::BeforeTheAnswer, When::BetweenTheAnswerAndItsTurn, When::WhileAnOuterTaskAwaitsIt}) {
    SCOPED_TRACE(static_cast<int>(when));
    Tracked::live = 0;
    ManualLoop loop;
    FakeService service;
    Seen seen;
    {
      // Either the asking task itself or a task awaiting it: destroying the outer one destroys both frames.
      std::optional<Task<std::string>> inner;
      std::optional<Task<void>> outer;
      if (when == When::WhileAnOuterTaskAwaitsIt) {
        outer.emplace(awaitInto(service, seen));
        startUnowned(*outer);
      } else {
        inner.emplace(service.ask());
        startUnowned(*inner);
      }
      ASSERT_EQ(service.calls.size(), 1u);
      if (when == When::BetweenTheAnswerAndItsTurn) service.calls.front().resolve(Tracked("unheard"));
      EXPECT_FALSE(service.calls.front().taskGone());
    }  // the task goes
    const auto& done = service.calls.front();
    EXPECT_TRUE(done.taskGone());
    EXPECT_EQ(service.stopped, when == When::BetweenTheAnswerAndItsTurn ? 0 : 1)
        << "the adapter hears once that its task is gone, unless the answer was in";
    done.resolve(Tracked(std::string(64, 'x')));  // longer than any small-string buffer
    done.fail("late");
    loop.runUntilIdle();
    EXPECT_EQ(seen.resumed, 0);
    EXPECT_EQ(Tracked::live, 0) << "the late answer is not kept";
    service.calls.clear();
    loop.runUntilIdle();
    EXPECT_EQ(Tracked::live, 0);
  }
}

TEST(PlatformCallTest, AStartThatThrowsFailsTheAwaitAndALaterAnswerResumesNothing) {
  ManualLoop loop;
  Completion<int> kept;
  std::optional<std::string> error;
  int resumed = 0;
  spawn([&]() -> Task<void> {
    PlatformCall<int> asking([&](Completion<int> done) {
      kept = done;
      throw std::runtime_error("no session bus");
    });
    try {
      co_await asking;
    } catch (const std::exception& e) {
      error = e.what();
    }
    ++resumed;
  }());
  EXPECT_EQ(error, "no session bus");
  EXPECT_EQ(resumed, 1);
  kept.resolve(1);
  loop.runUntilIdle();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(kept.taskGone());
}

// Whether `co_await std::declval<A>()` finds an operator co_await.
template <typename A>
concept AwaitableThroughMember = requires(A&& a) {
  static_cast<A&&>(a).operator co_await();
};

TEST(PlatformCallTest, CanOnlyBeAwaitedOnceNamed) {
  static_assert(AwaitableThroughMember<PlatformCall<int>&>);
  static_assert(!AwaitableThroughMember<PlatformCall<int>&&>,
                "co_await PlatformCall<T>(...) must not compile");
}

TEST(LifetimeTest, TokensExpireWithTheirOwnerAloneAndKeepNothingAlive) {
  EXPECT_TRUE(Lifetime::Token().expired());
  std::optional<Lifetime> owner(std::in_place);
  const auto token = owner->token();
  EXPECT_FALSE(token.expired());

  // A copy is another owner: its tokens outlive the original, and the original's die with it.
  std::optional<Lifetime> copy(*owner);
  const auto copyToken = copy->token();
  Lifetime assigned;
  const auto assignedToken = assigned.token();
  assigned = *owner;
  EXPECT_FALSE(assignedToken.expired()) << "assignment keeps the object's own life";

  auto later = token;  // tokens copy freely
  owner.reset();
  EXPECT_TRUE(token.expired());
  EXPECT_TRUE(later.expired());
  EXPECT_FALSE(copyToken.expired());
  EXPECT_FALSE(assignedToken.expired());
  copy.reset();
  EXPECT_TRUE(copyToken.expired());
}

// Work posted by an owner that is gone by its turn sees it gone.
TEST(LifetimeTest, APostedTurnAfterItsOwnerWentDoesNothing) {
  ManualLoop loop;
  struct Owner {
    int* runs;
    Lifetime life;
    void later() {
      mainLoop().post([this, alive = life.token()] {
        if (!alive.expired()) ++*runs;
      });
    }
  };
  int runs = 0;
  {
    Owner stays{&runs, {}};
    auto goes = std::make_unique<Owner>(Owner{&runs, {}});
    stays.later();
    goes->later();
    goes.reset();
    loop.runUntilIdle();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lw
