#include <string>

#include "bridge/command_table.h"
#include "bridge/web_hosts.h"
#include "hub/mac_hub.h"
#include "kept/keep.h"
#include "support/log.h"

namespace lw {

namespace {

Task<CommandResult> keepVideo(Json args, MacHub& hub) {
  const std::string source = hub.fileURL(intArg(args, "id").value_or(-1));
  auto run = keep(hub.kept(), source, stringArg(args, "vid").value_or(""),
                  stringArg(args, "sid").value_or(""), stringArg(args, "token").value_or(""));
  co_await run;
  co_return NoValue{};
}

// A read answers at once: building its snapshot is all it waits for. It may pass an event whose text is
// still being written; any change made since that event's values were taken sends another after it.
Task<CommandResult> keptList(Json, MacHub& hub) { co_return PageJsonText{hub.kept().snapshotText()}; }

// After a change, the snapshot is built off the main loop, which meanwhile goes on with the work the
// change started (an upload) and the page's other calls; the values it shows are those of now, and it
// goes to the page after the events taken before it and before those taken after.
Task<CommandResult> snapshotReply(MacHub& hub) {
  auto build = webHosts(hub).snapshots.job(Work::General, hub.kept().snapshotTextLater());
  // Named before it goes into the reply: GCC 12 mishandles a co_await inside an aggregate's braces.
  std::string text = co_await build;
  co_return PageJsonText{std::move(text)};
}

// The changes below reply once the state file holds them. A write that fails is absorbed, as every
// state-file write is: the change holds in memory and the next save carries it. False when the hub
// went away meanwhile (nobody is left to answer).
Task<bool> onDisk(MacHub& hub) {
  const auto life = hub.life();
  auto written = hub.kept().durable();
  co_await written;
  co_return !life.expired();
}

Task<CommandResult> keptPrefs(Json args, MacHub& hub) {
  hub.kept().setPrefs(boolArg(args, "auto"), intArg(args, "keepDays"), boolArg(args, "paused"));
  auto saved = onDisk(hub);
  if (!co_await saved) co_return NoValue{};
  auto reply = snapshotReply(hub);
  co_return co_await reply;
}

Task<CommandResult> keptUploadNow(Json, MacHub& hub) {
  hub.kept().uploadNow();
  auto saved = onDisk(hub);
  if (!co_await saved) co_return NoValue{};
  auto reply = snapshotReply(hub);
  co_return co_await reply;
}

// Replies once the removal is settled: on disk (its files on their way out), or put back because the
// disk took no save (the page's "kept-changed" then lists the item again).
Task<CommandResult> keptRemove(Json args, MacHub& hub) {
  auto removal = hub.kept().remove(stringArg(args, "vid").value_or(""));
  co_await removal;
  co_return NoValue{};
}

Task<CommandResult> keptOpenFolder(Json, MacHub& hub) {
  if (auto* workspace = hub.platform().workspace) {
    try {
      workspace->revealFolder(hub.kept().folder);
    } catch (...) {
      // Nothing to tell the page: the file manager simply did not come up.
      log::caught(log::Level::info, "showing the kept videos' folder");
    }
  }
  co_return NoValue{};
}

}  // namespace

void registerKeptCommands(CommandTable& table) {
  table.add("keep_video", keepVideo);
  table.add("kept_list", keptList);
  table.add("kept_prefs", keptPrefs);
  table.add("kept_upload_now", keptUploadNow);
  table.add("kept_remove", keptRemove);
  table.add("kept_open_folder", keptOpenFolder);
}

}  // namespace lw
