#include "importer/folder_pick.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "hub/mac_hub.h"

namespace lw {

namespace {

constexpr const char* kPickMessage = "Pick the logger card, USB drive or folder";
constexpr const char* kPickAcceptLabel = "Import";

// "/a/b/" → "/a/b"; "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string lastPathComponent(const std::string& path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  if (trimmed == "/") return trimmed;
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string bookmarkKey(const std::string& path, MacHub& hub) {
  std::optional<std::string> uuid;
  if (auto* identity = hub.platform().volumeIdentity) {
    try {
      uuid = identity->volumeUUID(path);
    } catch (...) {
      // A volume whose identity cannot be read is keyed by the path, like one without a UUID.
    }
  }
  if (uuid && !uuid->empty()) return "bm:" + *uuid;
  return "bm:" + path;
}

std::optional<std::string> rememberedAccess(const std::string& volumeRoot, MacHub& hub) {
  const auto stored = hub.settings().get(bookmarkKey(withoutTrailingSlashes(volumeRoot), hub));
  if (!stored || !stored->is_string()) return std::nullopt;
  auto folder = stored->get<std::string>();
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) return std::nullopt;
  return folder;
}

Task<std::optional<DriveScan>> pickAndScan(MacHub& hub) {
  FolderPickRequest request{kPickMessage, kPickAcceptLabel, std::nullopt};
  request.startFolder = std::exchange(hub.pendingAsk, std::nullopt);

  auto* picker = hub.platform().folderPicker;
  if (!picker) co_return std::nullopt;
  const auto picked = co_await picker->pickFolder(std::move(request));
  if (!picked || picked->empty()) co_return std::nullopt;

  const std::string chosen = withoutTrailingSlashes(*picked);
  // No sandbox here: the durable reference to the folder is its absolute path. A settings write
  // that fails is absorbed by the store; the scan goes on either way.
  hub.settings().set(bookmarkKey(chosen, hub), chosen);
  co_return scanDrive(chosen, lastPathComponent(chosen), hub);
}

}  // namespace lw
