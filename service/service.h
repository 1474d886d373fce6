#pragma once
// Shared pieces of the stand-in service: its options and one registration function per route group.
#include <libsoup/soup.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "faults.h"
#include "upload_store.h"

namespace lw::service {

struct Options {
  std::filesystem::path stateDir = ".";
  int port = 0;                 // HTTPS; 0 picks a free port
  std::optional<int> httpPort;  // plain HTTP, test pages only
  std::optional<int> altPort;   // test mode: a second HTTPS origin on the same host, for cross-origin frames
  std::filesystem::path readyFile;  // written once listening
  bool testPages = false;
  std::filesystem::path reportFile;  // test mode: one JSON line per report
  std::filesystem::path pagesDir;    // test mode: files served under /__e2e/pages/
  bool verbose = false;
  nlohmann::json faults;  // rules to start with (--faults)
};

// The service's web application ("/" and its routes) and the download page. HTTPS only.
void addAppPages(SoupServer* server, const Options& options);

// Test mode: "/__e2e/…" pages, the pages folder and the report endpoint. Registered on both listeners.
class ReportLog;
void addE2ePages(SoupServer* server, const Options& options, ReportLog& reports);

// Appends one line per report and flushes it, so a reader never sees half a report.
class ReportLog {
 public:
  explicit ReportLog(const std::filesystem::path& file);
  ~ReportLog();
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;
  bool append(const std::string& line);

 private:
  std::FILE* file_ = nullptr;
};

// The upload interface's state: the stored uploads and the faults to inject.
struct UploadService {
  explicit UploadService(const std::filesystem::path& folder) : store(folder) {}
  UploadStore store;
  FaultPlan faults;
};

// "/api/video-upload…": tokens, status, chunks and completion, with the plan's faults applied.
void addUploadApi(SoupServer* server, UploadService& service);
// "/__control/…": the fault plan and the inspection of uploads.
void addControlApi(SoupServer* server, UploadService& service);

// Answers with a complete body.
void respond(SoupServerMessage* msg, guint status, std::string_view contentType, std::string_view body);

// The HTML text of a small page in the service's dark style.
std::string plainPage(std::string_view title, std::string_view bodyHtml);

}  // namespace lw::service
