// Runs the app's own kept-video work on the GLib main loop, for side-by-side timing against standard tools.
//   lw_kept_tool keep <source> <folder>
//       keeps the source into the library folder (copy in 4 MiB blocks, flush, rename, list); prints
//       {"bytes": n, "seconds": s}
//   lw_kept_tool upload <file> <service base URL> <certificate.pem> <token>
//       uploads the file with the app's attempt (an immediate upload: 8 MiB chunks, each read off the main
//       loop) through the app's HTTP client until the service has it all; prints {"bytes": n, "seconds": s}
#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "gtk/curl_http_client.h"
#include "gtk/glib_main_loop.h"
#include "kept/keep.h"
#include "kept/kept_library.h"
#include "kept/upload.h"
#include "support/service_address.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fputs(
      "usage: lw_kept_tool keep <source> <folder>\n"
      "       lw_kept_tool upload <file> <service base URL> <certificate.pem> <token>\n",
      stderr);
  return 2;
}

template <typename T>
T run(lw::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  lw::spawn([](lw::Task<T> t, std::optional<T>& o, std::exception_ptr& e, bool& d) -> lw::Task<void> {
    try {
      auto value = co_await t;
      o.emplace(std::move(value));
    } catch (...) {
      e = std::current_exception();
    }
    d = true;
  }(std::move(task), out, error, done));
  while (!done) g_main_context_iteration(nullptr, TRUE);
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

lw::Task<bool> keepOne(lw::KeptLibrary& library, std::string source) {
  auto kept = lw::keep(library, std::move(source), "bench", "bench", "bench-token");
  co_await kept;
  co_return true;
}

void report(std::int64_t bytes, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"bytes\": %lld, \"seconds\": %.3f}\n", static_cast<long long>(bytes), seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  try {
    lw::gtk::GlibMainLoop loop;
    if (command == "keep" && argc == 4) {
      const fs::path folder = fs::absolute(argv[3]);
      lw::KeptLibrary library(lw::KeptPaths{folder.string(), (folder / ".state/kept-videos.json").string()});
      const auto start = Clock::now();
      run(keepOne(library, fs::absolute(argv[2]).string()));
      while (library.saving()) g_main_context_iteration(nullptr, TRUE);
      report(library.items.at(0).size, start);
      return 0;
    }
    if (command == "upload" && argc == 6) {
      const auto address = lw::parseServiceAddress(argv[3]);
      if (!address) throw std::runtime_error(std::string("not a service address: ") + argv[3]);
      lw::setServiceAddress(*address);
      lw::gtk::CurlHttpClient client{std::string(argv[4])};
      const fs::path file = fs::absolute(argv[2]);
      lw::KeptLibrary library(lw::KeptPaths{file.parent_path().string(),
                                            (file.parent_path() / ".state/kept-videos.json").string()});
      lw::Item item;
      item.vid = "bench";
      item.sid = "bench";
      item.name = file.filename().string();
      item.size = static_cast<std::int64_t>(fs::file_size(file));
      item.file = file.filename().string();
      item.token = argv[5];
      library.items.push_back(item);
      library.force = true;
      const auto start = Clock::now();
      for (int tries = 0;; ++tries) {
        const auto outcome = run(lw::attempt(library, &client, item));
        if (outcome.kind == lw::UploadOutcome::Kind::finished) break;
        if (tries == 3) throw std::runtime_error("the upload did not finish: " + outcome.note);
      }
      report(item.size, start);
      while (library.saving()) g_main_context_iteration(nullptr, TRUE);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return usage();
}
