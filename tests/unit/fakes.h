#pragma once
// Small fakes of every platform interface, for unit tests of the core on a ManualLoop.
// Each records what the core asked of it; tests set the answers through its public fields.
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "support/log.h"
#include "support/manual_loop.h"
#include "support/task.h"
#include "tests/support/environment.h"
#include "tests/support/temp_folder.h"

namespace lw::testing {

// ---- application shell and windows

class FakeWindow final : public AppWindow {
 public:
  FakeWindow(std::string title, bool visible) : titleText(std::move(title)), visible(visible) {}
  std::string title() const override { return titleText; }
  bool isVisible() const override { return visible; }
  void makeKeyAndOrderFront() override { ++frontCalls; }

  std::string titleText;
  bool visible;
  int frontCalls = 0;
};

class FakeShell final : public AppShell {
 public:
  void activate() override { ++activations; }
  bool isActive() const override { return active; }
  std::vector<std::shared_ptr<AppWindow>> windows() const override {
    return {windowList.begin(), windowList.end()};
  }

  std::shared_ptr<FakeWindow> addWindow(std::string title, bool visible = true) {
    windowList.push_back(std::make_shared<FakeWindow>(std::move(title), visible));
    return windowList.back();
  }

  int activations = 0;
  bool active = false;
  std::vector<std::shared_ptr<FakeWindow>> windowList;
};

// ---- web views

// The {"n": name, "p": payload} an event's script delivers, whether its payload is written in the script
// or as the text JSON.parse reads (a single-quoted string literal); nothing when it is neither.
inline std::optional<nlohmann::json> eventEnvelope(const std::string& script) {
  const std::string head = "(o => window.__LW_EMIT && window.__LW_EMIT(o.n, o.p))(";
  if (!script.starts_with(head) || !script.ends_with(")")) return std::nullopt;
  std::string body = script.substr(head.size(), script.size() - head.size() - 1);
  const std::string parse = ",\"p\":JSON.parse('";
  if (const auto at = body.find(parse); at != std::string::npos && body.ends_with("')}")) {
    std::string text;
    const std::size_t end = body.size() - 3;
    for (std::size_t i = at + parse.size(); i < end; ++i) {
      if (body[i] == '\\' && i + 1 < end) ++i;
      text.push_back(body[i]);
    }
    body = body.substr(0, at) + ",\"p\":" + text + "}";
  }
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

class FakeWebViewFactory;

class FakeWebView final : public WebView {
 public:
  struct Load {
    std::string base;
    std::string reference;
    std::chrono::seconds timeout;
  };

  FakeWebView(FakeWebViewFactory* factory, WebViewConfig config)
      : config(std::move(config)), factory_(factory) {}
  ~FakeWebView() override;

  std::optional<std::string> currentHost() const override { return host; }
  bool isLoading() const override { return loading; }
  void evaluateScript(const std::string& script) override { scripts.push_back(script); }
  // Taken at once (sooner than a real view) when `takesScripts`, else when the test calls takeScripts().
  void evaluateScriptThen(const std::string& script, std::function<void()> taken) override {
    scripts.push_back(script);
    untaken.push_back(std::move(taken));
    if (takesScripts) takeScripts();
  }
  // The page takes the scripts given so far; some taken this way may give it more.
  void takeScripts() {
    auto now = std::exchange(untaken, {});
    for (auto& taken : now) taken();
  }
  // Like the real view, a load is in progress until finishLoad() is called.
  void load(const std::string& base, const std::string& reference, std::chrono::seconds timeout) override {
    loads.push_back({base, reference, timeout});
    loading = true;
  }
  // Answers from `scriptAnswers` in order (an exception_ptr fails the call); nothing queued fails it.
  Task<ScriptResult> callAsyncJavaScript(std::string functionBody) override {
    asyncScripts.push_back(functionBody);
    if (scriptAnswers.empty()) throw std::runtime_error("no page");
    auto answer = std::move(scriptAnswers.front());
    scriptAnswers.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
    co_return std::get<ScriptResult>(answer);
  }
  void goBack() override { ++backs; }
  void reload() override { ++reloads; }

  // Ends the current load on a page of `pageHost` and tells the owner.
  void finishLoad(std::optional<std::string> pageHost) {
    host = std::move(pageHost);
    loading = false;
    if (onLoadFinished) onLoadFinished();
  }

  // Sends one bridge message as the engine would; every reply the owner gives is collected.
  void post(const MessageOrigin& origin, const std::string& body) {
    if (onMessage) onMessage(origin, body, [this](Reply reply) { replies.push_back(std::move(reply)); });
  }

  WebViewConfig config;
  std::optional<std::string> host;
  bool loading = false;
  std::vector<std::string> scripts;
  bool takesScripts = true;
  std::vector<std::function<void()>> untaken;
  std::vector<std::string> asyncScripts;
  std::deque<std::variant<ScriptResult, std::exception_ptr>> scriptAnswers;
  std::vector<Load> loads;
  std::vector<Reply> replies;
  int backs = 0;
  int reloads = 0;

 private:
  friend class FakeWebViewFactory;
  FakeWebViewFactory* factory_;
};

class FakeWebViewFactory final : public WebViewFactory {
 public:
  std::string channelCall() const override { return "window.fakeChannel.post"; }
  std::unique_ptr<WebView> create(const WebViewConfig& config) override {
    auto view = std::make_unique<FakeWebView>(this, config);
    views.push_back(view.get());
    ++created;
    return view;
  }
  // The views still alive, in creation order.
  std::vector<FakeWebView*> views;
  int created = 0;
};

inline FakeWebView::~FakeWebView() {
  if (!factory_) return;
  auto& views = factory_->views;
  std::erase(views, this);
}

// ---- login item

class FakeLoginItem final : public LoginItem {
 public:
  void setRegistered(bool on) override {
    calls.push_back(on);
    if (failure) throw std::runtime_error(*failure);
    state = on && !requiresApproval;
  }
  bool enabled() const override {
    ++reads;
    return state;
  }

  bool state = false;
  bool requiresApproval = false;       // registration succeeds but the system keeps it off
  std::optional<std::string> failure;  // setRegistered throws this text, state unchanged
  std::vector<bool> calls;
  mutable int reads = 0;
};

// ---- credential store

class FakeCredentialStore final : public CredentialStore {
 public:
  Task<bool> store(std::string value) override {
    ++stores;
    if (!available) co_return false;
    secret = value;
    cleared = false;
    co_return true;
  }
  Task<bool> clear() override {
    ++clears;
    if (!available) co_return false;
    secret.reset();
    // An unconfirmed clear still counts the secret as gone, as the real store does.
    cleared = !confirmsClear;
    co_return confirmsClear;
  }
  Task<StoredSecret> lookup() override {
    ++lookups;
    if (!available) co_return StoredSecret{};
    co_return StoredSecret{secret, cleared};
  }

  std::optional<std::string> secret;
  bool cleared = false;
  bool available = true;      // false: every call fails and changes nothing
  bool confirmsClear = true;  // false: a clear takes effect but is not confirmed
  int stores = 0;
  int clears = 0;
  int lookups = 0;
};

// ---- notifications

class FakeNotifier final : public Notifier {
 public:
  struct Posted {
    std::string id;
    std::string title;
    std::string body;
    std::string replaceKey;
    Taken taken;
  };
  // `taken` is kept for the test to answer, as a server would (or would not).
  void post(const std::string& id, const std::string& title, const std::string& body,
            const std::string& replaceKey, Taken taken) override {
    posted.push_back({id, title, body, replaceKey, std::move(taken)});
  }
  std::vector<Posted> posted;
};

// ---- network

class FakeNetworkMonitor final : public NetworkMonitor {
 public:
  void subscribe(std::function<void(bool)> onChanged) override {
    subscribers.push_back(std::move(onChanged));
  }
  bool metered() const override { return meteredNow; }
  void subscribeMetered(std::function<void(bool)> onChanged) override {
    meteredSubscribers.push_back(std::move(onChanged));
  }
  // Reports a change of the configuration, as the adapter does on the main loop.
  void change(bool available) {
    for (auto& s : subscribers) s(available);
  }
  void setMetered(bool on) {
    meteredNow = on;
    for (auto& s : meteredSubscribers) s(on);
  }
  bool meteredNow = false;
  std::vector<std::function<void(bool)>> subscribers;
  std::vector<std::function<void(bool)>> meteredSubscribers;
};

// ---- volumes

class FakeVolumeMonitor final : public VolumeMonitor {
 public:
  void subscribe(std::function<void(const std::string&)> onMounted) override {
    subscribers.push_back(std::move(onMounted));
  }
  // Delivers a mount to every subscriber, as the adapter does on the main loop.
  void mount(const std::string& rootPath) {
    for (auto& subscriber : subscribers) subscriber(rootPath);
  }
  std::vector<std::function<void(const std::string&)>> subscribers;
};

class FakeVolumeIdentity final : public VolumeIdentity {
 public:
  // The UUID of the volume whose root is the longest match for `path` (the root itself or a parent).
  std::optional<std::string> volumeUUID(const std::string& path) override {
    asked.push_back(path);
    const auto root = rootOf(path);
    if (!root) return std::nullopt;
    return uuids.at(*root);
  }
  // Only volumes listed in `uuids` are known; paths are taken as they are (no symlinks here).
  std::optional<VolumePlace> placeOnVolume(const std::string& path) override {
    const auto root = rootOf(path);
    if (!root) return std::nullopt;
    std::string relative = path.substr(root->size());
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    return VolumePlace{*root, relative};
  }
  std::map<std::string, std::string> uuids;  // volume root → UUID
  std::vector<std::string> asked;

 private:
  // The volume root that is the longest match for `path` (the root itself or a parent).
  std::optional<std::string> rootOf(const std::string& path) const {
    std::optional<std::string> best;
    for (const auto& [root, uuid] : uuids) {
      const bool inside =
          path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                           (root.ends_with('/') || path[root.size()] == '/'));
      if (inside && (!best || root.size() >= best->size())) best = root;
    }
    return best;
  }
};

// ---- folder chooser

class FakeFolderPicker final : public FolderPicker {
 public:
  Task<std::optional<std::string>> pickFolder(FolderPickRequest request) override {
    requests.push_back(request);
    ++open;
    mostOpen = std::max(mostOpen, open);
    if (holdOpen) {
      auto held = Held{this};
      co_await held;
    }
    --open;
    std::optional<std::string> answer;
    if (!answers.empty()) {
      answer = std::move(answers.front());
      answers.pop_front();
    }
    co_return answer;
  }
  // With holdOpen, the longest-open chooser is answered now (from `answers`, like the others).
  void answerOldest() {
    auto h = waiting.front();
    waiting.pop_front();
    h.resume();
  }
  // Answers in order; nothing queued means the user cancelled.
  std::deque<std::optional<std::string>> answers;
  std::vector<FolderPickRequest> requests;
  bool holdOpen = false;  // each chooser stays open until answerOldest()
  int open = 0;           // choosers shown and not answered yet
  int mostOpen = 0;       // the most that were ever open at once

