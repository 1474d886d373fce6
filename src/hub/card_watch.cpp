#include "hub/card_watch.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "hub/folder_pick.h"
#include "hub/mac_hub.h"
#include "importer/drive_scan.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/unicode.h"

namespace lw {

namespace {

constexpr std::size_t kTitleLimit = 80;
constexpr std::size_t kBodyLimit = 200;

// A random (version 4) UUID in its standard lower-case text form, from the system's CSPRNG.
std::optional<std::string> randomUUID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

// The application is in front and its main window can be seen.
bool mainWindowInView(MacHub& hub) {
  auto* shell = hub.platform().shell;
  return shell && shell->isActive() && hub.shownMainWindow();
}

}  // namespace

void installCardWatch(MacHub& hub) {
  hub.setVolumeMountedHandler([](MacHub& h, const std::string& rootPath) { volumeMounted(rootPath, h); });
}

void volumeMounted(const std::string& rootPath, MacHub& hub) {
  if (!hub.watch().get()) return;
  const std::string name = lastPathComponent(rootPath);

  if (!rememberedAccess(rootPath, hub)) {
    postNotification("Card plugged in: " + name,
                     "Open Lapwarden and choose Import to read it (once per card).", hub);
    hub.setPendingAsk(rootPath);
    return;
  }

  // The volume's own root is scanned, whichever folder on it was picked.
  DriveScan scan = scanDrive(rootPath, name, hub);
  if (scan.files.empty()) return;

  if (mainWindowInView(hub)) {
    hub.emit("drive-found", scanPayload(scan));
    return;
  }

  const std::size_t count = scan.files.size();
  hub.addPending(std::move(scan));
  postNotification("Lapwarden found new data",
                   name + " \u00B7 " + std::to_string(count) + " files. Click to import.", hub);
}

void postNotification(const std::string& title, const std::string& body, MacHub& hub,
                      const std::string& replaceKey, std::function<void(bool taken)> taken) {
  auto* notifier = hub.platform().notifier;
  const auto id = notifier ? randomUUID() : std::nullopt;
  if (!id) {  // a notification that cannot be posted is lost silently
    if (taken) taken(false);
    return;
  }
  try {
    notifier->post(*id, graphemePrefix(title, kTitleLimit), graphemePrefix(body, kBodyLimit), replaceKey,
                   std::move(taken));
  } catch (...) {
    // The outcome of posting is not checked.
    log::caught(log::Level::info, "posting a notification");
  }
}

}  // namespace lw
