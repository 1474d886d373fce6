#pragma once
// The videos the page asked to keep: the list, its state file, the upload preferences and status.
// Lives on the main loop; background work gets plain values and never touches this object.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/file_deleter.h"
#include "support/lifetime.h"
#include "support/main_loop.h"
#include "support/state_writer.h"
#include "support/task.h"

namespace lw {

class KeepJournal;

// How often at most an upload's progress alone is written to the state file.
inline constexpr std::chrono::seconds kProgressSaveEvery{3};

// One kept video. The field order is the key order of its state-file form.
struct Item {
  std::string vid;
  std::string sid;
  std::string name;
  std::int64_t size = 0;
  std::string file;   // a file name inside the library's folder
  std::string token;  // names the upload on the service; never shown to the page
  std::int64_t sent = 0;
  std::optional<double> done_at;  // seconds since 1970; absent while waiting
  double added = 0;
  std::optional<std::string> error;

  bool waiting() const { return !done_at.has_value(); }
};

struct Prefs {
  bool auto_ = true;  // "auto" in the state file and the snapshot
  std::int64_t keep_days = 30;
  bool paused = false;
};

struct Status {
  std::optional<std::string> active;
  std::optional<double> mbps;
  std::string note;
};

// What the state file holds.
struct Saved {
  std::vector<Item> items;
  Prefs prefs;
};

// Compact JSON, keys in field order, "done_at" and "error" left out when absent.
std::string encodeSaved(const Saved& saved);
// Strict: a missing key, a value of the wrong type, a number that is not a whole 64-bit integer where
// one is expected or a number that is not finite rejects the whole text.
std::optional<Saved> decodeSaved(std::string_view text);

// Where the library keeps its videos and its state file.
struct KeptPaths {
  std::string folder;     // the videos; created at construction
  std::string stateFile;  // kept-videos.json; its folder is created when it is read or written
};
// The user's videos folder + "/Lapwarden", and kept-videos.json in the app's data folder.
KeptPaths defaultKeptPaths();

// A number with one digit after the point, whatever the process's locale ("2.5").
std::string oneDecimal(double value);

// Bytes available to the user on the volume holding `path` (statvfs f_bavail × f_frsize), if known.
std::optional<std::int64_t> freeSpaceAt(const std::string& path);

// The upload loop's wake-up flag: reads and assigns as a bool; setting it ends the loop's current wait at
// once, so a waiting loop needs no timer ticking in the meantime.
class WakeFlag {
 public:
  WakeFlag& operator=(bool on) {
    on_ = on;
    if (on && waiter_) std::exchange(waiter_, nullptr)();
    return *this;
  }
  operator bool() const { return on_; }
  // Called once, the next time the flag is set.
  void onSet(std::function<void()> waiter) { waiter_ = std::move(waiter); }

 private:
  bool on_ = false;
  std::function<void()> waiter_;
};

class KeptLibrary {
 public:
  explicit KeptLibrary(KeptPaths paths = defaultKeptPaths());
  ~KeptLibrary();
  KeptLibrary(const KeptLibrary&) = delete;
  KeptLibrary& operator=(const KeptLibrary&) = delete;

  // Replaces items and prefs with the state file's, when it reads cleanly; otherwise changes nothing.
  // With the list known (read, or no state file at all) the keeps a crash cut short are settled: their
  // recorded temporary copies are deleted and a copy already renamed into place is listed. Nothing
  // else in the folder is ever deleted here.
  void load();
  // Encodes now and writes in the background. Writes land in order; while one is on its way, later saves
  // are folded into the newest one.
  void save();
  // A save for a change that only moved an upload's `sent` forward: made at once when the last save is
  // kProgressSaveEvery old, else once it is (a save meanwhile carries it, and then none follows). Each
  // accepted chunk saving its whole list would cost a big library a write and a sync per chunk, for a
  // figure that is only shown: the next attempt starts from the service's count, whatever the file says.
  void saveProgress();
  // A progress save waits for its time: made now. The app calls it before it ends.
  void saveWaitingProgress();
  // Ends once everything saved so far is on disk: 0, or the errno of the write that failed.
  Task<int> durable();
  // The list changed: tells the views, then onChange.
  void announce();
  nlohmann::json snapshot() const;
  // The snapshot as the page's JSON text (pageJson(snapshot()), byte for byte), written straight out.
  std::string snapshotText() const;
  // The same in two steps, for a big list: the values it shows are taken now; the function returned
  // looks up each item's file and writes the text when it is called, on any thread (it holds plain
  // values only), so "here" says what is on disk then.
  std::function<std::string()> snapshotTextLater() const;
  void setPrefs(std::optional<bool> autoUpload, std::optional<std::int64_t> keepDays,
                std::optional<bool> paused);
  void uploadNow();
  // Takes every item of `vid` out of the list, saves and announces, all at once (an unknown vid too).
  // Their files are deleted only once the state without them is on disk, and in the background. If that
  // save fails, the items go back to their places in the list (saved and announced again) and their
  // files stay. A file that a keep in flight writes, or that an item lists by then, is never deleted.
  // True once the removal is on disk; false when it was put back or the library went away.
  Task<bool> remove(std::string vid);
  // The copy of the first item with this vid, when a file is there now.
  std::optional<std::string> videoFile(const std::string& vid) const;
  // The item kept as `vid` under `token`: a video kept again has a new token, so an older upload of it
  // no longer finds it.
  Item* item(const std::string& vid, const std::string& token);
  std::string statusLine() const;
  void pruneExpired();

