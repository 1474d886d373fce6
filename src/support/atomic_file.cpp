/*
 * Replaces files so that a reader finds either the old contents or the complete new ones, and
 * prepares the folders they live in. writeFileAtomically fills a temporary file beside the target,
 * flushes it and renames it into place, with TempFile undoing the work on any early exit. The
 * temporary's name comes from temporaryPrefix, which removeLeftTemporaries also uses to find what
 * a killed process left behind. The write path reports failure by throwing with errno, while the
 * folder functions return false.
 */
#include "support/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace lw {

namespace {

// Reads errno itself, so it has to be called straight after the system call that failed, before
// another one can overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor and removes the temporary file unless the rename went through.
struct TempFile {
  int fd = -1;
  std::string path;
  bool renamed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!renamed && !path.empty()) ::unlink(path.c_str());
  }
};

// write() may accept fewer bytes than it was given, so the loop moves on by what was taken. A
// signal that interrupts it before any byte is written only causes a retry.
void writeAll(int fd, std::string_view contents, const std::string& path) {
  const char* at = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + path);
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string temporaryPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view contents, unsigned mode) {
  const std::filesystem::path target(path);
  std::string folder = target.parent_path().string();
  // A bare file name has an empty parent, which means the current directory.
  if (folder.empty()) folder = ".";

  TempFile temp;
  // Kept in the target's own folder because rename() cannot move a file across file systems.
  temp.path = (std::filesystem::path(folder) / (temporaryPrefix(target) + "XXXXXX")).string();
  temp.fd = ::mkstemp(temp.path.data());
  if (temp.fd < 0) {
    // No file was made, so the path is emptied to keep the destructor from unlinking the unfilled
    // pattern.
    temp.path.clear();
    fail("create temporary file for " + path);
  }
  // mkstemp makes the file 0600; give it the requested mode before any byte is in it.
  if (::fchmod(temp.fd, static_cast<mode_t>(mode)) != 0) fail("chmod " + temp.path);
  writeAll(temp.fd, contents, temp.path);
  if (::fsync(temp.fd) != 0) fail("fsync " + temp.path);
  const int fd = temp.fd;
  // Ownership is given up before close(), so a failing close is not followed by a second one in
  // the destructor.
  temp.fd = -1;
  if (::close(fd) != 0) fail("close " + temp.path);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) fail("rename " + temp.path + " to " + path);
  temp.renamed = true;

  // The rename is durable only once the folder's entry is on disk.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("open " + folder);
  const int synced = ::fsync(dir);
  // close() below may change errno, and the check after it needs the value fsync left.
  const int saved = errno;
  ::close(dir);
  errno = saved;
  // EINVAL means that the file system cannot sync a directory, which is not counted as a failure.
  if (synced != 0 && errno != EINVAL) fail("fsync " + folder);
}

bool makeFolders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  // create_directories also returns false when the folder already exists, so the answer comes from
  // looking at the path afterwards.
  return std::filesystem::is_directory(path, error);
}

bool makePrivateFolders(const std::string& path) {
  std::string sofar;
  std::size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 steps over the leading slash: "/a/b" gives "/a" first, then "/a/b"
    // when no slash is left.
    const std::size_t slash = path.find('/', at + 1);
    sofar = path.substr(0, slash);
    at = slash;
    if (sofar.empty() || sofar == "/") continue;
    // EEXIST also covers a plain file of that name; the stat below settles whether the full path
    // is a folder.
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);  // not ours: it stays as it is
  return true;
}

void removeLeftTemporaries(const std::string& path) {
  const std::filesystem::path target(path);
  std::string folder = target.parent_path().string();
  if (folder.empty()) folder = ".";
  const std::string prefix = temporaryPrefix(target);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // mkstemp's six characters after the prefix, nothing else.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix))
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace lw
