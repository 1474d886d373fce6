#pragma once
// FUSE mounts for end-to-end tests: a card image through fusefat or a folder through bindfs, mounted
// under the test's HOME, where GIO announces it as a card or a stick going in.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace lw::e2e {

// A tool in PATH or in the system folders that root's tools live in; "" when there is none.
std::string findTool(const std::string& name);

// One FUSE file system, run in the foreground so it is stopped by its own pid. Unmounted when it goes,
// also after a failed assertion.
class FuseMount {
 public:
  // `name` names the program in errors and its log (logs/NAME.log).
  FuseMount(Harness& h, std::string name, std::filesystem::path mountPoint);
  ~FuseMount() { unmount(); }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  // Mounts at another point from now on (made when missing); call while unmounted.
  void moveTo(std::filesystem::path mountPoint);

  // Runs `argv` (the FUSE program in the foreground, the mount point among its arguments) and waits
  // until the mount point is mounted; throws when the program ends first or the wait runs out.
  void mount(const std::vector<std::string>& argv);
  // fusermount -u (lazily when the point is busy), then stops the program. Nothing when not mounted.
  void unmount();
  // A mount point sits on another device than its parent folder.
  bool mounted() const;

 private:
  Harness& h_;
  std::string name_;
  std::filesystem::path mountPoint_;
  std::unique_ptr<Process> process_;
};

}  // namespace lw::e2e
