// Kept videos back in the page: fetch() through the lwvideo scheme (pieces, headers, the service origin
// only) and a <video> playing and seeking from the loopback endpoint, with the served ranges read from
// the app's log.
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "atspi.h"
#include "harness.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = 4194304;

class VideoE2e : public E2eTest {
 protected:
  VideoE2e() { launchApp = false; }

  // One uploaded kept video (so no upload starts), its copy in the library's folder.
  void keep(const std::string& vid, const std::string& file, const std::string& bytes) {
    const fs::path folder = h.home() / "Videos/Lapwarden";
    fs::create_directories(folder);
    std::ofstream(folder / file, std::ios::binary) << bytes;
    const double now = static_cast<double>(std::time(nullptr));
    items.push_back({{"vid", vid},
                     {"sid", "s1"},
                     {"name", file},
                     {"size", bytes.size()},
                     {"file", file},
                     {"token", "t1"},
                     {"sent", bytes.size()},
                     {"done_at", now},
                     {"added", now}});
    fs::create_directories(h.appDataDir());
    std::ofstream(h.appDataDir() / "kept-videos.json")
        << Json{{"items", items}, {"prefs", {{"auto", false}, {"keep_days", 30}, {"paused", true}}}}.dump();
  }

  Json items = Json::array();
};

TEST_F(VideoE2e, FetchThroughTheSchemeGetsPiecesWithTheirHeadersForTheServiceOriginOnly) {
  const std::size_t size = 10 * 1048576 + 3;
  const std::string bytes = randomBytes(size, 7);
  keep("clip-1", "clip-1.mp4", bytes);
  h.launchApp();

  size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/video.html?mode=fetch&vid=clip-1");
  const Json report = h.waitReport({{"page", "video"}, {"kind", "fetched"}}, mark, 60s);
  const std::string total = "/" + std::to_string(size);
  const Json& r = report["results"];

  ASSERT_TRUE(r["whole"]["ok"]) << r.dump();
  EXPECT_EQ(r["whole"]["status"], 206);
  EXPECT_EQ(r["whole"]["byteLength"], kPiece);
  EXPECT_EQ(r["whole"]["sha256"], sha256Hex(bytes.substr(0, kPiece)));
  EXPECT_EQ(r["whole"]["headers"], (Json{{"content-type", "video/mp4"},
                                         {"content-length", std::to_string(kPiece)},
                                         {"content-range", "bytes 0-4194303" + total},
                                         {"accept-ranges", "bytes"},
                                         {"cache-control", "no-store"}}));

  ASSERT_TRUE(r["range"]["ok"]) << r.dump();
  EXPECT_EQ(r["range"]["status"], 206);
  EXPECT_EQ(r["range"]["sha256"], sha256Hex(bytes.substr(100, 100)));
  EXPECT_EQ(r["range"]["headers"]["content-range"], "bytes 100-199" + total);

  ASSERT_TRUE(r["open"]["ok"]) << r.dump();
  EXPECT_EQ(r["open"]["byteLength"], kPiece);
  EXPECT_EQ(r["open"]["sha256"], sha256Hex(bytes.substr(5000000, kPiece)));

  ASSERT_TRUE(r["suffix"]["ok"]) << r.dump();
  EXPECT_EQ(r["suffix"]["sha256"], sha256Hex(bytes.substr(size - 500)));

  EXPECT_FALSE(r["past"]["ok"]) << r.dump();
  EXPECT_FALSE(r["reversed"]["ok"]) << r.dump();
  EXPECT_FALSE(r["unknown"]["ok"]) << r.dump();

  // Media elements get the loopback endpoint, named by the shim.
  const std::string base = report["videoBase"];
  EXPECT_TRUE(std::regex_match(base, std::regex("https://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}/v/"))) << base;

  // Another origin's scripts cannot read the answers.
  mark = h.reportMark();
  h.openPage(h.altURL("/__e2e/pages/video.html?mode=fetch&vid=clip-1"));
  const Json other = h.waitReport({{"page", "video"}, {"kind", "fetched"}}, mark, 60s);
  EXPECT_FALSE(other["results"]["whole"]["ok"]) << other.dump();
  EXPECT_FALSE(other["results"]["range"]["ok"]) << other.dump();
}

