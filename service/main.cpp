// lapwarden-service: plays the Lapwarden service on loopback for development and tests.
//
//   lapwarden-service --state-dir=DIR [--port=N] [--http-port=N] [--ready-file=FILE] [--faults=JSON]
//                     [--test-pages --report-file=FILE [--pages-dir=DIR] [--alt-port=N]] [--verbose]
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service.h"
#include "sessions_api.h"
#include "tls.h"

namespace lw::service {
namespace {

// Drops one reference. A unique_ptr doesn't call its deleter on null, so optional servers can
// simply stay empty.
template <typename T>
struct GObjectDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectDeleter<T>>;

void usage() {
  std::cerr << "usage: lapwarden-service --state-dir=DIR [--port=N] [--http-port=N] [--ready-file=FILE]\n"
               "                         [--faults=JSON]\n"
               "                         [--test-pages --report-file=FILE [--pages-dir=DIR] [--alt-port=N]]\n"
               "                         [--verbose]\n";
}

// The limit of five digits keeps the value at 99999 or less, so the int cannot overflow before the
// range check: "65536" is refused there. Zero is accepted and lets the system pick a free port.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// An empty result makes main print the usage text and exit with 2. When an option is repeated, the
// last one wins.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  bool haveStateDir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The name must be followed directly by an equals sign: "--port=80" gives "80", while "--port"
    // and "--portable=1" match nothing and end up as unknown arguments. "--port=" gives an empty
    // text, which parsePort refuses.
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
        return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--state-dir")) {
      options.stateDir = *v;
      haveStateDir = true;
    } else if (auto v = value("--port")) {
      auto port = parsePort(*v);
      if (!port) return std::nullopt;
      options.port = *port;
    } else if (auto v = value("--http-port")) {
      auto port = parsePort(*v);
      if (!port) return std::nullopt;
      options.httpPort = *port;
    } else if (auto v = value("--alt-port")) {
      auto port = parsePort(*v);
      if (!port) return std::nullopt;
      options.altPort = *port;
    } else if (auto v = value("--ready-file")) {
      options.readyFile = *v;
    } else if (auto v = value("--report-file")) {
      options.reportFile = *v;
    } else if (auto v = value("--pages-dir")) {
      options.pagesDir = *v;
    } else if (auto v = value("--faults")) {
      options.faults = nlohmann::json::parse(*v, nullptr, false);
      // A throwaway plan tests the rules, so a bad one is reported before any certificate or port
      // is touched. The JSON itself is kept, and run adds it to the real plan without looking at
      // the result.
      FaultPlan check;
      auto error =
          options.faults.is_discarded() ? std::optional<std::string>("not JSON") : check.add(options.faults);
      if (error) {
        std::cerr << "lapwarden-service: --faults: " << *error << "\n";
        return std::nullopt;
      }
    } else if (arg == "--test-pages") {
      options.testPages = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      std::cerr << "lapwarden-service: unknown argument " << arg << "\n";
      return std::nullopt;
    }
  }
  if (!haveStateDir) return std::nullopt;
  if (options.testPages && options.reportFile.empty()) {
    std::cerr << "lapwarden-service: --test-pages needs --report-file\n";
    return std::nullopt;
  }
  // Not just a matter of usage: run dereferences the report log for the alternate server, and that
  // log exists only in test mode.
  if (options.altPort && !options.testPages) {
    std::cerr << "lapwarden-service: --alt-port needs --test-pages\n";
    return std::nullopt;
  }
  return options;
}

// Upload URLs carry the upload's token in the path; a log line never shows it.
std::string loggablePath(std::string_view path) {
  // For example, "/api/video-upload/abc/complete" is logged as "/api/video-upload/…/complete". A
  // path that ends right after the prefix has no token and is returned unchanged.
  for (std::string_view prefix : {"/api/video-upload/", "/__control/uploads/"}) {
    if (path.substr(0, prefix.size()) != prefix || path.size() == prefix.size()) continue;
    auto rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    return std::string(prefix) + "…" +
           (slash == std::string_view::npos ? "" : std::string(rest.substr(slash)));
  }
  return std::string(path);
}

void logRequest(SoupServer*, SoupServerMessage* msg, gpointer) {
  const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
  std::cout << soup_server_message_get_method(msg) << ' ' << loggablePath(path ? path : "") << ' '
            << soup_server_message_get_status(msg) << std::endl;
}

// Meaningful only after a successful listen; with no listener it returns -1. It is how the real
// number is found when port 0 was asked for. The caller owns the list and its URIs, so both are
// freed after the port is read.
int listenedPort(SoupServer* server) {
  GSList* uris = soup_server_get_uris(server);
  int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return port;
}

// An HTTPS listener needs a server that was created with a certificate. On failure the reason is
// printed here, so run only has to return 1.
bool listen(SoupServer* server, int port, bool https) {
  GError* error = nullptr;
  auto flags = https ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0);
  if (soup_server_listen_local(server, static_cast<guint>(port), flags, &error)) return true;
  std::cerr << "lapwarden-service: cannot listen on port " << port << ": " << error->message << "\n";
  g_error_free(error);
  return false;
}

