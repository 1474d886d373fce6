#pragma once
// The keeps in flight, written down before their copies start, so that a start after a crash removes
// exactly the temporary files the app made and finishes a replacement that already happened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kept/kept_library.h"
#include "support/state_writer.h"
#include "support/task.h"

namespace lw {

// The folder inside the library's folder that holds copies being written; only the app writes there.
inline constexpr const char* kKeepingFolder = ".keeping";

// One keep in flight.
struct KeepRecord {
  std::string part;  // file name of its copy inside the ".keeping" folder
  Item item;         // what it lists once the copy is in place; item.file is the copy's final name
  // Set once the copy is whole and about to be renamed over item.file: the copy's file, so that a start
  // can tell whether the rename happened (item.file is then this very file).
  std::optional<std::uint64_t> device;
  std::optional<std::uint64_t> inode;
};

// {"keeps":[{"part":…,"device":…,"inode":…,"item":{…}}]}: compact; strict when read.
std::string encodeKeepRecords(const std::vector<KeepRecord>& records);
std::optional<std::vector<KeepRecord>> decodeKeepRecords(std::string_view text);

class KeepJournal {
 public:
  // `path` holds upload tokens: it is written readable by the user alone.
  explicit KeepJournal(std::string path);
  const std::string& path() const { return path_; }

  // What the file holds; nothing when it is missing or does not read.
  std::vector<KeepRecord> read() const;
  // Writes `records` as they are now; ends once that content (or a newer one) is on disk: 0 or errno.
  Task<int> save();

  std::vector<KeepRecord> records;

 private:
  std::string path_;
  StateWriter writer_;
};

// At start, once the state file was read cleanly or is missing: the copies of keeps a crash cut short
// are deleted (on a background thread), and a copy already renamed into place is listed in place of the
// items it replaced. Records it could not settle stay for the next start.
void settleKeepsInFlight(KeptLibrary& library, std::vector<KeepRecord> records);

}  // namespace lw