 private:
  struct Held {
    FakeFolderPicker* picker;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { picker->waiting.push_back(h); }
    void await_resume() const noexcept {}
  };
  std::deque<std::coroutine_handle<>> waiting;
};

// ---- host

class FakeHostInfo final : public HostInfo {
 public:
  std::optional<std::string> deviceName() const override { return name; }
  std::optional<std::string> name;
};

// ---- HTTP

// What the fake saw of a request, its body taken whole.
struct SeenRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const Bytes> body;  // null when the request had none
  std::chrono::seconds timeout{};
};

// Resumes once a body that has nothing ready yet says it has.
struct BodyReady {
  RequestBody& body;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    body.whenReady = [h] { h.resume(); };
  }
  void await_resume() const { body.whenReady = nullptr; }
};

// Takes the request's body as a client would, waiting whenever it has nothing ready; each piece is
// also shown to `whileSending`. A body that cannot be completed gives the request up: no reply, as
// from a real client. Otherwise answers from `respond` when set, else from `script` in order; with
// neither, no reply arrives. An answer may take virtual time. Every request is kept, bodies included.
class FakeHttpClient final : public HttpClient {
 public:
  struct Answer {
    std::optional<HttpResponse> reply;
    Clock::duration delay{};
  };
  Task<std::optional<HttpResponse>> send(HttpRequest request) override {
    SeenRequest seen{request.method, request.url, request.headers, nullptr, request.timeout};
    if (request.body) {
      auto bytes = std::make_shared<Bytes>();
      seen.body = bytes;
      for (;;) {
        const auto ready = request.body->ready();
        if (!ready) {
          requests.push_back(seen);
          co_return std::nullopt;
        }
        if (ready->empty()) {
          if (static_cast<std::int64_t>(bytes->size()) >= request.body->size()) break;
          BodyReady more{*request.body};
          co_await more;
          continue;
        }
        bytes->insert(bytes->end(), ready->begin(), ready->end());
        request.body->advance(ready->size());
        if (whileSending) whileSending(seen);
      }
    }
    requests.push_back(seen);
    Answer answer;
    if (respond) {
      answer = respond(requests.back());
    } else if (!script.empty()) {
      answer = std::move(script.front());
      script.pop_front();
    }
    if (answer.delay > Clock::duration::zero()) {
      auto nap = sleepFor(answer.delay);
      co_await nap;
    }
    co_return answer.reply;
  }
  static Answer reply(int status, std::string body = {}, Clock::duration delay = {}) {
    return Answer{HttpResponse{status, std::move(body)}, delay};
  }
  static Answer noReply(Clock::duration delay = {}) { return Answer{std::nullopt, delay}; }

