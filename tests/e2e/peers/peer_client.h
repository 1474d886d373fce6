#pragma once
// What end-to-end tests use to drive the D-Bus peers of this folder and read what they recorded.
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace peer {

// Every JSON line of a record file written so far; a line still being written is left out.
inline std::vector<nlohmann::json> readRecords(const std::filesystem::path& file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline yet: not complete
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return records;
}

// The first record at or after index `since` that matches. `alive` is asked between polls; when it
// turns false, or nothing matched within `timeout`, this throws with `what` and the records seen.
inline nlohmann::json waitRecord(const std::filesystem::path& file,
                                 const std::function<bool(const nlohmann::json&)>& match,
                                 const std::string& what, size_t since = 0,
                                 std::chrono::seconds timeout = std::chrono::seconds(30),
                                 const std::function<bool()>& alive = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto records = readRecords(file);
    for (size_t i = since; i < records.size(); ++i)
      if (match(records[i])) return records[i];
    const bool gone = alive && !alive();
    if (gone || std::chrono::steady_clock::now() > deadline) {
      std::ostringstream message;
      message << (gone ? "the app exited" : "timed out") << " waiting for " << what << " in " << file
              << "; records:";
      for (const auto& record : records) message << "\n  " << record.dump();
      throw std::runtime_error(message.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A synchronous call to a peer's method; throws with the D-Bus error text when it fails.
inline GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                      const char* method, GVariant* parameters, const char* replyType = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string text = std::string(method) + ": " + (error ? error->message : "failed");
    g_clear_error(&error);
    throw std::runtime_error(text);
  }
  return reply;
}

// Clicks one notification as the user would: the notification peer emits ActionInvoked(id, key).
// A click with an activation token the window system issued.
inline void invokeActionWithToken(GDBusConnection* bus, guint32 id, const std::string& token,
                                  const std::string& key = "default") {
  g_variant_unref(call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "app.lapwarden.Test.NotificationPeer", "InvokeActionWithToken",
                       g_variant_new("(uss)", id, key.c_str(), token.c_str())));
}

inline void invokeAction(GDBusConnection* bus, guint32 id, const std::string& key = "default") {
  g_variant_unref(call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "app.lapwarden.Test.NotificationPeer", "InvokeAction",
                       g_variant_new("(us)", id, key.c_str())));
}

}  // namespace peer