TEST_F(VideoE2e, AFetchThePageAbortsGetsNothingAndTheNextOneItsBytes) {
  const std::string bytes = randomBytes(5000, 9);
  keep("clip-3", "clip-3.mov", bytes);
  // Every answer waits a second once read, so the abort after 0.1 s reaches the app first.
  h.launchApp({.env = {{"LW_VIDEO_LOG", "1"}, {"LW_VIDEO_SCHEME_HOLD_MS", "1000"}}});
  const size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/video.html?mode=abort&vid=clip-3&after=100");
  const Json report = h.waitReport({{"page", "video"}, {"kind", "aborted"}}, mark, 60s);
  EXPECT_EQ(report["aborted"], "AbortError") << report.dump();
  ASSERT_TRUE(report["next"]["ok"]) << report.dump();
  EXPECT_EQ(report["next"]["sha256"], sha256Hex(bytes.substr(100, 100)));
  EXPECT_EQ(report["next"]["headers"]["content-type"], "video/quicktime");
  // The app hears of the abort on its own time, after the page has moved on.
  std::string log;
  waitFor([&] {
    return (log = h.appLog()).find("lapwarden: lwvideo stopped range=bytes=0-99\n") != std::string::npos;
  });
  EXPECT_NE(log.find("lapwarden: lwvideo stopped range=bytes=0-99\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("lapwarden: lwvideo 206 range=bytes=0-99 "), std::string::npos) << log;
  EXPECT_NE(log.find("lapwarden: lwvideo 206 range=bytes=100-199 bytes 100-199/5000\n"), std::string::npos)
      << log;
}

TEST_F(VideoE2e, AVideoElementPlaysAndSeeksAClipWhoseMetadataIsAtTheEnd) {
  const fs::path clip = h.root() / "clip.mp4";
  // H.264 at about 3 Mbit/s for 20 s; the MP4 muxer writes the metadata after the media data.
  const RunResult made = h.run({"ffmpeg",     "-loglevel", "error",    "-y",
                                "-f",         "lavfi",     "-i",       "testsrc2=size=640x360:rate=25",
                                "-t",         "20",        "-c:v",     "libx264",
                                "-preset",    "veryfast",  "-pix_fmt", "yuv420p",
                                "-g",         "25",        "-b:v",     "3M",
                                clip.string()},
                               120s);
  if (made.status != 0) GTEST_SKIP() << "ffmpeg cannot make the test clip: " << made.err;
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto moov = bytes.find("moov");
  ASSERT_NE(moov, std::string::npos);
  ASSERT_GT(moov, bytes.size() / 2) << "the clip's metadata should sit at its end";
  keep("clip-2", "clip-2.mp4", bytes);

  // Blocks come slowly (about 10 MB/s), as from a slow disk, so the player asks for the metadata at the
  // end and for the seek position instead of finding them in one answer it already has.
  h.launchApp({.env = {{"LW_VIDEO_LOG", "1"}, {"LW_VIDEO_ENDPOINT_BLOCK_MS", "100"}}});
  const size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/video.html?mode=play&vid=clip-2&seek=15");
  auto failed = [&](const Json& report) { return report.value("kind", "") == "video-error"; };
  const Json metadata = h.waitReport(
      [&](const Json& report) {
        return report.value("page", "") == "video" &&
               (report.value("kind", "") == "metadata" || failed(report));
      },
      "video metadata", mark, 60s);
  ASSERT_EQ(metadata["kind"], "metadata") << metadata.dump();
  EXPECT_NEAR(metadata["duration"].get<double>(), 20.0, 0.5);
  EXPECT_EQ(metadata["width"], 640);
  const Json seeked = h.waitReport({{"page", "video"}, {"kind", "seeked"}}, mark, 60s);
  EXPECT_NEAR(seeked["currentTime"].get<double>(), 15.0, 0.5);
  const Json played = h.waitReport({{"page", "video"}, {"kind", "played"}}, mark, 60s);
  EXPECT_GT(played["currentTime"].get<double>(), 15.4);

  // The player asked for ranges: the metadata at the end, then the media data from where it needed it
  // (each answer runs to the end of the file, so a seek inside one already streaming needs no new one).
  const std::regex line("lapwarden: video (\\d+) range=(\\S+) bytes (\\d+)-(\\d+)/(\\d+)");
  const std::string log = h.appLog();
  std::vector<std::size_t> starts;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[5].str(), std::to_string(bytes.size()));
    if ((*it)[2].str() != "-") {
      EXPECT_EQ((*it)[1].str(), "206") << it->str();
      starts.push_back(std::stoull((*it)[3].str()));
    }
  }
  ASSERT_FALSE(starts.empty()) << log;
  bool sawEnd = false, sawMedia = false;
  for (const auto start : starts) {
    if (start >= moov - 8 && start <= moov) sawEnd = true;
    if (start > 0 && start < moov - 8) sawMedia = true;
  }
  EXPECT_TRUE(sawEnd) << log;
  EXPECT_TRUE(sawMedia) << log;
}

