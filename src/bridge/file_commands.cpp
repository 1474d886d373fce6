#include "bridge/command_table.h"

namespace lw {

void registerFileCommands(CommandTable&) {}

}  // namespace lw
