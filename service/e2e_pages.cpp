// Test mode: the pages the end-to-end tests load and the endpoint they report to.
//
//   POST /__e2e/report        body: one JSON object; appended as one line to the report file
//   GET  /__e2e/pages/NAME    the file NAME of the pages folder (plain names only)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service.h"

namespace lw::service {
namespace {

// Holds borrowed pointers only. The handler registration owns this struct and deletes it, but the
// options and the report log belong to the caller and must outlive the server that has the
// handler.
struct E2eContext {
  const Options* options;
  ReportLog* reports;
};

// Matches the end of the name, case-sensitively, so "A.HTML" falls through to the generic binary
// type. The name must be longer than the extension, so a file called just ".js" is binary too.
// Table order doesn't matter: "data.json" ends in "son", which is not ".js".
std::string_view contentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  for (const auto& [ext, type] : types)
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

// Reports may come from pages on the other listener or another host name.
void allowAnyOrigin(SoupServerMessage* msg) {
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  // A browser sends a preflight before a cross-origin POST with an application/json body, and it
  // drops the POST unless this header admits Content-Type.
  soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
}

// The origin headers are set before any branch, so a page on another origin can also read the
// error answers. A preflight OPTIONS ends with 204 and writes nothing to the log.
void report(SoupServerMessage* msg, ReportLog& reports) {
  allowAnyOrigin(msg);
  std::string_view method = soup_server_message_get_method(msg);
  if (method == "OPTIONS") {
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  if (method != "POST") {
    respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "POST a JSON object\n");
    return;
  }
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so the single check below covers both bad JSON and arrays, numbers or strings. The parsed
  // value owns its data, so the bytes can be released first.
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  g_bytes_unref(bytes);
  if (!value.is_object()) {
    respond(msg, SOUP_STATUS_BAD_REQUEST, "text/plain; charset=utf-8", "POST a JSON object\n");
    return;
  }
  // Compact text holds no line break, so one report is exactly one line.
  if (!reports.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    respond(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", "cannot write report\n");
    return;
  }
  // Reached only after the append has flushed, so a page that sees 204 knows its line has been
  // handed to the system.
  soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
}

// Only a plain file name of the folder itself: no separators, no dot entries, no links, no escapes.
std::optional<std::string> pageName(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  // The second argument makes the call return null when an escape decodes to a slash or backslash,
  // so "a%2Fb" is refused here. Separators that arrive unescaped pass this step and are caught by
  // the searches below.
  char* decoded = g_uri_unescape_string(std::string(rest).c_str(), "/\\");
  if (!decoded) return std::nullopt;
  std::string name = decoded;
  g_free(decoded);
  // These tests must run on the decoded name: "%2e%2e" becomes ".." only after unescaping.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return std::nullopt;
  return name;
}

// Reads the whole file into memory, or returns nothing on any failure, which the caller turns into
// 404. An empty folder option has to stop here, because joining it with a name would give a path
// relative to the working directory.
std::optional<std::string> readPage(const std::filesystem::path& dir, const std::string& name) {
  if (dir.empty()) return std::nullopt;
  int fd = ::open((dir / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  // A directory can be opened for reading as well, so the type is checked. Asking the open
  // descriptor rather than the path means that the file checked is the file read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file, and a negative count is a real error. An error discards the
    // text gathered so far, so a page is never served cut short.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Every way a page lookup can fail falls through to the same 404 at the end. The catch is needed
// because libsoup calls this from C, and an exception must not unwind through its frames.
void e2ePage(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  try {
    auto& context = *static_cast<E2eContext*>(data);
    std::string_view p = path;
    if (p == "/__e2e/report") {
      report(msg, *context.reports);
      return;
    }
    constexpr std::string_view pages = "/__e2e/pages/";
    std::string_view method = soup_server_message_get_method(msg);
    if (p.substr(0, pages.size()) == pages && (method == "GET" || method == "HEAD")) {
      // The path as received, still escaped, so an escaped separator cannot slip through.
      const char* raw = g_uri_get_path(soup_server_message_get_uri(msg));
      std::string_view rawPath = raw ? raw : "";
      // The prefix is tested again on the escaped path, since its length is used to cut the name
      // out. A request whose prefix itself contains escapes matches only the decoded path and gets
      // 404.
      if (rawPath.substr(0, pages.size()) == pages) {
        if (auto name = pageName(rawPath.substr(pages.size()))) {
          if (auto text = readPage(context.options->pagesDir, *name)) {
            respond(msg, SOUP_STATUS_OK, contentTypeFor(*name), *text);
            return;
          }
        }
      }
    }
    respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "Not found\n");
  } catch (...) {
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

}  // namespace

// Append mode keeps the lines already in the file. Opening here rather than at the first report
// makes a bad path stop the program at startup.
ReportLog::ReportLog(const std::filesystem::path& file) : file_(std::fopen(file.c_str(), "ae")) {
  if (!file_) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
}

ReportLog::~ReportLog() {
  if (file_) std::fclose(file_);
}

// Line and newline go out in one write, then are flushed at once, so a test can read the report
// while the service is still running. A short write or a failed flush returns false.
bool ReportLog::append(const std::string& line) {
  std::string text = line + "\n";
  return std::fwrite(text.data(), 1, text.size(), file_) == text.size() && std::fflush(file_) == 0;
}

// Each call allocates its own context, which the destroy callback frees along with the handler, so
// several servers can share one report log.
void addE2ePages(SoupServer* server, const Options& options, ReportLog& reports) {
  auto* context = new E2eContext{&options, &reports};
  soup_server_add_handler(server, "/__e2e", e2ePage, context,
                          [](gpointer p) { delete static_cast<E2eContext*>(p); });
}

}  // namespace lw::service
