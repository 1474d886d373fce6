/*
 * Announces newly mounted local folders to subscribers, and finds for a path the mount that holds
 * it, its place below that mount and the file system's UUID. Both lookups resolve the path first,
 * then match it against this process's mount table, read afresh each time. The UUID is sought
 * through GIO, then among the by-uuid links, then on the device itself, and the first hit ends the
 * search. Signals are connected at the first subscribe, and delivery waits for a later main-loop
 * turn.
 */
#include "gtk/gio_volume_monitor.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/log.h"
#include "support/main_loop.h"

namespace lw::gtk {

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

struct GUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GUnref>;

// The path must exist: realpath fails on a missing or unreachable component, which gives nullopt.
// The comparisons below need symlink-free paths.
std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> rootPathOf(GMount* mount) {
  GRef<GFile> root(g_mount_get_root(mount));
  if (!root) return std::nullopt;
  GChars path(g_file_get_path(root.get()));
  if (!path) return std::nullopt;
  return std::string(path.get());
}

// mountinfo writes space, tab, newline and backslash as three octal digits after a backslash.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // The first digit stops at 3 so that the value fits one byte. For "\040" this gives (0 << 6)
      // | (4 << 3) | 0 = 32, a space. A backslash without three such digits is copied as it
      // stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<std::string> uuidFromGio(const std::string& mountPoint) {
  GVolumeMonitor* monitor = g_volume_monitor_get();
  GList* mounts = g_volume_monitor_get_mounts(monitor);
  std::optional<std::string> found;
  for (GList* item = mounts; item && !found; item = item->next) {
    auto* mount = G_MOUNT(item->data);
    // A mount without a local path yields nullopt, which equals no string, so it is skipped too.
    if (rootPathOf(mount) != mountPoint) continue;
    GChars uuid(g_mount_get_uuid(mount));
    // Some mounts carry no UUID of their own, so the volume behind the mount is asked next.
    if (!uuid) {
      GRef<GVolume> volume(g_mount_get_volume(mount));
      if (volume) uuid.reset(g_volume_get_uuid(volume.get()));
    }
    if (uuid && *uuid) found = std::string(uuid.get());
  }
  // The list holds a reference to each mount, released here together with the list. `found` is a
  // copy and stays valid.
  g_list_free_full(mounts, g_object_unref);
  g_object_unref(monitor);
  return found;
}

