#include "importer/drive_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/log.h"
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

// A file the walk may keep: listed with a kept extension, its size and time still to be read.
struct Candidate {
  std::size_t folder;  // index into Walk::folders
  std::string name;
  std::string_view kind;
  bool kept = false;  // a regular, non-empty file
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

struct Folder {
  std::string relative;    // to the root
  int fd = -1;             // open while candidates of it wait to be read
  bool listing = true;     // still being listed by the walk
  std::int64_t uses = -1;  // the last batch that reads candidates of it
};

// One candidate to read: the folder's descriptor and where the values go.
using Read = std::pair<int, Candidate*>;

void readValues(const std::vector<Read>& reads) {
  for (const auto& [fd, c] : reads) {
    struct stat st {};
    // The link itself is examined, never what it points to.
    if (::fstatat(fd, c->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    c->kept = true;
    c->size = static_cast<std::int64_t>(st.st_size);
    c->mtime = wholeSeconds(st.st_mtim);
  }
}

// Listing a folder is cheap; reading each file's values is what a scan spends its time on, in the
// kernel. The walk lists folders in order on this thread and hands the reads, in batches, to a few
// threads that run while it goes on listing. A batch touches only its own candidates (which never move:
// they live in a deque) and descriptors, and a folder is closed only once every batch that reads in it
// has been joined. All are joined before the scan returns.
class Walk {
 public:
  std::deque<Candidate> candidates;
  std::vector<Folder> folders;

  ~Walk() {
    joinAll();
    for (auto& f : folders)
      if (f.fd >= 0) ::close(f.fd);
  }

  // Lists the open folder `fd` (taken over here), whose entries are at `level`.
  // Returns false once the entry limit is reached.
  bool folder(int fd, std::string relative, int level) {
    const int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
      if (listFd >= 0) ::close(listFd);
      ::close(fd);
      return true;  // an unreadable folder is left out
    }
    const std::size_t index = folders.size();
    folders.push_back({std::move(relative), fd});
    ++open_;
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
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        // A folder named like a data file (session.vbo) is walked, not kept.
        const int child =
            ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        const std::string& here = folders[index].relative;
        std::string sub = here.empty() ? std::string(name) : here + "/" + std::string(name);
        if (!folder(child, std::move(sub), level + 1)) {
          keepWalking = false;
          break;
        }
        continue;
      }
      if (kind.empty() || type != DT_REG) continue;
      candidates.push_back({index, std::string(name), kind});
      pending_.emplace_back(fd, &candidates.back());
      folders[index].uses = nextBatch_;
      if (pending_.size() >= kBatch) dispatch();
    }
    ::closedir(dir);
    folders[index].listing = false;
    listed_.push_back(index);
    if (open_ >= kMostOpenFolders) {
      // Too many folders wait for their reads: let every read finish, so they can close.
      dispatch();
      joinAll();
    }
    return keepWalking;
  }

  // Reads whatever is still to be read; afterwards every candidate holds its values.
  void finish() {
    dispatch();
    joinAll();
  }

 private:
  // Candidates per batch, and batches running at once.
  static constexpr std::size_t kBatch = 1024;
  static constexpr std::size_t kMostReaders = 4;
  // Folders kept open for their reads; well below the usual limit of 1024 descriptors.
  static constexpr std::size_t kMostOpenFolders = 256;

  struct Batch {
    std::vector<Read> reads;
    std::thread thread;
  };

  void dispatch() {
    if (pending_.empty()) return;
    const std::size_t readers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostReaders);
    if (running_.size() >= readers) joinOldest();
    ++nextBatch_;
    auto batch = std::make_unique<Batch>();
    batch->reads = std::move(pending_);
    pending_.clear();
    try {
      batch->thread = std::thread(readValues, std::cref(batch->reads));
    } catch (const std::system_error&) {
      log::caught(log::Level::debug, "starting a reader thread");
      readValues(batch->reads);  // no thread to spare: read here
    }
    running_.push_back(std::move(batch));
  }

  void joinOldest() {
    if (running_.front()->thread.joinable()) running_.front()->thread.join();
    running_.pop_front();
    ++joined_;
    closeIdleFolders();
  }

  void joinAll() {
    while (!running_.empty()) joinOldest();
  }

  // Closes the listed folders that no batch still reads in.
  void closeIdleFolders() {
    std::erase_if(listed_, [this](std::size_t i) {
      Folder& f = folders[i];
      if (f.uses >= joined_) return false;
      ::close(f.fd);
      f.fd = -1;
      --open_;
      return true;
    });
  }

  int count_ = 0;
  std::vector<Read> pending_;                   // reads not yet handed to a batch
  std::deque<std::unique_ptr<Batch>> running_;  // oldest first
  std::int64_t nextBatch_ = 0;                  // the batch `pending_` will become
  std::int64_t joined_ = 0;                     // batches before this one are over
  std::vector<std::size_t> listed_;             // folders listed, their descriptor still open
  std::size_t open_ = 0;                        // folders with an open descriptor
};

}  // namespace

DriveScan scanDrive(const std::string& rootPath, const std::string& label, FileRegistrar& files) {
  DriveScan scan{withoutTrailingSlashes(rootPath), label, {}};
  const int fd = ::open(scan.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log::info("scan of ", label, ": cannot open ", scan.root, ": ", log::errorText(errno));
    return scan;  // a missing or unreadable root holds no files
  }

  Walk walk;
  walk.folder(fd, "", 1);
  walk.finish();
  std::vector<Candidate*> kept;
  kept.reserve(walk.candidates.size());
  for (auto& c : walk.candidates)
    if (c.kept) kept.push_back(&c);
  // Oldest first; files of the same second keep the order the walk met them in.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Candidate* a, const Candidate* b) { return a->mtime < b->mtime; });

  const std::string base = scan.root == "/" ? "" : scan.root;
  scan.files.reserve(kept.size());
  for (Candidate* c : kept) {
    const std::string& folder = walk.folders[c->folder].relative;
    std::string path = base;
    path.reserve(base.size() + folder.size() + c->name.size() + 2);
    path += '/';
    if (!folder.empty()) {
      path += folder;
      path += '/';
    }
    path += c->name;
    const std::int64_t id = files.registerFile(path);
    scan.files.push_back({id, std::move(c->name), folder, c->size, c->mtime, std::string(c->kind)});
  }
  log::info("scan of ", label, " (", scan.root, "): ", scan.files.size(), " files");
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
