// The stand-in's own page in the app, used as a person would: the app's import command makes the page
// pick a folder, and the page shows its files with their header fields.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One header field as a logger writes it: "<h", the tag, a byte, the value's length (32-bit, little
// endian), a byte, ">", the value.
std::string loggerField(const std::string& tag, const std::string& value) {
  std::string field = "<h" + tag + '\0';
  auto length = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) field += static_cast<char>((length >> (8 * i)) & 0xff);
  return field + '\0' + ">" + value;
}

class ServicePageE2e : public E2eTest {
 protected:
  ServicePageE2e() { launchApp = false; }
};

TEST_F(ServicePageE2e, TheImportCommandMakesThePageShowThePickedFilesWithTheirHeaders) {
  const fs::path card = h.home() / "CARD";
  const std::string logger = std::string(40, '\x01') + loggerField("CNF", "1") +
                             loggerField("RCR", "Ada Racer") + loggerField("VEH", "Kart 7") +
                             loggerField("TRK", "Spa") + loggerField("TMD", "21/12/2026") +
                             loggerField("TMT", "10:30:00") + std::string(40, '\x02');
  writeFile(card / "LOG1.XRK", logger);
  writeFile(card / "DCIM/C001.MP4", "not really a video");
  h.startPeer("portal_peer", {(h.root() / "portal.jsonl").string(), card.string()});
  h.waitForBusName("org.freedesktop.portal.Desktop");
  h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});

  const size_t mark = h.reportMark();
  h.activateAction("import");
  const Json scan = h.waitReport({{"page", "app"}, {"kind", "scan"}}, mark);
  EXPECT_EQ(scan["origin"], "Picked");
  EXPECT_EQ(scan["root"], card.string());
  EXPECT_EQ(scan["files"].size(), 2u) << scan.dump();

  // A logger file's fields are read at once; a video's only on request.
  const Json info = h.waitReport({{"page", "app"}, {"kind", "info"}, {"name", "LOG1.XRK"}}, mark);
  EXPECT_EQ(info["sha256"], sha256Hex(logger));
  EXPECT_EQ(info["logger"], (Json{{"driver", "Ada Racer"},
                                  {"vehicle", "Kart 7"},
                                  {"track", "Spa"},
                                  {"date", "21/12/2026"},
                                  {"time", "10:30:00"}}));
  const std::string shown = info["shown"];
  for (const char* text : {"Ada Racer", "Kart 7", "Spa", "21/12/2026", "10:30:00"})
    EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << shown;
  EXPECT_NE(shown.find(info["sha256"].get<std::string>()), std::string::npos) << shown;
  for (const auto& r : h.reports())
    EXPECT_FALSE(r.value("kind", "") == "info" && r.value("name", "") == "C001.MP4");
}

}  // namespace
}  // namespace lw::e2e
