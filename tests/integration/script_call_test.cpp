// A real WebKit view, on an X display of the test's own: a task awaiting a script call is destroyed
// before the page answers, and the answer that comes later must touch nothing of the gone task. Built
// with AddressSanitizer (scripts/test.sh), a write into the dead frame or a resumption of it is a crash.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <coroutine>
#include <optional>
#include <stdexcept>
#include <string>

#include "../unit/fakes.h"
#include "gtk/glib_main_loop.h"
#include "gtk/webkit_web_view.h"
#include "loop_runner.h"

using namespace std::chrono_literals;

namespace lw::gtk {
namespace {

using lw::testing::runToEnd;
using lw::testing::ScopedEnv;
using lw::testing::TempHome;

// Xvfb on a display number it picks itself; stopped by its id.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(ready[1], 3);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') number_ += c;
    ::close(ready[0]);
    if (number_.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not report a display");
    }
  }
  ~VirtualDisplay() { stop(); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  std::string name() const { return ":" + number_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
  std::string number_;
};

// One display and GTK for the whole suite: GTK cannot be started twice in a process.
class ScriptCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempHome;
    display_ = new VirtualDisplay;
    displayName_ = new ScopedEnv("DISPLAY", display_->name());
    noAccessibility_ = new ScopedEnv("NO_AT_BRIDGE", "1");
    started_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete noAccessibility_;
    delete displayName_;
    delete display_;
    delete home_;
  }

  void SetUp() override {
    if (!started_) GTEST_FAIL() << "GTK did not start on " << display_->name();
  }

  // A view showing a blank page, ready for scripts.
  std::unique_ptr<WebKitViewAdapter> blankView(WebKitWebContext* context) {
    auto view = std::make_unique<WebKitViewAdapter>(context, WebViewConfig{});
    bool loaded = false;
    view->onLoadFinished = [&loaded] { loaded = true; };
    webkit_web_view_load_html(view->view(), "<!doctype html><title>blank</title>", "http://localhost/");
    for (int i = 0; i < 6000 && !loaded; ++i) lw::testing::runFor(10ms);
    view->onLoadFinished = nullptr;
    if (!loaded) throw std::runtime_error("the blank page did not load");
    return view;
  }

  static inline TempHome* home_ = nullptr;
  static inline VirtualDisplay* display_ = nullptr;
  static inline ScopedEnv* displayName_ = nullptr;
  static inline ScopedEnv* noAccessibility_ = nullptr;
  static inline bool started_ = false;
};

// Runs a task to its first suspension with nobody awaiting it, so the test can destroy it mid-wait.
template <typename T>
void startUnowned(Task<T>& task) {
  task.await_suspend(std::noop_coroutine()).resume();
}

TEST_F(ScriptCallTest, AnAnswerAfterTheAwaitingTaskWasDestroyedIsDropped) {
  GlibMainLoop loop;
  auto context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
  auto view = blankView(context.get());

  {
    // The page answers only when told to, so this call is still waiting when its task goes.
    std::optional<Task<ScriptResult>> waiting(
        view->callAsyncJavaScript("return new Promise(resolve => { window.answerLater = resolve; });"));
    startUnowned(*waiting);
  }

  // The page answers the first call, then this one: one web process answers in order, so by the time
  // this call's answer is in, the first one's has been handled.
  const ScriptResult after = runToEnd(
      view->callAsyncJavaScript("window.answerLater('too late'); await null; await null; return 'after';"));
  EXPECT_EQ(after.kind, ScriptResult::Kind::Text);
  EXPECT_EQ(after.text, "after");

  // The view still serves calls as before.
  const ScriptResult plain = runToEnd(view->callAsyncJavaScript("return 'plain';"));
  EXPECT_EQ(plain.text, "plain");
  const ScriptResult absent = runToEnd(view->callAsyncJavaScript("return null;"));
  EXPECT_EQ(absent.kind, ScriptResult::Kind::Absent);
  EXPECT_THROW(runToEnd(view->callAsyncJavaScript("throw new Error('broken');")), std::runtime_error);
}

}  // namespace
}  // namespace lw::gtk
