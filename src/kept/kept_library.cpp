#include "kept/kept_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "kept/keep.h"
#include "kept/keep_journal.h"
#include "support/atomic_file.h"
#include "support/log.h"
#include "support/main_loop.h"
#include "support/user_folders.h"

namespace lw {

namespace {

using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> readString(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A whole number that fits a signed 64-bit integer; 12.5, 12.0 and 2^63 do not.
std::optional<std::int64_t> readInt(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Any JSON number, as long as it is finite (a value that cannot be written back is refused).
std::optional<double> readNumber(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<bool> readBool(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<Item> decodeItem(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  Item item;
  auto vid = readString(o, "vid");
  auto sid = readString(o, "sid");
  auto name = readString(o, "name");
  auto size = readInt(o, "size");
  auto file = readString(o, "file");
  auto token = readString(o, "token");
  auto sent = readInt(o, "sent");
  auto added = readNumber(o, "added");
  if (!vid || !sid || !name || !size || !file || !token || !sent || !added) return std::nullopt;
  item.vid = std::move(*vid);
  item.sid = std::move(*sid);
  item.name = std::move(*name);
  item.size = *size;
  item.file = std::move(*file);
  item.token = std::move(*token);
  item.sent = *sent;
  item.added = *added;
  // The optional keys may be left out; null counts as left out.
  if (const Json* d = member(o, "done_at"); d && !d->is_null()) {
    auto doneAt = readNumber(o, "done_at");
    if (!doneAt) return std::nullopt;
    item.done_at = *doneAt;
  }
  if (const Json* e = member(o, "error"); e && !e->is_null()) {
    auto error = readString(o, "error");
    if (!error) return std::nullopt;
    item.error = std::move(*error);
  }
  return item;
}

// Whole seconds, the fraction dropped toward zero; values beyond the 64-bit range stick to its ends.
std::int64_t wholeSeconds(double seconds) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (seconds >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

double systemSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {

// Appends JSON text byte for byte as nlohmann's compact dump writes it (non-UTF-8 text replaced), without
// building a tree first: a state file of thousands of items is written after every change.
class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  void string(std::string_view text) {
    // Most values (ids, tokens, file names) need no escaping at all; anything else goes the long way.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      out_.push_back('"');
      out_.append(text);
      out_.push_back('"');
    } else {
      scalar(Ordered(text));
    }
  }
  void integer(std::int64_t n) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, n);
    out_.append(text, end.ptr);
  }
  void number(double d) { scalar(Ordered(d)); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }

 private:
  void scalar(const Ordered& value) {
    nlohmann::detail::serializer<Ordered> writer(nlohmann::detail::output_adapter<char>(out_), ' ',
                                                 Ordered::error_handler_t::replace);
    writer.dump(value, false, false, 0);
  }
  std::string& out_;
};

}  // namespace

std::string encodeSaved(const Saved& saved) {
  std::string out;
  out.reserve(64 + saved.items.size() * 320);
  JsonText json(out);
  json.raw("{\"items\":[");
  bool first = true;
  for (const auto& item : saved.items) {
    json.raw(first ? "{\"vid\":" : ",{\"vid\":");
    first = false;
    json.string(item.vid);
    json.raw(",\"sid\":");
    json.string(item.sid);
    json.raw(",\"name\":");
    json.string(item.name);
    json.raw(",\"size\":");
    json.integer(item.size);
    json.raw(",\"file\":");
    json.string(item.file);
    json.raw(",\"token\":");
    json.string(item.token);
    json.raw(",\"sent\":");
    json.integer(item.sent);
    if (item.done_at) {
      json.raw(",\"done_at\":");
      json.number(*item.done_at);
    }
    json.raw(",\"added\":");
    json.number(item.added);
    if (item.error) {
      json.raw(",\"error\":");
      json.string(*item.error);
    }
    json.raw("}");
  }
  json.raw("],\"prefs\":{\"auto\":");
  json.boolean(saved.prefs.auto_);
  json.raw(",\"keep_days\":");
  json.integer(saved.prefs.keep_days);
  json.raw(",\"paused\":");
  json.boolean(saved.prefs.paused);
  json.raw("}}");
  return out;
}

std::optional<Saved> decodeSaved(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::exception&) {
    log::caught(log::Level::warning, "reading the kept videos' list");
    return std::nullopt;
  }
  if (!root.is_object()) return std::nullopt;
  const Json* items = member(root, "items");
  const Json* prefs = member(root, "prefs");
  if (!items || !items->is_array() || !prefs || !prefs->is_object()) return std::nullopt;
  Saved saved;
  for (const auto& o : *items) {
    auto item = decodeItem(o);
    if (!item) return std::nullopt;
    saved.items.push_back(std::move(*item));
  }
  auto autoUpload = readBool(*prefs, "auto");
  auto keepDays = readInt(*prefs, "keep_days");
  auto paused = readBool(*prefs, "paused");
  if (!autoUpload || !keepDays || !paused) return std::nullopt;
  saved.prefs = Prefs{*autoUpload, *keepDays, *paused};
  return saved;
}

std::string oneDecimal(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  if (end.ec != std::errc()) return "0.0";
  return std::string(text, end.ptr);
}

KeptPaths defaultKeptPaths() {
  return KeptPaths{videosFolder() + "/Lapwarden", appDataFolder() + "/kept-videos.json"};
}

std::optional<std::int64_t> freeSpaceAt(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(bytes > kMax ? kMax : bytes);
}

KeptLibrary::KeptLibrary(KeptPaths paths)
    : folder(std::move(paths.folder)),
      wallClock(systemSeconds),
      freeSpace(freeSpaceAt),
      stateFile_(std::move(paths.stateFile)),
      journal_(std::make_unique<KeepJournal>(parentOf(stateFile_) + "/keeps-in-progress.json")) {
  makeFolders(folder);  // a failure shows later, where the folder is used
}

KeptLibrary::~KeptLibrary() {
  // A loop waiting on this library ends at its next turn instead of at the end of its wait.
  woken = true;
}

void KeptLibrary::load() {
  makePrivateFolders(parentOf(stateFile_));
  // What a write cut short by the end of the process left; only one app runs at a time.
  removeLeftTemporaries(stateFile_);
  removeLeftTemporaries(journal_->path());
  // The file holds upload tokens; one written before it was kept private becomes private now.
  ::chmod(stateFile_.c_str(), 0600);
  auto inFlight = journal_->read();
  // Keeps in flight are settled only against a list that is known: no file at all is an empty library;
  // a file that is there but does not read may be mended, and then its keeps are settled.
  const bool known = [&] {
    std::ifstream in(stateFile_, std::ios::binary);
    if (!in) {
      struct stat st {};
      return ::stat(stateFile_.c_str(), &st) != 0 && errno == ENOENT;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    auto saved = decodeSaved(text.str());
    if (!saved) return false;
    items = std::move(saved->items);
    prefs = saved->prefs;
    return true;
  }();
  if (known)
    settleKeepsInFlight(*this, std::move(inFlight));
  else
    journal_->records = std::move(inFlight);  // written back with the next keep, settled at a later start
}

void KeptLibrary::save() {
  // This save holds the newest `sent` too.
  progressWaits_ = false;
  lastSave_ = mainLoop().now();
  std::string text;
  try {
    text = encodeSaved(Saved{items, prefs});
  } catch (...) {
    log::caught(log::Level::warning, "encoding the kept videos' list");
    return;  // nothing can be written; the next change tries again
  }
  writer_.write(std::move(text));
}

void KeptLibrary::saveProgress() {
  if (progressWaits_) return;  // the save that waits will hold this change too
  if (!lastSave_ || mainLoop().now() - *lastSave_ >= kProgressSaveEvery) {
    save();
    return;
  }
  progressWaits_ = true;
  armProgressSave();
}

void KeptLibrary::armProgressSave() {
  if (progressTimer_) return;
  progressTimer_ = true;
  const auto due = *lastSave_ + kProgressSaveEvery;
  const auto wait = std::max<Clock::duration>(due - mainLoop().now(), Clock::duration::zero());
  mainLoop().postAfter(wait, [life = life_.token(), this] {
    if (life.expired()) return;
    progressTimer_ = false;
    if (!progressWaits_) return;
    // A save came meanwhile: what moved since waits until that save is old enough.
    if (mainLoop().now() - *lastSave_ < kProgressSaveEvery) {
      armProgressSave();
      return;
    }
    save();
  });
}

void KeptLibrary::saveWaitingProgress() {
  if (progressWaits_) save();
}

Task<int> KeptLibrary::durable() { return writer_.landed(writer_.latest()); }

bool KeptLibrary::lists(const std::string& file) const {
  return std::any_of(items.begin(), items.end(), [&](const Item& item) { return item.file == file; });
}

void KeptLibrary::announce() {
  notifyViews();
  if (onChange) onChange();
}

void KeptLibrary::notifyViews() {
  // An observer may add another; walk by index over what was there.
  const std::size_t count = observers_.size();
  for (std::size_t i = 0; i < count; ++i) observers_[i]();
}

void KeptLibrary::observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

void KeptLibrary::startCopying(const std::string& vid, const std::string& file) {
  copying_.emplace(vid, file);
  notifyViews();
}

void KeptLibrary::endCopying(const std::string& vid) {
  copying_.erase(vid);
  notifyViews();
}

void KeptLibrary::setStatus(Status next) {
  status = std::move(next);
  notifyViews();
}

namespace {

// A hand-edited file name must never reach outside the folder.
bool plainFileName(const std::string& f) {
  return !(f.empty() || f == "." || f == ".." || f.find('/') != std::string::npos ||
           f.find('\0') != std::string::npos);
}

// What the snapshot looks for: the item's file name, or nothing (empty) for one pathOf refuses.
const std::string& lookedFor(const Item& item) {
  static const std::string none;
  return plainFileName(item.file) ? item.file : none;
}

}  // namespace

std::optional<std::string> KeptLibrary::pathOf(const Item& item) const {
  if (!plainFileName(item.file)) return std::nullopt;
  return folder + "/" + item.file;
}

namespace {

// Whether an item's file is in the folder right now. Each file is looked up in the folder itself, not
// along its whole path again; every call looks afresh, so "here" says what is on disk now. Holds plain
// values only, so it may run off the main loop.
class FileCheck {
 public:
  explicit FileCheck(std::string folder)
      : folder_(std::move(folder)), dir_(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~FileCheck() {
    if (dir_ >= 0) ::close(dir_);
  }
  FileCheck(const FileCheck&) = delete;
  FileCheck& operator=(const FileCheck&) = delete;
  // `file` is a plain file name (KeptLibrary::pathOf accepts it), or empty for one it refused.
  bool operator()(const std::string& file) const {
    if (file.empty()) return false;
    if (dir_ < 0) return fileExists(folder_ + "/" + file);
    struct stat st {};
    return ::fstatat(dir_, file.c_str(), &st, 0) == 0;
  }

 private:
  const std::string folder_;
  const int dir_;
};

// What the page's snapshot shows of one item, and the file to look for.
struct SnapshotRow {
  std::string vid;
  std::string sid;
  std::string name;
  std::int64_t size = 0;
  std::int64_t sent = 0;
  std::optional<double> done_at;
  double added = 0;
  std::optional<std::string> error;
  std::string file;  // empty when it is not a plain file name
};

// Everything the snapshot's text is written from, copied out of the library.
struct SnapshotValues {
  std::string folder;
  bool force = false;
  std::optional<std::int64_t> free;
  std::vector<SnapshotRow> rows;
  Prefs prefs;
  Status status;
};

std::string writeSnapshot(const SnapshotValues& v) {
  // Keys in the byte order the page's JSON text has them (the JSON library's objects are sorted).
  const FileCheck here(v.folder);
  std::string out;
  out.reserve(256 + v.rows.size() * 200);
  JsonText json(out);
  json.raw("{\"folder\":");
  json.string(v.folder);
  json.raw(",\"force\":");
  json.boolean(v.force);
  json.raw(",\"free\":");
  if (v.free)
    json.integer(*v.free);
  else
    json.raw("null");
  json.raw(",\"items\":[");
  bool first = true;
  for (const auto& item : v.rows) {
    json.raw(first ? "{\"added\":" : ",{\"added\":");
    first = false;
    json.integer(wholeSeconds(item.added));
    json.raw(",\"done_at\":");
    if (item.done_at)
      json.integer(wholeSeconds(*item.done_at));
    else
      json.raw("null");
    json.raw(",\"error\":");
    if (item.error)
      json.string(*item.error);
    else
      json.raw("null");
    json.raw(",\"here\":");
    json.boolean(here(item.file));
    json.raw(",\"name\":");
    json.string(item.name);
    json.raw(",\"sent\":");
    json.integer(item.sent);
    json.raw(",\"sid\":");
    json.string(item.sid);
    json.raw(",\"size\":");
    json.integer(item.size);
    json.raw(",\"vid\":");
    json.string(item.vid);
    json.raw("}");
  }
  json.raw("],\"prefs\":{\"auto\":");
  json.boolean(v.prefs.auto_);
  json.raw(",\"keep_days\":");
  json.integer(v.prefs.keep_days);
  json.raw(",\"paused\":");
  json.boolean(v.prefs.paused);
  json.raw("},\"status\":{\"active\":");
  if (v.status.active)
    json.string(*v.status.active);
  else
    json.raw("null");
  json.raw(",\"mbps\":");
  if (v.status.mbps)
    json.number(*v.status.mbps);
  else
    json.raw("null");
  json.raw(",\"note\":");
  json.string(v.status.note);
  json.raw("}}");
  return out;
}

}  // namespace

namespace {

std::shared_ptr<const SnapshotValues> valuesOf(const KeptLibrary& library) {
  auto values = std::make_shared<SnapshotValues>();
  values->folder = library.folder;
  values->force = library.force;
  values->free = library.freeSpace ? library.freeSpace(library.folder) : std::nullopt;
  values->prefs = library.prefs;
  values->status = library.status;
  values->rows.reserve(library.items.size());
  for (const auto& item : library.items)
    values->rows.push_back(SnapshotRow{item.vid, item.sid, item.name, item.size, item.sent, item.done_at,
                                       item.added, item.error, lookedFor(item)});
  return values;
}

Json treeOf(const SnapshotValues& v) {
  // Built member by member: the page gets this after every change, for every item of the list.
  Json list(Json::value_t::array);
  auto& entries = list.get_ref<Json::array_t&>();
  entries.reserve(v.rows.size());
  const FileCheck here(v.folder);
  for (const auto& item : v.rows) {
    Json entry(Json::value_t::object);
    auto& o = entry.get_ref<Json::object_t&>();
    o.emplace("vid", item.vid);
    o.emplace("sid", item.sid);
    o.emplace("name", item.name);
    o.emplace("size", item.size);
    o.emplace("sent", item.sent);
    o.emplace("done_at", item.done_at ? Json(wholeSeconds(*item.done_at)) : Json(nullptr));
    o.emplace("added", wholeSeconds(item.added));
    o.emplace("error", item.error ? Json(*item.error) : Json(nullptr));
    o.emplace("here", here(item.file));
    entries.push_back(std::move(entry));
  }
  Json snapshot{
      {"prefs", {{"auto", v.prefs.auto_}, {"keep_days", v.prefs.keep_days}, {"paused", v.prefs.paused}}},
      {"status",
       {{"active", v.status.active ? Json(*v.status.active) : Json(nullptr)},
        {"mbps", v.status.mbps ? Json(*v.status.mbps) : Json(nullptr)},
        {"note", v.status.note}}},
      {"force", v.force},
      {"folder", v.folder},
      {"free", v.free ? Json(*v.free) : Json(nullptr)},
  };
  snapshot.emplace("items", std::move(list));
  return snapshot;
}

}  // namespace

Json KeptLibrary::snapshot() const { return treeOf(*valuesOf(*this)); }

std::string KeptLibrary::snapshotText() const { return writeSnapshot(*valuesOf(*this)); }

std::function<std::string()> KeptLibrary::snapshotTextLater() const {
  return [values = valuesOf(*this)] { return writeSnapshot(*values); };
}

void KeptLibrary::setPrefs(std::optional<bool> autoUpload, std::optional<std::int64_t> keepDays,
                           std::optional<bool> paused) {
  if (autoUpload) prefs.auto_ = *autoUpload;
  if (keepDays) prefs.keep_days = std::clamp<std::int64_t>(*keepDays, 0, 3650);
  if (paused) {
    prefs.paused = *paused;
    if (*paused) force = false;
  }
  save();
  announce();
  woken = true;
}

void KeptLibrary::uploadNow() {
  prefs.paused = false;
  force = true;
  save();
  announce();
  woken = true;
}

namespace {

bool sameItem(const Item& a, const Item& b) {
  return a.vid == b.vid && a.sid == b.sid && a.name == b.name && a.size == b.size && a.file == b.file &&
         a.token == b.token && a.sent == b.sent && a.done_at == b.done_at && a.added == b.added &&
         a.error == b.error;
}

Task<void> settle(Task<bool> removal) { co_await removal; }

}  // namespace

Task<bool> KeptLibrary::remove(std::string vid) {
  const auto life = lifetime();
  Removal removal{++removals_, vid, 0, {}};
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].vid == vid) removal.taken.emplace_back(i, items[i]);
  std::erase_if(items, [&](const Item& item) { return item.vid == vid; });
  save();
  removal.number = writer_.latest();
  const std::uint64_t id = removal.id;
  removing_.push_back(std::move(removal));
  announce();

  auto written = writer_.landed(writer_.latest());
  const int error = co_await written;
  if (life.expired()) co_return false;
  const auto mine =
      std::find_if(removing_.begin(), removing_.end(), [&](const Removal& r) { return r.id == id; });
  if (mine == removing_.end()) co_return false;  // put back with an earlier removal whose save failed
  if (error != 0) {
    putBack(mine->number);
    co_return false;
  }
  std::vector<std::string> paths;
  for (const auto& [index, item] : mine->taken)
    if (const auto path = pathOf(item); path && std::find(paths.begin(), paths.end(), *path) == paths.end())
      paths.push_back(*path);
  removing_.erase(mine);
  if (!paths.empty()) {
    // Asked right before each name goes: a keep of this vid may have begun, or listed its copy, since.
    auto mayDelete = [this, life](const std::string& path) {
      return !life.expired() && !claimed(path.substr(folder.size() + 1));
    };
    spawn(deleter_.remove(std::move(paths), std::move(mayDelete)));
  }
  co_return true;
}

bool KeptLibrary::claimed(const std::string& file) const {
  for (const auto& [vid, writing] : copying_)
    if (writing == file) return true;
  return lists(file);
}

void KeptLibrary::putBack(std::uint64_t failed) {
  const auto failing = [&](const Removal& r) { return r.number <= failed; };
  // A vid kept again meanwhile has its newer item; the old one stays out (its file is the new copy).
  std::vector<bool> superseded;
  for (const auto& r : removing_)
    superseded.push_back(failing(r) && std::any_of(items.begin(), items.end(),
                                                   [&](const Item& item) { return item.vid == r.vid; }));
  // Undoing every pending removal, newest first, gives the list as it was before the oldest; the ones
  // whose save is still on its way are then done again, oldest first, so each item that goes back
  // lands at its place even when several removals failed at once.
  for (std::size_t k = removing_.size(); k-- > 0;) {
    if (superseded[k]) continue;
    for (const auto& [index, item] : removing_[k].taken)
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(index, items.size())), item);
  }
  std::vector<Removal> still;
  for (auto& r : removing_) {
    if (failing(r)) continue;
    std::vector<std::pair<std::size_t, Item>> taken;
    for (auto t = r.taken.rbegin(); t != r.taken.rend(); ++t) {  // the highest index first
      auto at = items.end();
      if (t->first < items.size() && sameItem(items[t->first], t->second))
        at = items.begin() + static_cast<std::ptrdiff_t>(t->first);
      else
        at = std::find_if(items.begin(), items.end(),
                          [&](const Item& item) { return sameItem(item, t->second); });
      if (at == items.end()) continue;
      taken.emplace_back(static_cast<std::size_t>(at - items.begin()), std::move(*at));
      items.erase(at);
    }
    std::reverse(taken.begin(), taken.end());
    r.taken = std::move(taken);
    still.push_back(std::move(r));
  }
  removing_ = std::move(still);
  save();
  announce();
}

