/*
 * Leaves the command table it is handed untouched, adding no entries.
 */
#include "bridge/command_table.h"

namespace lw {

void registerImporterCommands(CommandTable&) {}

}  // namespace lw
