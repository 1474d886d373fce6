#include "hub/folder_pick.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "hub/mac_hub.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/turns.h"

namespace lw {

namespace {

constexpr const char* kPickMessage = "Pick the logger card, USB drive or folder";
constexpr const char* kPickAcceptLabel = "Import";
// The stored form of a volume's root itself, below the root.
constexpr const char* kVolumeRoot = ".";

std::optional<std::string> uuidOf(const std::string& path, MacHub& hub) {
  auto* identity = hub.platform().volumeIdentity;
  if (!identity) return std::nullopt;
  try {
    auto uuid = identity->volumeUUID(path);
    if (uuid && !uuid->empty()) return uuid;
  } catch (...) {
    // A volume whose identity cannot be read is keyed by the path, like one without a UUID.
    log::caught(log::Level::info, "reading the UUID of a volume");
  }
  return std::nullopt;
}

// What is stored for a chosen folder. On a volume known by its UUID: the folder below the volume's
// root ("." for the root), since the same card mounts elsewhere next time ("NO NAME1", /media/USER/…).
// Otherwise, and wherever the volume's root cannot be found: the absolute path.
std::string storedFolder(const std::string& chosen, bool keyedByUUID, MacHub& hub) {
  if (!keyedByUUID) return chosen;
  std::optional<VolumePlace> place;
  try {
    place = hub.platform().volumeIdentity->placeOnVolume(chosen);
  } catch (...) {
    log::caught(log::Level::info, "finding the place of a folder on its volume");
    place.reset();
  }
  if (!place) return chosen;
  return place->relative.empty() ? kVolumeRoot : withoutTrailingSlashes(place->relative);
}

}  // namespace

std::string bookmarkKey(const std::string& path, MacHub& hub) {
  const auto uuid = uuidOf(path, hub);
  return "bm:" + (uuid ? *uuid : path);
}

std::optional<std::string> rememberedAccess(const std::string& volumeRoot, MacHub& hub) {
  const std::string root = withoutTrailingSlashes(volumeRoot);
  const auto stored = hub.settings().get(bookmarkKey(root, hub));
  if (!stored || !stored->is_string()) return std::nullopt;
  std::string folder = stored->get<std::string>();
  if (folder.empty()) return std::nullopt;
  // An absolute path is a folder keyed by its path, or remembered before folders were kept below
  // their volume's root; anything else lies below the root the volume has now.
  if (folder.front() != '/') folder = folder == kVolumeRoot ? root : (root == "/" ? "" : root) + "/" + folder;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  return folder;
}

Task<std::optional<DriveScan>> pickAndScan(MacHub& hub) {
  auto* picker = hub.platform().folderPicker;
  FolderPickRequest request{kPickMessage, kPickAcceptLabel, std::nullopt};
  if (!picker) {
    hub.takePendingAsk();
    co_return std::nullopt;
  }
  // One chooser at a time, as with a modal panel: a second pick opens once the first is answered.
  auto turn = hub.chooserTurns().wait();
  co_await turn;
  Turns::Holder holding(hub.chooserTurns());
  request.startFolder = hub.takePendingAsk();
  auto pick = picker->pickFolder(std::move(request));
  const auto picked = co_await pick;
  holding.release();
  if (!picked || picked->empty()) co_return std::nullopt;

  const std::string chosen = withoutTrailingSlashes(*picked);
  const bool keyedByUUID = uuidOf(chosen, hub).has_value();
  // No sandbox here: the durable reference to the folder is its path. A settings write that fails
  // is absorbed by the store; the scan goes on either way.
  hub.settings().set(bookmarkKey(chosen, hub), storedFolder(chosen, keyedByUUID, hub));
  // The page hears of the pick once the folder is remembered on disk.
  const auto life = hub.life();
  auto stored = hub.settings().written();
  co_await stored;
  if (life.expired()) co_return std::nullopt;
  co_return scanDrive(chosen, lastPathComponent(chosen), hub);
}

}  // namespace lw
