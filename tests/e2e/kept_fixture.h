#pragma once
// What the tests of kept videos share: a video on a card that the chooser peer hands out, its file id
// from the scan the pick page makes, and the stand-in's upload interface through curl.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"

namespace lw::e2e {

// Puts `bytes` on a card in the test's home as DCIM/`name` and starts the chooser peer that picks it.
inline void offerCardWithVideo(Harness& h, const std::string& name, const std::string& bytes) {
  const std::filesystem::path card = h.home() / "CARD";
  std::filesystem::create_directories(card / "DCIM");
  std::ofstream(card / "DCIM" / name, std::ios::binary) << bytes;
  h.startPeer("portal_peer", {(h.root() / "portal.jsonl").string(), card.string()});
  h.waitForBusName("org.freedesktop.portal.Desktop");
}

// The running app picks the card through the pick page; the scanned video's file id.
inline std::int64_t pickVideo(Harness& h, const std::string& name, std::chrono::seconds timeout = kWait) {
  const size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/pick.html");
  const Json picked = h.waitReport({{"page", "pick"}, {"kind", "picked"}}, mark, timeout)["result"];
  for (const auto& file : picked["value"]["files"])
    if (file["name"] == name) return file["id"];
  throw std::runtime_error("the scan did not find " + name + ": " + picked.dump());
}

// One request to the stand-in service over HTTPS; its JSON answer.
inline Json serviceCall(Harness& h, const std::string& method, const std::string& path,
                        const Json& body = nullptr) {
  std::vector<std::string> argv = {"curl", "-sS", "--cacert", h.certificate().string(), "-X", method};
  if (!body.is_null()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
  argv.push_back(h.serviceURL(path));
  const RunResult r = h.run(argv);
  if (r.status != 0) throw std::runtime_error("curl " + method + " " + path + ": " + r.err);
  return Json::parse(r.out);
}

// An upload token from the service, so the upload a keep starts is a real one.
inline std::string newUploadToken(Harness& h, std::int64_t size) {
  return serviceCall(h, "POST", "/api/video-upload", {{"name", "e2e"}, {"size", size}})["token"];
}

}  // namespace lw::e2e
