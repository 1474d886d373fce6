/*
 * Turns the journal of keeps in flight to and from JSON, and at start reconciles its records with
 * the folders and the library's list. Settling first sorts the records by what the disk shows:
 * copy still under its temporary name, copy in place but not listed, or nothing left to do. All of
 * them go back into the journal, the list is saved if it changed, and a spawned task deletes
 * files, waits for that save and then strikes out the settled records. That order lets a later
 * start repeat the work if the process ends midway.
 */
#include "kept/keep_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/log.h"
#include "support/main_loop.h"

namespace lw {

namespace {

using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

// A name inside one folder: never "", ".", "..", nor anything with a slash or a NUL.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<std::string> stringAt(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The parser stores non-negative integers as unsigned, so 5 takes the first branch and -5 the
// second. 9223372036854775808 is refused, as the cast would turn it negative.
std::optional<std::int64_t> intAt(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// A negative, fractional or non-numeric value reads the same as a missing key.
std::optional<std::uint64_t> unsignedAt(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Inode numbers are unique only within one device, so both must match. lstat does not follow a
// symbolic link, so a link at this path is not taken for the copy.
bool sameFile(const std::string& path, std::uint64_t device, std::uint64_t inode) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Deletes the copies a crash cut short, off the main loop, then takes the settled records out of the
// journal: those whose copy is gone, and those listed anew once the state file holds them.
Task<void> finishSettling(KeptLibrary& library, std::vector<std::string> parts,
                          std::vector<std::string> listed, std::vector<std::string> dropped) {
  // The library may be destroyed during a wait, so this is checked before it is touched again.
  const auto life = library.lifetime();
  const std::string keeping = library.folder + "/" + kKeepingFolder;
  std::vector<std::string> paths;
  for (const auto& part : parts) paths.push_back(keeping + "/" + part);
  auto removal = library.fileDeleter().remove(std::move(paths));
  co_await removal;
  if (life.expired()) co_return;
  int error = 0;
  if (!listed.empty()) {
    auto written = library.durable();
    // A listed record may leave the journal only once the state file holds its item; otherwise a
    // crash in between would lose both. When the write fails, the record stays.
    error = co_await written;
    if (life.expired()) co_return;
  }
  auto settled = [&](const KeepRecord& r) {
    const auto in = [&](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), r.part) != names.end();
    };
    return in(parts) || in(dropped) || (error == 0 && in(listed));
  };
  auto& journal = library.keepJournal();
  // Erases by part name instead of clearing, so records that joined the journal during the waits
  // stay.
  std::erase_if(journal.records, settled);
  auto saved = journal.save();
  co_await saved;
}

}  // namespace

std::string encodeKeepRecords(const std::vector<KeepRecord>& records) {
  Ordered keeps = Ordered::array();
  for (const auto& r : records) {
    Ordered item;
    item["vid"] = r.item.vid;
    item["sid"] = r.item.sid;
    item["name"] = r.item.name;
    item["size"] = r.item.size;
    item["file"] = r.item.file;
    item["token"] = r.item.token;
    item["added"] = r.item.added;
    Ordered o;
    o["part"] = r.part;
    // Written as a pair or not at all, since decoding refuses one without the other.
    if (r.device && r.inode) {
      o["device"] = *r.device;
      o["inode"] = *r.inode;
    }
    o["item"] = std::move(item);
    keeps.push_back(std::move(o));
  }
  Ordered root;
  root["keeps"] = std::move(keeps);
  return root.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// One malformed record refuses the whole text, not just that record.
std::optional<std::vector<KeepRecord>> decodeKeepRecords(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::exception&) {
    log::caught(log::Level::warning, "reading the keeps in progress");
    return std::nullopt;
  }
  if (!root.is_object() || !root.contains("keeps") || !root["keeps"].is_array()) return std::nullopt;
  std::vector<KeepRecord> records;
  for (const auto& o : root["keeps"]) {
    if (!o.is_object() || !o.contains("item") || !o["item"].is_object()) return std::nullopt;
    const Json& i = o["item"];
    auto part = stringAt(o, "part");
    auto vid = stringAt(i, "vid"), sid = stringAt(i, "sid"), name = stringAt(i, "name");
    auto file = stringAt(i, "file"), token = stringAt(i, "token");
    auto size = intAt(i, "size");
    const auto added = i.find("added");
    if (!part || !vid || !sid || !name || !file || !token || !size || added == i.end() || !added->is_number())
      return std::nullopt;
    KeepRecord r;
    r.part = std::move(*part);
    r.item.vid = std::move(*vid);
    r.item.sid = std::move(*sid);
    r.item.name = std::move(*name);
    r.item.size = *size;
    r.item.file = std::move(*file);
    r.item.token = std::move(*token);
    r.item.added = added->get<double>();
    r.device = unsignedAt(o, "device");
    r.inode = unsignedAt(o, "inode");
    // An inode of 7 beside a device of -1 ends here, because the device read as missing. Settling
    // relies on this: it tests the inode alone before using both.
    if (r.device.has_value() != r.inode.has_value()) return std::nullopt;
    records.push_back(std::move(r));
  }
  return records;
}

// The parameter has been moved from by the time the writer is built, so the writer takes path_,
// which must stay declared before it.
KeepJournal::KeepJournal(std::string path) : path_(std::move(path)), writer_(path_, 0600, true) {}

std::vector<KeepRecord> KeepJournal::read() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return decodeKeepRecords(text.str()).value_or(std::vector<KeepRecord>{});
}

Task<int> KeepJournal::save() {
  std::string text;
  try {
    text = encodeKeepRecords(records);
  } catch (...) {
    log::caught(log::Level::warning, "encoding the keeps in progress");
    // Callers expect 0 or an errno, so a failed encoding is reported like a failed write.
    co_return EIO;
  }
  auto landed = writer_.landed(writer_.write(std::move(text)));
  co_return co_await landed;
}

void settleKeepsInFlight(KeptLibrary& library, std::vector<KeepRecord> records) {
  if (records.empty()) return;
  const std::string keeping = library.folder + "/" + kKeepingFolder;
  std::vector<std::string> parts, listed, dropped;
  for (const auto& r : records) {
    const auto final = library.pathOf(r.item);
    // A record naming something that is not a plain file name in the app's folders was not written
    // by the app: nothing is done with it.
    if (!plainName(r.part) || !final) {
      dropped.push_back(r.part);
      continue;
    }
    if (exists(keeping + "/" + r.part)) {
      // Never renamed into place: the copy goes, whatever the list holds stays as it is.
      parts.push_back(r.part);
      continue;
    }
    // Renamed into place (the file there is the very copy), but the list may not say so yet.
    if (r.inode && sameFile(*final, *r.device, *r.inode) && !library.item(r.item.vid, r.item.token)) {
      // With a1/t1 listed and a record for a1/t2 whose copy is in place, a1/t1 goes and a1/t2 is
      // appended. Had a1/t2 been listed already, the record would just be dropped.
      std::erase_if(library.items, [&](const Item& earlier) { return earlier.vid == r.item.vid; });
      library.items.push_back(r.item);
      listed.push_back(r.part);
      continue;
    }
    // No temporary copy is left, and the final name holds another file or none, the record has no
    // inode, or the item is listed already.
    dropped.push_back(r.part);
  }
  library.keepJournal().records = std::move(records);
  // Must come before the spawn: the task waits for the latest write, which has to include these
  // items.
  if (!listed.empty()) library.save();
  spawn(finishSettling(library, std::move(parts), std::move(listed), std::move(dropped)));
}

}  // namespace lw
