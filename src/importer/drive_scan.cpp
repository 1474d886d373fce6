#include "importer/drive_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "hub/mac_hub.h"
#include "support/paths.h"

namespace lw {

namespace {

constexpr int kEntryLimit = 20000;  // entries examined per scan; the walk stops at the next one
constexpr int kDeepestLevel = 6;    // an entry directly inside the root is at level 1

constexpr std::array<std::string_view, 4> kDataExtensions = {"xrk", "xrz", "vbo", "csv"};
constexpr std::array<std::string_view, 5> kVideoExtensions = {"mp4", "mov", "m4v", "mkv", "avi"};

// "data", "video", or empty for a name the scan does not keep.
std::string_view kindOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const auto ext = name.substr(dot + 1);
  char lower[8];
  if (ext.size() > sizeof lower) return {};
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view e(lower, ext.size());
  for (auto d : kDataExtensions)
    if (e == d) return "data";
  for (auto v : kVideoExtensions)
    if (e == v) return "video";
  return {};
}

// Whole seconds, truncated toward zero (so also for times before 1970).
std::int64_t wholeSeconds(const struct timespec& t) {
  std::int64_t s = t.tv_sec;
  if (s < 0 && t.tv_nsec > 0) ++s;
  return s;
}

struct Candidate {
  std::string folder;  // relative to the root
  std::string name;
  std::int64_t size;
  std::int64_t mtime;
  std::string_view kind;
};

class Walk {
 public:
  std::vector<Candidate> found;

  // Lists the open folder `fd` (taken over and closed here), whose entries are at `level`.
  // Returns false once the entry limit is reached.
  bool folder(int fd, const std::string& relative, int level) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return true;  // an unreadable folder is left out
    }
    bool keepWalking = true;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // Hidden entries (and "." and "..") are not part of the walk at all.
      if (name.empty() || name[0] == '.') continue;
      if (++count_ > kEntryLimit) {
        keepWalking = false;
        break;
      }
      if (level > kDeepestLevel) continue;  // counted, never considered nor descended into

      const std::string_view kind = kindOf(name);
      unsigned char type = entry->d_type;
      struct stat st {};
      bool haveStat = false;
      if (!kind.empty() || type == DT_UNKNOWN) {
        // The link itself is examined, never what it points to.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        // A folder named like a data file (session.vbo) is walked, not kept.
        const int child =
            ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        std::string sub = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
        if (!folder(child, sub, level + 1)) {
          keepWalking = false;
          break;
        }
        continue;
      }
      if (kind.empty() || !haveStat || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
      found.push_back({relative, std::string(name), static_cast<std::int64_t>(st.st_size),
                       wholeSeconds(st.st_mtim), kind});
    }
    ::closedir(dir);
    return keepWalking;
  }

 private:
  int count_ = 0;
};

}  // namespace

DriveScan scanDrive(const std::string& rootPath, const std::string& label, MacHub& hub) {
  DriveScan scan{withoutTrailingSlashes(rootPath), label, {}};
  const int fd = ::open(scan.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return scan;  // a missing or unreadable root holds no files

  Walk walk;
  walk.folder(fd, "", 1);
  // Oldest first; files of the same second keep the order the walk met them in.
  std::stable_sort(walk.found.begin(), walk.found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });

  const std::string base = scan.root == "/" ? "" : scan.root;
  scan.files.reserve(walk.found.size());
  for (auto& c : walk.found) {
    std::string path = base + "/";
    if (!c.folder.empty()) path += c.folder + "/";
    path += c.name;
    const std::int64_t id = hub.registerFile(path);
    scan.files.push_back({id, std::move(c.name), std::move(c.folder), c.size, c.mtime, std::string(c.kind)});
  }
  return scan;
}

nlohmann::json scanPayload(const DriveScan& scan) {
  auto files = nlohmann::json::array();
  for (const auto& f : scan.files) {
    files.push_back({{"id", f.id},
                     {"name", f.name},
                     {"folder", f.folder},
                     {"size", f.size},
                     {"mtime", f.mtime},
                     {"kind", f.kind}});
  }
  return {{"root", scan.root}, {"label", scan.label}, {"files", std::move(files)}};
}

}  // namespace lw
