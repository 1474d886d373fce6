#pragma once
// Ties the kept library to the hub's start-up: restore, page events, the upload loop.
namespace lw {

class MacHub;

// Sets the hub's three kept start hooks; called once before the hub starts.
void installKept(MacHub& hub);

}  // namespace lw