std::optional<std::string> uuidFromDiskLinks(const std::string& device) {
  static constexpr const char* kFolder = "/dev/disk/by-uuid";
  DIR* dir = opendir(kFolder);
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The link's name is the UUID and its target the device, so `device` must already be resolved
    // to compare equal. A dangling link resolves to nullopt and matches nothing.
    if (realPath(std::string(kFolder) + "/" + name) == device) {
      found = name;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Reads the superblock itself; opening the device needs root.
std::optional<std::string> uuidFromBlkid(const std::string& device) {
  struct stat info {};
  if (stat(device.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (!probe) return std::nullopt;
  std::optional<std::string> found;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  size_t length = 0;
  // A result of 0 means one clear match; nothing found, an ambivalent result or an error all leave
  // `found` empty. The value belongs to the probe, so it is copied before the probe is freed.
  if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 &&
      value && *value) {
    found = std::string(value);
  }
  blkid_free_probe(probe);
  return found;
}

// One line of /proc/self/mountinfo, with its escapes undone.
struct MountEntry {
  std::string mountPoint;
  std::string source;
};

// The mounts listed in mountinfo text, in listed order; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(const std::string& text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string field;
    while (fields >> field) parts.push_back(field);
    // id parent major:minor root mount-point options [optional…] - type source super-options
    std::size_t dash = 6;
    while (dash < parts.size() && parts[dash] != "-") ++dash;
    // The separator comes at index 6 at the earliest, after six fixed fields, and each optional
    // field moves it one further. The source is two past it: parts[8] with no optional field,
    // parts[9] with one.
    if (parts.size() < 6 || dash + 2 >= parts.size()) continue;
    // Escapes are undone only after splitting, so "/media/My\040Disk" counts as one field before
    // it becomes "/media/My Disk".
    mounts.push_back({unescapeMountField(parts[4]), unescapeMountField(parts[dash + 2])});
  }
  return mounts;
}

// The mount holding `resolvedPath` (absolute, no symlinks): the longest mount point that is a
// whole-component prefix; of mounts stacked on one point, the last listed.
std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& mounts,
                                       const std::string& resolvedPath) {
  const MountEntry* best = nullptr;
  for (const auto& mount : mounts) {
    const std::string& point = mount.mountPoint;
    // Root is tested apart because its point already ends in the slash that the last test looks
    // for. That test keeps /media/a from holding /media/ab/x, where the character after the prefix
    // is 'b'.
    const bool holds =
        point == "/" || resolvedPath == point ||
        (resolvedPath.size() > point.size() && resolvedPath.compare(0, point.size(), point) == 0 &&
         resolvedPath[point.size()] == '/');
    // Two holding points of equal length are the same point, so >= lets the later mount, which
    // covers the earlier, win.
    if (holds && (!best || point.size() >= best->mountPoint.size())) best = &mount;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace

GioVolumeMonitor::GioVolumeMonitor() : monitor_(g_volume_monitor_get()) {}

GioVolumeMonitor::~GioVolumeMonitor() {
  // Disconnected before the reference is dropped, since others may keep the monitor alive and the
  // handler holds a raw `this`.
  if (handler_) g_signal_handler_disconnect(monitor_, handler_);
  g_object_unref(monitor_);
}

void GioVolumeMonitor::subscribe(std::function<void(const std::string&)> onMounted) {
  subscribers_.push_back(std::move(onMounted));
  // One handler serves all subscribers; a second connection would announce each mount twice.
  if (!handler_)
    handler_ = g_signal_connect(monitor_, "mount-added", G_CALLBACK(&GioVolumeMonitor::onMountAdded), this);
}

// The subscriber list is copied at the signal, so one added before delivery does not hear of this
// mount. What the callbacks capture must stay valid even after this object is destroyed.
void GioVolumeMonitor::onMountAdded(GVolumeMonitor*, GMount* mount, gpointer self) {
  try {
    auto path = rootPathOf(mount);
    if (!path) return;  // a mount without a local folder is nothing the watch can read
    // Delivered from a fresh main-loop turn, with the subscribers copied, so nothing here has to
    // outlive this signal emission.
    mainLoop().post([subscribers = static_cast<GioVolumeMonitor*>(self)->subscribers_, path = *path] {
      for (const auto& subscriber : subscribers) {
        try {
          subscriber(path);
        } catch (...) {
          // A failing subscriber must not keep the others from hearing about the mount.
          log::caught(log::Level::warning, "telling of a new mount");
        }
      }
    });
  } catch (...) {
    // Nothing may escape into GLib.
    log::caught(log::Level::warning, "handling a new mount");
  }
}

namespace {

// The mount holding `resolvedPath`, from this process's mount table.
std::optional<MountEntry> currentMountHolding(const std::string& resolvedPath) {
  // If the table cannot be read, the text stays empty, no mount is parsed and the result is
  // nullopt.
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return mountHolding(parseMountInfo(text.str()), resolvedPath);
}

}  // namespace

std::optional<VolumePlace> LinuxVolumeIdentity::placeOnVolume(const std::string& path) {
  try {
    const auto resolved = realPath(path);
    if (!resolved) return std::nullopt;
    const auto mount = currentMountHolding(*resolved);
    if (!mount) return std::nullopt;
    // With mount point /media/usb, /media/usb/a/b leaves "/a/b" and then "a/b". With "/" the slash
    // is already cut off, and the mount point itself gives an empty string.
    std::string relative = resolved->substr(mount->mountPoint.size());
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    return VolumePlace{mount->mountPoint, relative};
  } catch (...) {
    log::caught(log::Level::info, "finding the volume of a folder");
    return std::nullopt;
  }
}

std::optional<std::string> LinuxVolumeIdentity::volumeUUID(const std::string& path) {
  try {
    const auto resolved = realPath(path);
    if (!resolved) return std::nullopt;
    const auto mount = currentMountHolding(*resolved);
    if (!mount) return std::nullopt;

    if (auto uuid = uuidFromGio(mount->mountPoint)) return uuid;
    // Only a source that is an absolute path can name a device; "tmpfs" or a network share like
    // "host:/dir" ends the search here.
    if (mount->source.empty() || mount->source.front() != '/') return std::nullopt;
    // The source may itself be a symlink, as /dev/mapper names often are, while the by-uuid
    // targets are compared fully resolved.
    const auto device = realPath(mount->source);
    if (!device) return std::nullopt;
    if (auto uuid = uuidFromDiskLinks(*device)) return uuid;
    return uuidFromBlkid(*device);
  } catch (...) {
    log::caught(log::Level::info, "reading the UUID of a volume");
    return std::nullopt;
  }
}

}  // namespace lw::gtk