// A hidden main window is quiet: its page sees itself hidden and its video pauses. Shown again, the page is
// visible again (the video stays paused, as the user left it).
TEST_F(VideoE2e, AHiddenMainWindowsPageIsHiddenAndItsVideoPauses) {
  const fs::path clip = h.root() / "watch.mp4";
  // Four seconds of picture and sound.
  const RunResult made = h.run({"ffmpeg",     "-loglevel", "error",     "-y",
                                "-f",         "lavfi",     "-i",        "testsrc2=size=320x180:rate=25",
                                "-f",         "lavfi",     "-i",        "sine=frequency=440",
                                "-t",         "4",         "-c:v",      "libx264",
                                "-preset",    "veryfast",  "-pix_fmt",  "yuv420p",
                                "-c:a",       "aac",       "-movflags", "+faststart",
                                clip.string()},
                               120s);
  if (made.status != 0) GTEST_SKIP() << "ffmpeg cannot make the test clip: " << made.err;
  keep("clip-4", "clip-4.mp4", readText(clip));
  h.launchApp();
  const auto windows = h.appWindows();
  ASSERT_EQ(windows.size(), 1u);
  const std::string main = windows[0];

  const std::string page = "/__e2e/pages/video.html?mode=watch&vid=clip-4";
  const auto from = [](const std::string& doc, const std::string& kind) {
    return [doc, kind](const Json& r) { return r.value("doc", "") == doc && r.value("kind", "") == kind; };
  };
  size_t mark = h.reportMark();
  const std::string doc = h.openPage(page)["doc"];
  const Json playing = h.waitReport(from(doc, "playing"), "the main page's video playing", mark, 60s);
  EXPECT_EQ(playing["visibility"], "visible");

  // Closed as a user closes it.
  mark = h.reportMark();
  if (onWayland())
    atspi::press(h, "Lapwarden", "Close");
  else
    h.xdotool({"windowactivate", "--sync", main, "key", "--clearmodifiers", "alt+F4"});
  const Json hidden = h.waitReport(from(doc, "visibility"), "the main page hidden", mark);
  EXPECT_EQ(hidden["visibility"], "hidden");
  EXPECT_EQ(hidden["hidden"], true);
  h.waitReport(from(doc, "paused"), "the main page's video paused", mark);

  // Shown again: visible.
  mark = h.reportMark();
  h.activateAction("show-main");
  const Json shown = h.waitReport(from(doc, "visibility"), "the main page visible", mark);
  EXPECT_EQ(shown["visibility"], "visible");
}

}  // namespace
}  // namespace lw::e2e