  std::function<Answer(const SeenRequest&)> respond;
  std::function<void(const SeenRequest&)> whileSending;
  std::deque<Answer> script;
  std::vector<SeenRequest> requests;
};

// ---- workspace

class FakeWorkspace final : public Workspace {
 public:
  void openURL(const std::string& url) override { opened.push_back(url); }
  void revealFolder(const std::string& path) override { revealed.push_back(path); }
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

// ---- panel windows

class FakePanelWindows;

class FakePanelWindow final : public PanelWindow {
 public:
  FakePanelWindow(FakePanelWindows* owner, WebView* view, std::string title, ScreenRect frame,
                  bool fullscreen)
      : view(view), title(std::move(title)), outer(frame), fullscreen(fullscreen), owner_(owner) {}
  ~FakePanelWindow() override;
  ScreenRect frame() const override { return outer; }
  bool isFullscreen() const override { return fullscreen; }
  void setFrame(const ScreenRect& frame) override {
    outer = frame;
    frames.push_back(frame);
  }
  void present() override { ++presents; }
  // The user closes the window.
  void close() {
    if (onClose) onClose();
  }

  WebView* view;
  std::string title;
  ScreenRect outer;  // no decorations: the outer frame is the content area
  bool fullscreen;
  std::vector<ScreenRect> frames;
  int presents = 0;