// Writes a temporary file next to the target and renames it over the target. A process waiting for
// the file therefore sees either nothing or the complete JSON, never half of it.
void writeReadyFile(const std::filesystem::path& file, const nlohmann::json& info) {
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << info.dump() << "\n";
    // Buffered output may fail only when it is flushed, so without this the check below could miss
    // a full disk. The enclosing block then closes the stream before the rename.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, file);
}

// Keeping the source alive matters because run removes both signal sources by id after the loop,
// and GLib complains about an id that is already gone.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

// Declaration order is part of the design: the handlers hold pointers to the upload service,
// options and report log. Locals are destroyed in reverse, so the servers, declared later, drop
// their references first.
int run(const Options& options) {
  std::error_code ec;
  // A file left by an earlier run would announce old ports to whoever is waiting. The error code
  // overload is used because a missing file is no problem.
  if (!options.readyFile.empty()) std::filesystem::remove(options.readyFile, ec);

  CertificateFiles files = ensureCertificate(options.stateDir);
  GError* error = nullptr;
  Ref<GTlsCertificate> certificate(
      g_tls_certificate_new_from_files(files.certificate.c_str(), files.key.c_str(), &error));
  if (!certificate) {
    std::string reason = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot load " + files.certificate.string() + ": " + reason);
  }

  // Stays null outside test mode, and that null is what keeps the test pages off the servers
  // below.
  std::unique_ptr<ReportLog> reports;
  if (options.testPages) reports = std::make_unique<ReportLog>(options.reportFile);

  UploadService uploads(options.stateDir / "uploads");
  if (!options.faults.is_null()) uploads.faults.add(options.faults);

  Ref<SoupServer> https(SOUP_SERVER(soup_server_new("tls-certificate", certificate.get(), nullptr)));
  addAppPages(https.get(), options);
  addSessionsApi(https.get(), options);
  addUploadApi(https.get(), uploads);
  addControlApi(https.get(), uploads);
  if (reports) addE2ePages(https.get(), options, *reports);

  // Same host, same certificate, another port: a different origin that the app's trust still covers.
  Ref<SoupServer> alt;
  if (options.altPort) {
    alt.reset(SOUP_SERVER(soup_server_new("tls-certificate", certificate.get(), nullptr)));
    addAppPages(alt.get(), options);
    addE2ePages(alt.get(), options, *reports);
  }

  // The plain HTTP server carries no app, session, upload or control handlers. Outside test mode
  // it listens without any handler.
  Ref<SoupServer> http;
  if (options.httpPort) {
    http.reset(SOUP_SERVER(soup_server_new(nullptr, nullptr)));
    if (reports) addE2ePages(http.get(), options, *reports);
  }

  if (options.verbose) {
    g_signal_connect(https.get(), "request-finished", G_CALLBACK(logRequest), nullptr);
    if (alt) g_signal_connect(alt.get(), "request-finished", G_CALLBACK(logRequest), nullptr);
    if (http) g_signal_connect(http.get(), "request-finished", G_CALLBACK(logRequest), nullptr);
  }

  // All handlers are in place before the first port opens. An early return needs no cleanup code,
  // since the smart pointers release whatever servers exist.
  if (!listen(https.get(), options.port, true)) return 1;
  if (alt && !listen(alt.get(), *options.altPort, true)) return 1;
  if (http && !listen(http.get(), *options.httpPort, false)) return 1;

  // Built after the listens so that it holds the actual ports, including ones the system picked.
  // "http_port" is null without that listener, whereas "alt_https_port" is left out altogether.
  nlohmann::json info = {{"https_port", listenedPort(https.get())},
                         {"http_port", http ? nlohmann::json(listenedPort(http.get())) : nlohmann::json()},
                         {"certificate", files.certificate.string()}};
  if (alt) info["alt_https_port"] = listenedPort(alt.get());
  if (!options.readyFile.empty()) writeReadyFile(options.readyFile, info);
  if (options.verbose) std::cout << "listening " << info.dump() << std::endl;

  // Requests are handled inside this loop, on this thread, until SIGTERM or SIGINT ends it.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  guint term = g_unix_signal_add(SIGTERM, quit, loop);
  guint intr = g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_source_remove(term);
  g_source_remove(intr);
  g_main_loop_unref(loop);

  // Listeners are closed before the ready file goes, while everything the handlers point to still
  // exists.
  soup_server_disconnect(https.get());
  if (alt) soup_server_disconnect(alt.get());
  if (http) soup_server_disconnect(http.get());
  if (!options.readyFile.empty()) std::filesystem::remove(options.readyFile, ec);
  return 0;
}

}  // namespace
}  // namespace lw::service

// Exit status 2 means bad arguments, 1 a failure while starting or running, and 0 a stop by
// signal. Exceptions such as an unwritable report or ready file end up here as one line on stderr.
int main(int argc, char** argv) {
  auto options = lw::service::parseOptions(argc, argv);
  if (!options) {
    lw::service::usage();
    return 2;
  }
  try {
    return lw::service::run(*options);
  } catch (const std::exception& e) {
    std::cerr << "lapwarden-service: " << e.what() << "\n";
    return 1;
  }
}
