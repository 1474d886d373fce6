#include "bridge/command_table.h"
#include "bridge/file_access.h"
#include "hub/mac_hub.h"
#include "platform/bridge_message.h"

namespace lw {

namespace {

// The id is resolved on the main loop before any file work starts; an unknown id throws here.
std::string registeredPath(const Json& args, MacHub& hub) {
  return hub.fileURL(intArg(args, "id").value_or(-1));
}

Task<CommandResult> fileInfoCommand(Json args, MacHub& hub) {
  std::string path = registeredPath(args, hub);
  // A named awaiter: GCC 12 destroys a capturing lambda temporary inside co_await twice.
  auto work = background(Work::PageRead, [path = std::move(path)] { return fileInfo(path); });
  Json info = co_await work;
  co_return CommandResult{std::move(info)};
}

Task<CommandResult> readChunkCommand(Json args, MacHub& hub) {
  std::string path = registeredPath(args, hub);
  const std::int64_t offset = std::max<std::int64_t>(intArg(args, "offset").value_or(0), 0);
  const std::int64_t length =
      std::min(std::max<std::int64_t>(intArg(args, "len").value_or(0), 0), kMaxChunkLength);
  // The memory a reply may need is held from before its read until the reply has gone: with many reads
  // at once, the rest wait their turn instead of each holding its bytes.
  auto take = pageReadBytes().take(length);
  Budget::Lease lease = co_await take;
  auto work = background(
      Work::PageRead, [path = std::move(path), offset, length] { return readChunk(path, offset, length); });
  PageBytes bytes = co_await work;
  co_return CommandResult{std::move(bytes)};
}

}  // namespace

Budget& pageReadBytes() {
  static Budget budget{kPageReadBytesInFlight};
  return budget;
}

void registerFileCommands(CommandTable& table) {
  table.add("file_info", fileInfoCommand);
  table.add("read_chunk", readChunkCommand);
}

}  // namespace lw
