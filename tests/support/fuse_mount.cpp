/*
 * Runs a FUSE program as a child process and ties its life to a mount point. Mounting starts the
 * process and polls until the folder sits on another device than its parent; unmounting detaches
 * the folder first and stops the process after. Both rely on the same device check and on the
 * current mount point.
 */
#include "tests/support/fuse_mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lw::e2e {

namespace fs = std::filesystem;

std::string findTool(const std::string& name) {
  std::vector<std::string> folders = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
  // PATH folders go ahead of the fixed ones, which remain as a fallback when PATH has no sbin.
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');) folders.insert(folders.begin(), folder);
  }
  for (const auto& folder : folders)
    if (!folder.empty() && access((fs::path(folder) / name).c_str(), X_OK) == 0)
      return (fs::path(folder) / name);
  return {};
}

FuseMount::FuseMount(Harness& h, std::string name, fs::path mountPoint)
    : h_(h), name_(std::move(name)), mountPoint_(std::move(mountPoint)) {
  fs::create_directories(mountPoint_);
}

// Changes only the path that later calls use; a live mount stays where it is, so unmount before
// this.
void FuseMount::moveTo(fs::path mountPoint) {
  mountPoint_ = std::move(mountPoint);
  fs::create_directories(mountPoint_);
}

void FuseMount::mount(const std::vector<std::string>& argv) {
  Spawn spawn{argv, h_.baseEnv(), h_.root() / ("logs/" + name_ + ".log")};
  process_ = spawnProcess(name_, spawn);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!mounted()) {
    // An early exit fails at once instead of using up the whole wait.
    if (!process_->running()) throw std::runtime_error(name_ + " " + process_->describe());
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(name_ + " did not mount " + mountPoint_.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FuseMount::unmount() {
  if (!process_) return;
  // When the plain unmount fails, for instance because the folder is busy, -z detaches it lazily.
  if (mounted() && h_.run({findTool("fusermount"), "-u", mountPoint_.string()}).status != 0)
    h_.run({findTool("fusermount"), "-u", "-z", mountPoint_.string()});
  process_->stop();
  process_.reset();
}

bool FuseMount::mounted() const {
  struct stat point {
  }, parent{};
  // A failed stat counts as not mounted.
  return stat(mountPoint_.c_str(), &point) == 0 && stat(mountPoint_.parent_path().c_str(), &parent) == 0 &&
         point.st_dev != parent.st_dev;
}

}  // namespace lw::e2e