  // Deletes the library's files off the main loop; start-up cleaning uses it too.
  FileDeleter& fileDeleter() { return deleter_; }

  // Sets the status and tells the views (the caller decides when onChange follows).
  void setStatus(Status next);
  // How the library says it changed: every change a view shows (announce, the status, a copy beginning
  // or ending, bytes starting or stopping to move, the metered switch) reaches the observers given here,
  // all through one path. The page hears of the list through onChange (announce) and of a copy's bytes
  // through onProgress.
  void observe(std::function<void()> observer);

  // The path of an item's file inside `folder`; nothing when its `file` is not a plain file name.
  std::optional<std::string> pathOf(const Item& item) const;
  const std::string& stateFile() const { return stateFile_; }
  // A state-file write is on its way.
  bool saving() const { return writer_.writing(); }
  StateWriter& stateWriter() { return writer_; }
  // The keeps in flight, recorded beside the state file before their copies start.
  KeepJournal& keepJournal() { return *journal_; }
  // Expires with this object; work that resumes later checks it before touching anything here.
  Lifetime::Token lifetime() const { return life_.token(); }

  std::vector<Item> items;
  Prefs prefs;
  Status status;
  bool force = false;
  std::function<void()> onChange;
  std::function<void(const nlohmann::json&)> onProgress;
  WakeFlag woken;
  const std::string folder;

  // Vids whose copy into the folder is running, with the file name it writes; a second keep of the same
  // vid waits for the first, and nothing deletes that file meanwhile.
  const std::map<std::string, std::string>& copying() const { return copying_; }
  // A copy began or ended: the views that follow the running work hear of it.
  void startCopying(const std::string& vid, const std::string& file);
  void endCopying(const std::string& vid);
  // Some item lists this file name.
  bool lists(const std::string& file) const;
  // An upload's chunk or complete request is on its way: bytes move. The views that follow the running
  // work hear of each change.
  bool sending() const { return sending_; }
  void setSending(bool on) {
    if (std::exchange(sending_, on) != on) notifyViews();
  }

  // The desktop reports the network as metered (a phone's hotspot): uploads nobody asked for wait on it,
  // unless the user lets them go on such networks.
  bool metered = false;
  bool uploadOnMetered() const { return uploadOnMetered_; }
  // The views that show the switch hear of each change.
  void setUploadOnMetered(bool on) {
    if (std::exchange(uploadOnMetered_, on) != on) notifyViews();
  }

  // Wall-clock time in seconds since 1970; tests set their own.
  std::function<double()> wallClock;
  // Free bytes on the volume of a path; tests set their own.
  std::function<std::optional<std::int64_t>(const std::string&)> freeSpace;

 private:
  // A removal whose save has not landed yet: what it took out of the list, each with its index in the
  // list as it was just before.
  struct Removal {
    std::uint64_t id;
    std::string vid;
    std::uint64_t number;  // the state write that holds it
    std::vector<std::pair<std::size_t, Item>> taken;
  };

  void notifyViews();
  // The removals up to and including write `failed` did not land: their items go back.
  void putBack(std::uint64_t failed);
  // `file` is written by a keep in flight or listed by an item.
  bool claimed(const std::string& file) const;

  void armProgressSave();

  std::string stateFile_;
  std::vector<std::function<void()>> observers_;
  std::map<std::string, std::string> copying_;
  // When the last save was made, and whether a progress save waits for its time (its timer set or not).
  std::optional<Clock::time_point> lastSave_;
  bool progressWaits_ = false;
  bool progressTimer_ = false;
  bool sending_ = false;
  bool uploadOnMetered_ = false;
  // Holds upload tokens: readable by the user alone, in a folder only the user can enter.
  StateWriter writer_{stateFile_, 0600, true};
  std::unique_ptr<KeepJournal> journal_;
  // Oldest first.
  std::vector<Removal> removing_;
  std::uint64_t removals_ = 0;
  FileDeleter deleter_;
  // Held weakly by background work that reports back after this object may be gone.
  Lifetime life_;
};

}  // namespace lw
