#pragma once
// Deletes files without holding up the main loop.
//
// Freeing a big file's blocks is the slow part of a deletion (ext4 takes about a quarter of a second
// for 4 GiB), and the kernel does it when the last reference to the file goes, not when its name does.
// So each name goes at once, on the main loop, while a descriptor (O_PATH) still holds the file; the
// descriptor is then closed, and the blocks freed, on a background thread. Because the name goes on the
// main loop, a check made there right before ("is this file still nobody's?") holds for the deletion
// too: nothing can be renamed over the name between the check and the unlink. A process that ends
// meanwhile loses nothing: the kernel frees the blocks of its unlinked files as it closes them.
//
// At most a few descriptors are held at a time, so a long list never eats into the process's file
// limit; the names behind them wait (and are checked) in their turn.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/task.h"

namespace lw {

class FileDeleter {
 public:
  // Descriptors held at once while their close is on its way.
  static constexpr int kHeldAtOnce = 8;

  FileDeleter();
  ~FileDeleter();
  FileDeleter(const FileDeleter&) = delete;
  FileDeleter& operator=(const FileDeleter&) = delete;

  // Deletes each path in order; a missing one is fine. `mayDelete`, when given, is asked on the main
  // loop right before each name goes; false leaves that file where it is. Ends once every name is gone
  // (or left); the space comes free afterwards, in the background.
  Task<void> remove(std::vector<std::string> paths, std::function<bool(const std::string&)> mayDelete = {});
  // Ends once the space of every file deleted so far is free again.
  Task<void> freed();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lw
