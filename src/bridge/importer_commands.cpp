/*
 * Registers the commands that let the page pick and scan a folder, switch the card watch and post
 * a notification. The handlers are captureless lambdas that pass the work to the hub's functions.
 */
#include "bridge/command_table.h"
#include "hub/card_watch.h"
#include "hub/folder_pick.h"
#include "hub/mac_hub.h"
#include "importer/drive_scan.h"

namespace lw {

void registerImporterCommands(CommandTable& table) {
  table.add("pick_and_scan", [](Json, MacHub& hub) -> Task<CommandResult> {
    const auto scan = co_await pickAndScan(hub);
    // Without a scan the page gets null, not an error.
    co_return scan ? CommandResult{scanPayload(*scan)} : CommandResult{Json(nullptr)};
  });
  table.add("set_watch", [](Json args, MacHub& hub) -> Task<CommandResult> {
    // A missing or unreadable "on" switches the watch on.
    hub.setWatch(boolArg(args, "on").value_or(true));
    co_return NoValue{};
  });
  table.add("notify", [](Json args, MacHub& hub) -> Task<CommandResult> {
    postNotification(stringArg(args, "title").value_or("Lapwarden"), stringArg(args, "body").value_or(""),
                     hub);
    co_return NoValue{};
  });
}

}  // namespace lw
