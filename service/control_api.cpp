// Control and inspection of the upload interface, for tests and for trying the app by hand.
//
//   GET    /__control/faults       → {"faults": [rule, …]} (each with the "times" it has left)
//   POST   /__control/faults       body: a rule, an array of rules or {"faults": [...]} → the list; 400 on a
//                                  bad rule (nothing is added)
//   DELETE /__control/faults       clears the list
//   GET    /__control/uploads      → {"uploads": [upload, …]}
//   GET    /__control/uploads/T    → upload: {"token", "name", "size", "status", "received", "sha256",
//                                  "requests": [{"method", "offset", "length", "stored", "status", "fault"},
//                                  …]}
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service.h"

namespace lw::service {
namespace {

using nlohmann::json;

void respondJson(SoupServerMessage* msg, guint status, const json& value) {
  respond(msg, status, "application/json", value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

json uploadJson(const UploadStore& store, const Upload& upload) {
  json requests = json::array();
  for (const auto& r : upload.requests) {
    requests.push_back({{"method", r.method},
                        {"offset", r.offset ? json(*r.offset) : json()},
                        {"length", r.length},
                        {"stored", r.stored},
                        {"status", r.status ? json(*r.status) : json()},
                        {"fault", r.fault.empty() ? json() : json(r.fault)}});
  }
  json value = UploadStore::statusJson(upload);
  value["token"] = upload.token;
  value["name"] = upload.name;
  value["size"] = upload.size ? json(*upload.size) : json();
  value["sha256"] = store.sha256(upload);
  value["requests"] = requests;
  return value;
}

void faults(UploadService& service, SoupServerMessage* msg, std::string_view method) {
  if (method == "POST") {
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    auto value = json::parse(data, data + size, nullptr, false);
    g_bytes_unref(bytes);
    if (value.is_discarded()) return respondJson(msg, SOUP_STATUS_BAD_REQUEST, {{"error", "not JSON"}});
    if (auto error = service.faults.add(value))
      return respondJson(msg, SOUP_STATUS_BAD_REQUEST, {{"error", *error}});
  } else if (method == "DELETE") {
    service.faults.clear();
  } else if (method != "GET") {
    return respondJson(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, {{"error", "GET, POST or DELETE"}});
  }
  respondJson(msg, SOUP_STATUS_OK, service.faults.toJson());
}

void control(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  try {
    auto& service = *static_cast<UploadService*>(data);
    std::string_view p = path;
    std::string_view method = soup_server_message_get_method(msg);
    if (p == "/__control/faults") return faults(service, msg, method);
    constexpr std::string_view uploads = "/__control/uploads";
    if (p.substr(0, uploads.size()) == uploads && method == "GET") {
      auto rest = p.substr(uploads.size());
      if (rest.empty() || rest == "/") {
        json list = json::array();
        for (const auto& [token, upload] : service.store.all())
          list.push_back(uploadJson(service.store, upload));
        return respondJson(msg, SOUP_STATUS_OK, {{"uploads", list}});
      }
      if (auto* upload = service.store.find(std::string(rest.substr(1))))
        return respondJson(msg, SOUP_STATUS_OK, uploadJson(service.store, *upload));
    }
    respondJson(msg, SOUP_STATUS_NOT_FOUND, {{"error", "not found"}});
  } catch (...) {
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

}  // namespace

void addControlApi(SoupServer* server, UploadService& service) {
  soup_server_add_handler(server, "/__control", control, &service, nullptr);
}

}  // namespace lw::service
