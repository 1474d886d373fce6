// The service's own pages: the web application at "/" with its client-side routes, and the download page.
#include <regex>
#include <string>
#include <string_view>

#include "page_files.h"
#include "service.h"

namespace lw::service {
namespace {

// One document for every route; its script renders the route on load and on popstate, without a reload,
// and gives a person in the desktop app the import, keep, upload and play tools.
std::string appDocument(bool testPages) {
  // The embedded HTML is copied, so the replacements below work on a private string.
  std::string page(embedded::kPage_app_html);
  // Replaces the first occurrence of a marker and leaves the page alone when there is none. Each
  // call also searches the text put in by the calls before it.
  auto put = [&](std::string_view marker, std::string_view text) {
    auto at = page.find(marker);
    if (at != std::string::npos) page.replace(at, marker.size(), text);
  };
  put("/*STYLE*/", embedded::kPage_app_css);
  put("/*SCRIPT*/", embedded::kPage_app_js);
  put("<!--E2E-->", testPages ? "<script>window.__lwE2E = true;</script>" : "");
  return page;
}

// The whole path has to match: "/s/abc" is a route, while "/s/", "/s/a/b" and "/live/" are not.
// The pattern is compiled once, on the first call.
bool isAppRoute(std::string_view path) {
  static const std::regex routes(R"(^/(|sessions|tracks|live/wall|live|settings|s/[^/]+)$)");
  return std::regex_match(path.begin(), path.end(), routes);
}

// Registered at "/", this handler receives each path that no longer registered path claims, so it
// has to sort out its own 404s. The user data is the Options pointer from addAppPages.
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
    // Built on the first request for a route and kept for the life of the process, so testPages
    // counts as it stood then.
    static const std::string page = appDocument(options.testPages);
    respond(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", page);
  } catch (...) {
    // An exception must not unwind through libsoup's C frames, so it ends here as a bare 500.
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

}  // namespace

// libsoup copies the body (SOUP_MEMORY_COPY), so callers may pass a temporary. The content type
// goes through a std::string because a string_view need not end in a null.
void respond(SoupServerMessage* msg, guint status, std::string_view contentType, std::string_view body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_response(msg, std::string(contentType).c_str(), SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

// Both arguments are inserted as they are, without escaping, so they must already be valid HTML.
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

// The handler keeps the address of the options, which must therefore outlive the server. The
// const_cast only satisfies gpointer; appPage reads them as const.
void addAppPages(SoupServer* server, const Options& options) {
  soup_server_add_handler(server, "/", appPage, const_cast<Options*>(&options), nullptr);
}

}  // namespace lw::service
