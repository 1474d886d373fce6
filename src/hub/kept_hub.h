#pragma once
// Ties the kept library to the hub's start-up: restore, page events, the upload loop.
namespace lw {

class MacHub;

// Sets the hub's three kept start hooks; called once before the hub starts.
void installKept(MacHub& hub);

// The switch "Upload on metered connections": kept in the settings; turned on, it ends a wait held for a
// metered network.
void setUploadOnMetered(bool on, MacHub& hub);

}  // namespace lw
