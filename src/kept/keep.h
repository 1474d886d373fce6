#pragma once
// Copying a video the page picked into the library, then listing it as waiting for upload.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/main_loop.h"
#include "support/task.h"

namespace lw {

class KeptLibrary;

// 1 to 64 user-perceived characters, each a letter or number (by its base character) or "-".
bool isVideoId(std::string_view text);
// 1 to 200 user-perceived characters of any kind.
bool isUploadToken(std::string_view text);
// The extension of a file name, lower-cased; "mp4" when it has none.
std::string keptExtension(std::string_view fileName);

inline constexpr std::size_t kCopyBlock = 4 * 1024 * 1024;

// What one copy needs, as plain values.
struct CopyJob {
  std::string source;
  std::string temporary;  // a new file: never one that is there already
  std::string destination;
  std::int64_t size = 0;  // measured before copying
  // The destination is the earlier copy this one replaces. Otherwise nothing may be there: a file that
  // appeared meanwhile is never replaced, the copy fails instead.
  bool replace = true;
};

// Which file a copy is: the same device and inode after its rename.
struct CopiedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Copies source into a new temporary file in blocks and flushes it to the device. `report` gets the
// bytes copied so far after a block, at most every quarter second and first after the first block.
// Throws FileError for a platform failure and BridgeError "The video changed while copying. Try
// again." when the byte count differs from `size`; a temporary file it made is deleted then. Runs off
// the main loop.
CopiedFile copyToTemporary(const CopyJob& job, const std::function<void(std::int64_t copied)>& report,
                           Clock::time_point (*now)() = &Clock::now);
// Renames the temporary file to the destination in one step (an earlier copy there is replaced, never
// deleted first) and syncs the folder. Throws FileError, after deleting the temporary file.
void placeCopy(const CopyJob& job);
// Both, one after the other.
void copyVideo(const CopyJob& job, const std::function<void(std::int64_t copied)>& report,
               Clock::time_point (*now)() = &Clock::now);

// Validates, checks the free space, copies off the main loop and lists the new item. Throws BridgeError
// or FileError with the text the page shows.
Task<void> keep(KeptLibrary& library, std::string source, std::string vid, std::string sid,
                std::string token);

}  // namespace lw
