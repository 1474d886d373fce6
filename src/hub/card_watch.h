#pragma once
// Noticing plugged-in cards, and the one poster of user notifications.
#include <functional>
#include <string>

namespace lw {

class MacHub;

// Routes the hub's mount notifications to volumeMounted; called once before the hub starts.
void installCardWatch(MacHub& hub);
void volumeMounted(const std::string& rootPath, MacHub& hub);
// Title cut to 80 and body to 200 user-perceived characters; a fresh random UUID per notification. With a
// `replaceKey` it takes the place of the last one posted under the same key (Notifier::post). `taken`,
// when given, hears once whether a notification server took it (false also when it could not be posted
// at all).
void postNotification(const std::string& title, const std::string& body, MacHub& hub,
                      const std::string& replaceKey = {}, std::function<void(bool taken)> taken = {});

}  // namespace lw
