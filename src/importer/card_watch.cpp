#include "importer/card_watch.h"

namespace lw {

// PLACEHOLDER until the card watch lands.
void installCardWatch(MacHub&) {}
void volumeMounted(const std::string&, MacHub&) {}
void setWatch(bool, MacHub&) {}
void postNotification(const std::string&, const std::string&, MacHub&) {}

}  // namespace lw
