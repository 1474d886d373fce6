/*
 * Ties one web view to the hub: messages the page posts pass through handleMessage and come back
 * as replies, while events travel the other way as scripts that call the shim's window.__LW_EMIT.
 * The constructor attaches the callbacks before it loads the path, so that load already finds them
 * in place. Addresses bound for outside go through openExternally, which passes on only some
 * schemes.
 */
#include "bridge/web_host.h"

#include "bridge/command_table.h"
#include "bridge/navigation_policy.h"
#include "bridge/transport.h"
#include "hub/mac_hub.h"
#include "kept/video_range.h"
#include "support/json.h"
#include "support/log.h"
#include "support/service_address.h"

namespace lw {

namespace {

// Origin, body and reply are taken by value so that they live in the coroutine across the wait;
// the references onMessage receives need not last that long.
Task<void> answer(MacHub& hub, MessageOrigin origin, std::string body, std::function<void(Reply)> reply) {
  Reply result;
  try {
    result = co_await handleMessage(hub, commandTable(), std::move(origin), std::move(body));
  } catch (const std::exception& e) {
    // A failing command is already a reply by now; what lands here was thrown outside that
    // handling, such as a failed allocation while parsing the body.
    log::caught(log::Level::info, "answering a page message");
    result = Reply{NoValue{}, std::string(e.what())};
  }
  // Outside the try, so a reply that throws is not followed by a second one.
  reply(std::move(result));
}

}  // namespace

WebHost::WebHost(MacHub& hub, const std::string& path)
    : hub_(hub),
      web_(hub.platform().webViews->create(WebViewConfig{
          pageShimSource(serviceAddress().host, hub.platform().webViews->channelCall(), videoBaseURL()),
          /*swipeNavigation=*/true})) {
  web_->onMessage = [this](const MessageOrigin& origin, const std::string& body,
                           std::function<void(Reply)> reply) {
    spawn(answer(hub_, origin, body, std::move(reply)));
  };
  web_->onLoadFinished = [this] {
    if (onLoad) onLoad();
  };
  web_->onNavigation = [this](const NavigationAction& action) {
    const auto decision = decideNavigation(action, serviceAddress());
    if (decision == NavigationDecision::openExternally) openExternally(*action.url);
    return decision == NavigationDecision::allow;
  };
  web_->onNewWindow = [this](const std::optional<std::string>& url) {
    // No in-app window ever: the page's extra windows are panels, opened through the bridge.
    if (url && !url->empty()) openExternally(*url);
  };
  navigate(path);
}

WebHost::~WebHost() = default;

void WebHost::openExternally(const std::string& url) {
  // Only what a browser or mail program opens: another scheme would start whatever program claims it, with
  // the page choosing its arguments.
  const auto parts = parseUrlParts(url);
  if (!parts || !isExternallyOpenableScheme(parts->scheme)) return;
  // The browser is started without waiting for it; a failure leaves nothing to report.
  if (auto* workspace = hub_.platform().workspace) workspace->openURL(url);
}

// Each script started must end in a call of `taken`, or its kind stays blocked. If A is on its way
// when B and then C are asked for, B is dropped and C is made once A is taken.
void WebHost::evaluateLatest(const std::string& kind, MakeScript make) {
  // The state that `taken` reaches dies with this host, so a delivery that waits never outlives the view.
  inFlight_[kind].offer([this, make = std::move(make)](std::function<void()> taken) {
    make([this, life = life_.token(), taken = std::move(taken)](const std::string* script) {
      // Checked before `this` is used, since making the script may outlast the host.
      if (life.expired()) return;
      try {
        // The return leaves calling `taken` to the view. It is passed as a copy because the call
        // below still needs it if this throws.
        if (script) return web_->evaluateScriptThen(*script, taken);
      } catch (...) {
        log::caught(log::Level::debug, "running a page's script");
      }
      // The page misses this one; the next may go.
      taken();
    });
  });
}

void WebHost::navigate(const std::string& path) {
  const auto& service = serviceAddress();
  const auto current = web_->currentHost();
  // pushState fires no popstate, so the script dispatches one to tell the page. While a load is
  // running the document may be about to be replaced, so the path is loaded in full instead.
  if (current == std::optional<std::string>(service.host) && !web_->isLoading()) {
    // The page is the service's application already: change its route without a reload.
    web_->evaluateScript("history.pushState({}, '', " + pageJson(Json::array({path})) +
                         "[0]); dispatchEvent(new PopStateEvent('popstate'))");
    return;
  }
  web_->load(service.baseURL(), path, std::chrono::seconds(60));
}

std::string pageShimSource(const std::string& serviceHost, const std::string& channelCall,
                           const std::string& videoBase) {
  // The host travels as a JSON string literal, so no host text can change what the script does.
  const std::string host = pageJson(Json(serviceHost));
  const std::string base = pageJson(Json(videoBase));
  // channelCall is pasted in as code, unlike the two quoted strings. The u flag makes \p{Cs} match
  // only a surrogate without its partner, so whole emoji stay. loneSurrogate has no g flag because
  // test() on a global pattern resumes where its last match ended and could miss a key.
  return std::string(R"js((function () {
  "use strict";
  if (typeof window.__TAURI__ !== "undefined" || location.hostname !== )js") +
         host + R"js() return;
  // Taken once: the extension's function cannot be replaced by page script anyway.
  const post = )js" +
         channelCall + R"js(;
  const listeners = new Map();
  let lastId = 0;
  // A string cut inside a surrogate pair (an emoji sliced in half) holds a lone surrogate, which
  // JSON.stringify writes as an escape no UTF-8 reader accepts: send U+FFFD in its place instead.
  const loneSurrogate = /\p{Cs}/u;
  const loneSurrogates = /\p{Cs}/gu;
  function wellFormed(key, value) {
    if (typeof value === "string") return value.replace(loneSurrogates, "\ufffd");
    if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
    const keys = Object.keys(value);
    if (!keys.some(k => loneSurrogate.test(k))) return value;
    const fixed = {};
    for (const k of keys) fixed[k.replace(loneSurrogates, "\ufffd")] = value[k];
    return fixed;
  }
  function bytesFromBase64(text) {
    const chars = atob(text);
    const bytes = new Uint8Array(chars.length);
    for (let i = 0; i < chars.length; i++) bytes[i] = chars.charCodeAt(i);
    return bytes.buffer;
  }
  window.__LW_VIDEO_BASE = )js" +
         base + R"js(;
  window.__LW_EMIT = function (name, payload) {
    const table = listeners.get(name);
    if (!table) return;
    // Ids only grow, so insertion order is id order.
    for (const fn of Array.from(table.values())) {
      try {
        fn({ event: name, payload: payload });
      } catch (e) {
        // One listener's failure does not stop the others.
      }
    }
  };
  window.__TAURI__ = {
    core: {
      invoke: async function (cmd, args) {
        const reply = await post(JSON.stringify({ cmd: cmd, args: args || {} }, wellFormed));
        if (reply !== null && typeof reply === "object" && Object.prototype.hasOwnProperty.call(reply, "__bytes"))
          return bytesFromBase64(reply.__bytes);
        return reply;
      },
    },
    event: {
      listen: async function (name, fn) {
        const id = ++lastId;
        let table = listeners.get(name);
        if (!table) {
          table = new Map();
          listeners.set(name, table);
        }
        table.set(id, fn);
        return function () {
          const entry = listeners.get(name);
          if (entry) entry.delete(id);
        };
      },
    },
  };
})();
)js";
}

bool isServicePath(const std::string& text) {
  // The size is tested before text[1] is read, so "/" alone passes. Only the start counts: "/a//b"
  // passes, "//a" does not.
  return !text.empty() && text[0] == '/' && (text.size() == 1 || (text[1] != '/' && text[1] != '\\'));
}

std::string emitScript(const std::string& name, const Json& payload) {
  // A null payload must stay last, as in {"n":"x","p":null}), because eventScriptText cuts off
  // that `null})` to put its own text there; with another ending it falls back to parsing the
  // payload.
  return "(o => window.__LW_EMIT && window.__LW_EMIT(o.n, o.p))(" +
         pageJson(Json{{"n", name}, {"p", payload}}) + ")";
}

}  // namespace lw