 private:
  friend class FakePanelWindows;
  FakePanelWindows* owner_;
};

class FakePanelWindows final : public PanelWindows {
 public:
  std::unique_ptr<PanelWindow> create(WebView& view, const std::string& title, const ScreenRect& contentArea,
                                      bool fullscreen) override {
    auto window = std::make_unique<FakePanelWindow>(this, &view, title, contentArea, fullscreen);
    windows.push_back(window.get());
    ++created;
    return window;
  }
  std::vector<Monitor> monitors() const override { return screens; }

  std::vector<Monitor> screens{{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true}};
  // The windows still alive, in creation order.
  std::vector<FakePanelWindow*> windows;
  int created = 0;
};

inline FakePanelWindow::~FakePanelWindow() {
  if (owner_) std::erase(owner_->windows, this);
}

// Every fake at once; platform() hands the core pointers to them.
struct FakePlatform {
  FakeShell shell;
  FakeWebViewFactory webViews;
  FakeLoginItem loginItem;
  FakeCredentialStore credentials;
  FakeNotifier notifier;
  FakeVolumeMonitor volumes;
  FakeVolumeIdentity volumeIdentity;
  FakeFolderPicker folderPicker;
  FakeHostInfo hostInfo;
  FakeHttpClient http;
  FakeWorkspace workspace;
  FakePanelWindows panelWindows;
  FakeNetworkMonitor network;

  Platform platform() {
    Platform platform{&shell,   &webViews,       &loginItem,    &credentials, &notifier,
                      &volumes, &volumeIdentity, &folderPicker, &hostInfo};
    platform.http = &http;
    platform.workspace = &workspace;
    platform.panelWindows = &panelWindows;
    platform.network = &network;
    return platform;
  }
};

// ---- running tasks

namespace detail {
template <typename T>
Task<void> captureOutcome(Task<T> task, std::optional<T>* value, std::exception_ptr* error, bool* done) {
  try {
    value->emplace(co_await task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}
}  // namespace detail

// Runs `task` on the loop, moving virtual time on by `time` (nothing by default), and returns
// its value or rethrows its failure. Throws std::logic_error when it has not ended by then.
template <typename T>
T finish(ManualLoop& loop, Task<T> task, Clock::duration time = {}) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  spawn(detail::captureOutcome(std::move(task), &value, &error, &done));
  loop.advance(time);
  if (!done) throw std::logic_error("task has not finished");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// ---- the log

// Takes the app's log lines (support/log.h) for its life, in place of stderr. One at a time.
class CapturedLog {
 public:
  struct Line {
    log::Level level;
    std::string text;
  };
  CapturedLog() {
    std::lock_guard lock(mutex());
    lines().clear();
    previous_ = log::setSink(&record);
  }
  ~CapturedLog() { log::setSink(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Line> all() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  // The texts of the lines that hold `part`, in order.
  std::vector<std::string> containing(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& line : all())
      if (line.text.find(part) != std::string::npos) found.push_back(line.text);
    return found;
  }

 private:
  // Lines may come from background work.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines() {
    static std::vector<Line> taken;
    return taken;
  }
  static void record(log::Level level, const std::string& text) {
    std::lock_guard lock(mutex());
    lines().push_back({level, text});
  }
  log::Sink previous_ = nullptr;
};

namespace detail {
template <typename T>
Task<void> dropOutcome(Task<T> task) {
  co_await task;
}
}  // namespace detail

// Starts `task` now and lets it run to its end on the loop, its result unread.
template <typename T>
void startDetached(Task<T> task) {
  spawn(detail::dropOutcome(std::move(task)));
}

}  // namespace lw::testing
