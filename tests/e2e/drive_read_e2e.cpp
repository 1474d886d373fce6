// Reading a scanned file from the page: file_info's digest, a full 32 MiB read_chunk arriving as
// an ArrayBuffer with the file's own bytes, and the platform's error for a file gone since the scan.
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "harness.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 33554432;  // the most one read_chunk returns

class DriveReadE2e : public E2eTest {
 protected:
  DriveReadE2e() { launchApp = false; }
};

TEST_F(DriveReadE2e, ThePageReadsScannedFilesByIdAndSeesTheErrorForAFileRemovedSince) {
  // More than one chunk, so the read is cut at 32 MiB and its bytes differ from the whole file's.
  std::string big(kChunk + 1024 * 1024, '\0');
  std::mt19937_64 random(20240601);
  for (auto& byte : big) byte = static_cast<char>(random());
  const fs::path card = h.home() / "CARD";
  fs::create_directories(card / "DCIM");
  std::ofstream(card / "DCIM/BIG.MP4", std::ios::binary) << big;
  std::ofstream(card / "GONE.CSV", std::ios::binary) << "time,speed\n0,0\n";

  h.startPeer("portal_peer", {(h.root() / "portal.jsonl").string(), card.string()});
  h.waitForBusName("org.freedesktop.portal.Desktop");
  h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});

  size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/pick.html");
  const Json picked = h.waitReport({{"page", "pick"}, {"kind", "picked"}}, mark)["result"];
  ASSERT_TRUE(picked["ok"]) << picked.dump();
  std::int64_t bigId = 0, goneId = 0;
  for (const auto& file : picked["value"]["files"]) {
    if (file["name"] == "BIG.MP4") bigId = file["id"];
    if (file["name"] == "GONE.CSV") goneId = file["id"];
  }
  ASSERT_GT(bigId, 0) << picked.dump();
  ASSERT_GT(goneId, 0) << picked.dump();
  fs::remove(card / "GONE.CSV");

  auto read = [&](std::int64_t id, std::size_t len) {
    const size_t since = h.reportMark();
    h.openPage("/__e2e/pages/read.html?id=" + std::to_string(id) + "&len=" + std::to_string(len));
    return h.waitReport({{"page", "read"}, {"kind", "read"}, {"id", id}}, since, 60s);
  };

  const Json whole = read(bigId, kChunk);
  ASSERT_TRUE(whole["info"]["ok"]) << whole["info"].dump();
  EXPECT_EQ(whole["info"]["value"]["sha256"], sha256Hex(big));
  EXPECT_TRUE(whole["info"]["value"].contains("logger"));
  const Json& chunk = whole["chunk"];
  ASSERT_TRUE(chunk["ok"]) << chunk.dump();
  EXPECT_EQ(chunk["arrayBuffer"], true);
  EXPECT_EQ(chunk["byteLength"], kChunk);
  EXPECT_EQ(chunk["sha256"], sha256Hex(big.substr(0, kChunk)));

  const Json gone = read(goneId, 10);
  EXPECT_EQ(gone["chunk"], (Json{{"ok", false}, {"error", "No such file or directory"}}));
  EXPECT_EQ(gone["info"], (Json{{"ok", false}, {"error", "No such file or directory"}}));
}

}  // namespace
}  // namespace lw::e2e
