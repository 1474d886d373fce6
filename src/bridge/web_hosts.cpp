#include "bridge/web_hosts.h"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/mac_hub.h"
#include "support/log.h"
#include "support/main_loop.h"

namespace lw {

namespace {

// The event's script with a null payload ends in `null})`: the text takes the null's place, as the
// string that JSON.parse reads. A page reads a big snapshot that way in a fraction of the time its
// parser takes for the same object written as script, and is free sooner for the page's own calls.
std::string eventScriptText(const std::string& name, const std::string& payloadJson) {
  std::string script = emitScript(name, nullptr);
  constexpr std::string_view kTail = "null})";
  if (!std::string_view(script).ends_with(kTail)) return emitScript(name, Json::parse(payloadJson));
  script.resize(script.size() - kTail.size());
  script.append("JSON.parse('");
  for (const char c : payloadJson) {
    if (c == '\\' || c == '\'') script.push_back('\\');
    script.push_back(c);
  }
  script.append("')})");
  return script;
}

// One event's script, written off the main loop from a payload job, for the pages that asked for it
// before it was done. Its waiters are held and called on the main loop only.
class ScriptBuild {
 public:
  static std::shared_ptr<ScriptBuild> start(InOrder& order, const std::string& name, Pages::TextJob job) {
    auto build = std::make_shared<ScriptBuild>();
    auto made = std::make_shared<Made>();
    order.run(
        Work::General,
        [made, name, job = std::move(job)] {
          try {
            made->script = eventScriptText(name, job());
          } catch (...) {
            made->error = std::current_exception();
          }
        },
        [build, made] { build->finish(*made); });
    return build;
  }
  // Called once the script is made: started before that, so never from inside this call.
  void then(WebHost::ScriptReady ready) { waiting_.push_back(std::move(ready)); }

 private:
  struct Made {
    std::optional<std::string> script;
    std::exception_ptr error;
  };
  void finish(const Made& made) {
    if (made.error) {
      try {
        std::rethrow_exception(made.error);
      } catch (...) {
        log::caught(log::Level::warning, "writing an event for the page");
      }
    }
    for (auto& ready : std::exchange(waiting_, {})) {
      try {
        ready(made.script ? &*made.script : nullptr);
      } catch (...) {
        log::caught(log::Level::debug, "giving a page its event");
      }
    }
  }

  std::vector<WebHost::ScriptReady> waiting_;
};

}  // namespace

WebHost& WebHosts::main() {
  if (!main_) {
    if (!hub_.platform().webViews) throw std::logic_error("no web views on this platform");
    main_ = std::make_unique<WebHost>(hub_, "/");
  }
  return *main_;
}

bool WebHosts::emit(const std::string& name, const Json& payload) {
  return evaluateEverywhere(emitScript(name, payload));
}

bool WebHosts::emitLatestText(const std::string& name, std::function<TextJob()> prepare) {
  WebHost* mainHost = main_ ? main_.get() : (hub_.platform().webViews ? &main() : nullptr);
  // The pages ready now share one script, made once; a page that takes it later has its own made then.
  struct Now {
    bool open = true;
    std::shared_ptr<ScriptBuild> build;
  };
  const auto now = std::make_shared<Now>();
  auto make = [this, now, name, prepare = std::move(prepare)](WebHost::ScriptReady ready) {
    if (!now->open) return ScriptBuild::start(snapshots, name, prepare())->then(std::move(ready));
    if (!now->build) now->build = ScriptBuild::start(snapshots, name, prepare());
    now->build->then(std::move(ready));
  };
  bool reached = false;
  const auto close = [&now] {
    now->open = false;
    now->build.reset();
  };
  try {
    if (mainHost) {
      mainHost->evaluateLatest(name, make);
      reached = true;
    }
    for (auto& [panelName, panel] : panels) {
      if (!panel.second) continue;
      panel.second->evaluateLatest(name, make);
      reached = true;
    }
  } catch (...) {
    close();
    throw;
  }
  close();
  return reached;
}

bool WebHosts::evaluateEverywhere(const std::string& script) {
  // With no web views at all there is no page to reach.
  WebHost* mainHost = main_ ? main_.get() : (hub_.platform().webViews ? &main() : nullptr);
  bool sent = false;
  if (mainHost) {
    mainHost->web().evaluateScript(script);
    sent = true;
  }
  for (auto& [panelName, panel] : panels) {
    if (!panel.second) continue;
    panel.second->web().evaluateScript(script);
    sent = true;
  }
  return sent;
}

WebHosts& webHosts(MacHub& hub) {
  if (auto* hosts = dynamic_cast<WebHosts*>(hub.pages())) return *hosts;
  auto hosts = std::make_unique<WebHosts>(hub);
  auto& installed = *hosts;
  hub.setPages(std::move(hosts));
  return installed;
}

}  // namespace lw
