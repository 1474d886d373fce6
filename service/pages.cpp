// The service's own pages: the web application at "/" with its client-side routes, and the download page.
#include <regex>
#include <string>
#include <string_view>

#include "service.h"

namespace lw::service {
namespace {

// One document for every route; the router renders the route on load and on popstate, without a reload.
// In test mode each render is reported, with an id that is new for every document load, so a test can
// tell a route change from a reload; so is the end of the document's load.
constexpr std::string_view kAppPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Lapwarden</title>
<style>
  :root { color-scheme: dark; --bg: #101317; --panel: #181d23; --line: #262d36; --text: #e6e9ee;
          --dim: #8b95a3; --accent: #f0a22e; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.45 system-ui, sans-serif; background: var(--bg); color: var(--text); }
  header { display: flex; align-items: center; gap: 24px; padding: 12px 20px; background: var(--panel);
           border-bottom: 1px solid var(--line); }
  header .brand { font-weight: 700; letter-spacing: .04em; color: var(--accent); }
  nav { display: flex; gap: 4px; flex-wrap: wrap; }
  nav a { color: var(--dim); text-decoration: none; padding: 4px 10px; border-radius: 6px; }
  nav a.on { color: var(--text); background: var(--line); }
  #desktop { margin-left: auto; color: var(--dim); font-size: 13px; }
  main { padding: 28px 20px; max-width: 880px; }
  h1 { margin: 0 0 8px; font-size: 24px; }
  p { color: var(--dim); margin: 0; }
</style>
<!--E2E-->
</head>
<body>
<header>
  <span class="brand">LAPWARDEN</span>
  <nav>
    <a href="/" data-route>Garage</a>
    <a href="/sessions" data-route>Sessions</a>
    <a href="/tracks" data-route>Tracks</a>
    <a href="/live/wall" data-route>Pit wall</a>
    <a href="/live" data-route>Live</a>
    <a href="/settings" data-route>Settings</a>
  </nav>
  <span id="desktop"></span>
</header>
<main><h1 id="title"></h1><p id="text"></p></main>
<script>
(function () {
  'use strict';
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  const doc = Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');

  const routes = [
    [/^\/$/, () => ['Garage', 'Your cars and their latest sessions.']],
    [/^\/sessions$/, () => ['Sessions', 'Every session you recorded, newest first.']],
    [/^\/tracks$/, () => ['Tracks', 'Tracks you have driven, with your best laps.']],
    [/^\/live\/wall$/, () => ['Pit wall', 'Live timing of the cars you follow.']],
    [/^\/live$/, () => ['Live', 'Streams from the cars on track now.']],
    [/^\/settings$/, () => ['Settings', 'Your account and this computer.']],
    [/^\/s\/([^/]+)$/, m => ['Session ' + decodeURIComponent(m[1]), 'Laps, sectors and videos of this session.']],
  ];

  function report(o) {
    if (!window.__lwE2E) return;
    fetch('/__e2e/report', { method: 'POST', body: JSON.stringify(o), keepalive: true }).catch(() => {});
  }

  function render() {
    const path = location.pathname;
    let found = null;
    for (const [re, make] of routes) {
      const m = path.match(re);
      if (m) { found = make(m); break; }
    }
    if (!found) {
      // Not one of the application's routes: the server owns that address.
      location.reload();
      return;
    }
    const [title, text] = found;
    document.getElementById('title').textContent = title;
    document.getElementById('text').textContent = text;
    document.title = title + ' · Lapwarden';
    for (const a of document.querySelectorAll('nav a')) {
      a.classList.toggle('on', a.getAttribute('href') === path);
    }
    report({ page: 'app', kind: 'route', doc: doc, route: path, shim: !!window.__TAURI__ });
  }

  document.addEventListener('click', e => {
    const a = e.target.closest && e.target.closest('a[data-route]');
    if (!a) return;
    e.preventDefault();
    history.pushState({}, '', a.getAttribute('href'));
    render();
  });
  addEventListener('popstate', render);
  render();
  // Once the document has finished loading; a test waits for this before it moves the page around, and
  // the launch benchmark reads the wall-clock time of it.
  addEventListener('load', () => setTimeout(() => report({ page: 'app', kind: 'load', doc: doc, at: Date.now() }), 0));

  if (window.__TAURI__) {
    window.__TAURI__.core.invoke('desktop_info').then(info => {
      const on = v => (v ? 'on' : 'off');
      document.getElementById('desktop').textContent =
        'Lapwarden ' + info.version + ' on ' + info.device + ' · cards ' + on(info.watch) +
        ' · at login ' + on(info.autostart);
    }, () => {});
  }
})();
</script>
</body>
</html>
)HTML";

bool isAppRoute(std::string_view path) {
  static const std::regex routes(R"(^/(|sessions|tracks|live/wall|live|settings|s/[^/]+)$)");
  return std::regex_match(path.begin(), path.end(), routes);
}

void appPage(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  try {
    const auto& options = *static_cast<const Options*>(data);
    std::string_view method = soup_server_message_get_method(msg);
    if (method != "GET" && method != "HEAD") {
      respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "Method not allowed\n");
      return;
    }
    if (std::string_view(path) == "/download/mac") {
      respond(msg, SOUP_STATUS_OK, "text/html; charset=utf-8",
              plainPage("Lapwarden for the Mac",
                        "<h1>Lapwarden for the Mac</h1>"
                        "<p>Download the newest version of Lapwarden and open it once to install it.</p>"));
      return;
    }
    if (!isAppRoute(path)) {
      respond(msg, SOUP_STATUS_NOT_FOUND, "text/html; charset=utf-8",
              plainPage("Not found", "<h1>Not found</h1><p>There is no page at this address.</p>"));
      return;
    }
    std::string page(kAppPage);
    if (options.testPages) {
      auto at = page.find("<!--E2E-->");
      page.replace(at, 10, "<script>window.__lwE2E = true;</script>");
    }
    respond(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", page);
  } catch (...) {
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

}  // namespace

void respond(SoupServerMessage* msg, guint status, std::string_view contentType, std::string_view body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_response(msg, std::string(contentType).c_str(), SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

std::string plainPage(std::string_view title, std::string_view bodyHtml) {
  std::string page = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  page += title;
  page +=
      "</title><style>body{margin:0;padding:40px 20px;font:15px/1.45 system-ui,sans-serif;"
      "background:#101317;color:#e6e9ee}p{color:#8b95a3}</style></head><body>";
  page += bodyHtml;
  page += "</body></html>\n";
  return page;
}

void addAppPages(SoupServer* server, const Options& options) {
  soup_server_add_handler(server, "/", appPage, const_cast<Options*>(&options), nullptr);
}

}  // namespace lw::service
