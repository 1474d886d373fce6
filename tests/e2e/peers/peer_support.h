/*
 * Turns GVariant values into JSON recursively, writes JSON records to a file line by line, and
 * brings a D-Bus service up in a fixed order: connect, parse the introspection XML, register the
 * objects, then ask for the name. Whether the name was gained is only known later, through
 * callbacks, so the caller of serve() must run a GMainLoop afterwards. A startup step that fails
 * prints its reason to stderr and ends the process with status 1. No state is kept here: handlers
 * reach theirs through the `data` pointer given to serve().
 */
#pragma once
// Shared by the D-Bus test peers: GVariant → JSON for their record files, appending records,
// and owning a bus name on the session bus named by DBUS_SESSION_BUS_ADDRESS.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace peer {

// Borrows `value` and never releases it; null becomes JSON null. The specific type tests must stay
// above the general container test, because variants, byte strings and dictionaries are containers
// too.
inline nlohmann::json toJson(GVariant* value) {
  if (!value) return nullptr;
  // Boxes are peeled off, so an option sent as <true> is recorded as plain true.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    auto out = toJson(inner);
    g_variant_unref(inner);
    return out;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    return static_cast<bool>(g_variant_get_boolean(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE))
    return std::string(g_variant_get_string(value, nullptr));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    // Paths travel as bytes ending in a zero ("current_folder").
    gsize length = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
    // The length counts the final zero: "/tmp" arrives as 5 bytes and is trimmed to 4. An empty
    // array may give a null pointer, hence the "" fallback.
    std::string text(bytes ? bytes : "", length);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value);
  // Matches any dictionary with string keys, whatever its values, so an empty one becomes {} and
  // not []. A repeated key keeps its last value.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{s*}"))) {
    auto out = nlohmann::json::object();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    // The iterator and both child lookups return new references, so each round releases three.
    while (GVariant* entry = g_variant_iter_next_value(&iter)) {
      GVariant* key = g_variant_get_child_value(entry, 0);
      GVariant* item = g_variant_get_child_value(entry, 1);
      out[g_variant_get_string(key, nullptr)] = toJson(item);
      g_variant_unref(item);
      g_variant_unref(key);
      g_variant_unref(entry);
    }
    return out;
  }
  // Tuples, other arrays and maybes become arrays. A dictionary with non-string keys becomes a
  // list of pairs: {1: "a"} gives [[1,"a"]].
  if (g_variant_is_container(value)) {
    auto out = nlohmann::json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    while (GVariant* item = g_variant_iter_next_value(&iter)) {
      out.push_back(toJson(item));
      g_variant_unref(item);
    }
    return out;
  }
  gchar* printed = g_variant_print(value, TRUE);
  nlohmann::json out = std::string(printed);
  g_free(printed);
  return out;
}

// One JSON object per line, flushed at once so a test can read it while the peer runs.
inline void appendRecord(const std::string& path, const nlohmann::json& record) {
  if (path.empty()) return;
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    // Invalid UTF-8, possible in byte strings, is replaced instead of making dump() throw.
    // Newlines inside strings are escaped, so a record cannot span lines.
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

// Registers every interface of `xml` on `path` with one handler, then owns `name`. Prints "ready"
// on stdout once the name is ours; exits when it is lost or never gained.
struct Service {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
};

inline void onNameAcquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  // Stdout is usually fully buffered when it is a pipe, so without the flush a waiting parent
  // would not see the line.
  std::fflush(stdout);
}

inline void onNameLost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "peer: lost or could not own %s\n", name);
  std::exit(1);
}

inline Service serve(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable& vtable,
                     gpointer data) {
  GError* error = nullptr;
  Service service;
  service.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!service.connection) {
    std::fprintf(stderr, "peer: no session bus: %s\n", error->message);
    std::exit(1);
  }
  service.node = g_dbus_node_info_new_for_xml(xml, &error);
  if (!service.node) {
    std::fprintf(stderr, "peer: bad introspection: %s\n", error->message);
    std::exit(1);
  }
  // The interface array ends with a null pointer. Objects are registered before the name is
  // requested, so a client that sees the name finds them there.
  for (GDBusInterfaceInfo** iface = service.node->interfaces; *iface; ++iface) {
    if (!g_dbus_connection_register_object(service.connection, path, *iface, &vtable, data, nullptr,
                                           &error)) {
      std::fprintf(stderr, "peer: cannot register %s: %s\n", (*iface)->name, error->message);
      std::exit(1);
    }
  }
  // Without queueing, a name that is already taken fails at once through onNameLost instead of
  // leaving the peer waiting.
  g_bus_own_name_on_connection(service.connection, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onNameAcquired,
                               onNameLost, nullptr, nullptr);
  return service;
}

}  // namespace peer
