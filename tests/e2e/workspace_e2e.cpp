// The desktop's file manager: the kept-videos folder is shown selected over org.freedesktop.FileManager1,
// or opened with the folder's default application when no file manager answers.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class WorkspaceE2e : public E2eTest {
 protected:
  WorkspaceE2e() { launchApp = false; }

  fs::path keptFolder() const { return h.home() / "Videos/Lapwarden"; }
  fs::path opened() const { return h.root() / "opened.txt"; }
  fs::path shown() const { return h.root() / "file-manager.jsonl"; }

  // The folder's default application records each URI it is given.
  void installFolderOpener() {
    const fs::path program = h.root() / "record-folder";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(h.dataHome() / "applications");
    std::ofstream(h.dataHome() / "applications/lw-e2e-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording folder opener\nExec=" << program.string()
        << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
    std::ofstream(h.configHome() / "mimeapps.list")
        << "[Default Applications]\ninode/directory=lw-e2e-folders.desktop\n";
  }

  void openKeptFolder() {
    const size_t mark = h.reportMark();
    h.openPage("/__e2e/pages/calls.html?calls=%5B%5B%22kept_open_folder%22%5D%5D");
    const Json reply = h.waitReport({{"page", "calls"}, {"kind", "reply"}, {"i", 0}}, mark);
    EXPECT_EQ(reply["result"], (Json{{"ok", true}, {"type", "undefined"}, {"value", nullptr}}));
  }

  std::string waitOpened() {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      std::ifstream in(opened());
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      if (Clock::now() > deadline) return "";
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(WorkspaceE2e, TheKeptFolderIsShownSelectedOrElseOpened) {
  fs::create_directories(keptFolder());
  installFolderOpener();
  auto& fileManager = h.startPeer("file_manager_peer", {shown().string()});
  h.waitForBusName("org.freedesktop.FileManager1");
  h.launchApp();
  const std::string uri = "file://" + keptFolder().string();

  openKeptFolder();
  const Json call = peer::waitRecord(
      shown(), [](const Json&) { return true; }, "ShowItems on the file manager");
  EXPECT_EQ(call["method"], "ShowItems");
  EXPECT_EQ(call["uris"], Json::array({uri}));

  // No file manager on the bus: the folder itself is opened.
  h.stopPeer(fileManager);
  const auto deadline = Clock::now() + kWait;
  while (h.busNameHasOwner("org.freedesktop.FileManager1") && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(opened())) << "opened while a file manager answered";
  openKeptFolder();
  // GIO hands a local folder to the program as a path, even for a URI field code.
  const std::string given = waitOpened();
  EXPECT_TRUE(given == keptFolder().string() || given == uri) << given;
  EXPECT_EQ(peer::readRecords(shown()).size(), 1u);
}

}  // namespace
}  // namespace lw::e2e