Item* KeptLibrary::item(const std::string& vid, const std::string& token) {
  for (auto& it : items)
    if (it.vid == vid && it.token == token) return &it;
  return nullptr;
}

std::optional<std::string> KeptLibrary::videoFile(const std::string& vid) const {
  for (const auto& item : items) {
    if (item.vid != vid) continue;
    const auto path = pathOf(item);
    if (path && fileExists(*path)) return path;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string KeptLibrary::statusLine() const {
  long long count = 0;
  __int128 bytes = 0;
  for (const auto& item : items) {
    if (!item.waiting()) continue;
    ++count;
    const __int128 left = static_cast<__int128>(item.size) - item.sent;
    if (left >= 1) bytes += left;
  }
  if (count == 0) return "No videos waiting to upload";
  return "Videos waiting to upload: " + std::to_string(count) + " \u00B7 " +
         oneDecimal(static_cast<double>(bytes) / 1e9) + " GB";
}

void KeptLibrary::pruneExpired() {
  const std::int64_t keepDays = prefs.keep_days;
  const auto copy = items;
  for (const auto& item : copy) {
    if (!item.done_at) continue;
    const double now = wallClock ? wallClock() : systemSeconds();
    if (now > *item.done_at + static_cast<double>(keepDays) * 86400.0) spawn(settle(remove(item.vid)));
  }
}

}  // namespace lw
