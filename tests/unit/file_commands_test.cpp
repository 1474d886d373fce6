/*
 * Runs the hub's file commands, file_info and read_chunk, by name through a command table against
 * real temporary files, and checks their answers and error texts. A test registers a file to get
 * an id, starts the command as a coroutine on a manual loop, runs the loop until idle and then
 * reads the recorded result or error. The last test starts its calls itself so that they overlap,
 * and holds background work to look at the queue in between.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "support/manual_loop.h"

namespace lw {
namespace {

using lw::testing::TempFolder;

// A command that ended by returning has `result` set, and one that threw has `error` set. Both
// stay empty while it is still suspended.
struct Outcome {
  std::optional<CommandResult> result;
  std::optional<std::string> error;
};

class FileCommandsTest : public ::testing::Test {
 protected:
  FileCommandsTest() { registerFileCommands(table); }

  // The lambda captures nothing and takes everything as parameters, because a coroutine's frame
  // keeps its parameters but not the closure, which is a temporary here. `out` is passed by
  // reference, so the loop has to run the command to its end before this method returns.
  Outcome run(const std::string& name, Json args) {
    Outcome out;
    spawn([](const CommandTable& t, std::string n, Json a, MacHub& h, Outcome& o) -> Task<void> {
      try {
        o.result = co_await t.run(std::move(n), std::move(a), h);
      } catch (const std::exception& e) {
        o.error = e.what();
      }
    }(table, name, std::move(args), hub, out));
    loop.runUntilIdle();
    return out;
  }

  // A file of `size` bytes (sparse beyond `head`) registered in the hub.
  std::int64_t registered(const std::string& name, std::int64_t size, const std::string& head) {
    const std::string path = files / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Sets the final size whatever was written: bytes past `head` read as zeros. A size of 64 with
    // a 40-byte head leaves 24 zero bytes at the end.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return hub.registerFile(path);
  }

  ManualLoop loop;
  TempFolder home;
  TempFolder files;
  // Declared after `home`, whose path it needs while being constructed; members are built in
  // declaration order and destroyed in reverse.
  MacHub hub{Platform{}, SettingsStore(home / "settings.json")};
  CommandTable table;
};

TEST_F(FileCommandsTest, ReadChunkArgumentLimits) {
  const std::string head = "0123456789";
  // Larger than the 32 MiB limit, so the over-limit case is cut by the limit and not by the end of
  // the file.
  constexpr std::int64_t kSize = 40 * 1024 * 1024;
  const std::int64_t id = registered("big.mp4", kSize, head);
  struct Case {
    const char* what;
    Json args;
    std::size_t size;
    std::string starts;
  };
  // Worked example: offset 1.9 and len 2.7 become 1 and 2, which gives "12". Offset kSize - 3 with
  // len 10 leaves 3 bytes, all zeros since they lie past the head. With the largest offset, adding
  // len would overflow a signed 64-bit value, yet the answer must be empty and not an error.
  const Case cases[] = {
      {"len over the limit reads 32 MiB", {{"len", 100'000'000}}, 33'554'432, "0123"},
      {"negative offset reads from the start", {{"offset", -5}, {"len", 4}}, 4, "0123"},
      {"offset and len", {{"offset", 2}, {"len", 3}}, 3, "234"},
      {"fractions truncate", {{"offset", 1.9}, {"len", 2.7}}, 2, "12"},
      {"no len reads nothing", {{"offset", 0}}, 0, ""},
      {"negative len reads nothing", {{"len", -1}}, 0, ""},
      {"len as a string counts as absent", {{"len", "10"}}, 0, ""},
      {"offset as a string counts as absent", {{"offset", "5"}, {"len", 2}}, 2, "01"},
      {"offset near the end", {{"offset", kSize - 3}, {"len", 10}}, 3, std::string(3, '\0')},
      {"offset at the end", {{"offset", kSize}, {"len", 10}}, 0, ""},
      {"largest offset", {{"offset", std::numeric_limits<std::int64_t>::max()}, {"len", 10}}, 0, ""},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["id"] = id;
    const auto out = run("read_chunk", args);
    ASSERT_FALSE(out.error) << c.what << ": " << *out.error;
    ASSERT_TRUE(out.result && std::holds_alternative<PageBytes>(*out.result)) << c.what;
    const auto bytes = std::get<PageBytes>(*out.result).copy();
    EXPECT_EQ(bytes.size(), c.size) << c.what;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.starts.size())),
              c.starts)
        << c.what;
  }
}

TEST_F(FileCommandsTest, UnknownIdsFailBeforeAnyFileWork) {
  const std::int64_t id = registered("a.csv", 3, "abc");
  // The cases below depend on this id: "1" must fail for being a string although file 1 exists,
  // and 2 must be an id nobody was given.
  ASSERT_EQ(id, 1);
  const Json ids[] = {Json::object(), {{"id", "1"}}, {{"id", 2}}, {{"id", -1}}, {{"id", nullptr}}};
  for (const char* command : {"file_info", "read_chunk"}) {
    for (const auto& args : ids) {
      Json withLen = args;
      withLen["len"] = 3;
      const auto out = run(command, withLen);
      // An unset error compares unequal to the text, so a command that wrongly succeeds fails here
      // too.
      EXPECT_EQ(out.error, "Unknown file. Plug the drive in again.") << command << " " << args.dump();
    }
  }
  // A boolean id is read as a number: true is id 1.
  EXPECT_FALSE(run("read_chunk", {{"id", true}, {"len", 3}}).error);
}

TEST_F(FileCommandsTest, FileInfoAnswersDigestAndHeader) {
  const std::int64_t plain = registered("a.csv", 3, "abc");
  auto out = run("file_info", {{"id", plain}});
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(std::get<Json>(*out.result),
            (Json{{"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                  {"logger", nullptr}}));

  std::string logger = "<hCNF";
  // The explicit length 16 keeps the zero bytes; built from the literal alone, the string would
  // end after "<hTRK".
  logger += std::string("<hTRK\0\x04\0\0\0\0>Ring", 16);
  const std::int64_t data = registered("b.xrk", static_cast<std::int64_t>(logger.size()), logger);
  out = run("file_info", {{"id", data}});
  ASSERT_FALSE(out.error) << *out.error;
  const Json& info = std::get<Json>(*out.result);
  EXPECT_EQ(info["logger"], (Json{{"driver", nullptr},
                                  {"vehicle", nullptr},
                                  {"track", "Ring"},
                                  {"date", nullptr},
                                  {"time", nullptr}}));
  EXPECT_EQ(info["sha256"].get<std::string>().size(), 64u);
}

TEST_F(FileCommandsTest, FileErrorsCarryThePlatformText) {
  // Registering a path that does not exist still gives an id; the failure appears only when a
  // command uses the file.
  const std::int64_t id = hub.registerFile(files / "gone.mp4");
  EXPECT_EQ(run("file_info", {{"id", id}}).error, "No such file or directory");
  EXPECT_EQ(run("read_chunk", {{"id", id}, {"len", 1}}).error, "No such file or directory");
}

// Many full-size reads at once: only as many as the bytes in flight allow are read at a time, on the
// page-read threads; the others wait their turn and every call is answered with its own bytes.
TEST_F(FileCommandsTest, ManyReadsAtOnceWaitTheirTurnForTheBytesInFlight) {
  std::string head;
  for (int i = 0; i < 40; ++i) head += static_cast<char>('a' + i % 26);
  const std::int64_t id = registered("clip.mp4", 64, head);
  constexpr int kCalls = 10;
  constexpr std::int64_t kLen = 33'554'432;
  // Counts by the length asked for, not the 64 bytes the file holds, so each call is expected to
  // take a full 32 MiB of the allowance.
  const auto fitting = static_cast<std::size_t>(kPageReadBytesInFlight / kLen);
  ASSERT_LT(fitting, static_cast<std::size_t>(kCalls));

  // Sized up front because each coroutine keeps a reference to its element, which a reallocation
  // would leave dangling.
  std::vector<Outcome> outs(kCalls);
  // Keeps admitted reads queued, so the split between queued and waiting calls can be counted
  // before any finishes.
  loop.holdBackground(true);
  for (int i = 0; i < kCalls; ++i) {
    spawn([](const CommandTable& t, Json a, MacHub& h, Outcome& o) -> Task<void> {
      try {
        o.result = co_await t.run("read_chunk", std::move(a), h);
      } catch (const std::exception& e) {
        o.error = e.what();
      }
    }(table, Json{{"id", id}, {"offset", i}, {"len", kLen}}, hub, outs[static_cast<std::size_t>(i)]));
  }
  loop.runUntilIdle();
  EXPECT_EQ(loop.queuedBackground(Work::PageRead), fitting);
  EXPECT_EQ(loop.queuedBackground(Work::General), 0u);
  EXPECT_EQ(pageReadBytes().waiting(), kCalls - fitting);

  loop.runBackground();
  for (int i = 0; i < kCalls; ++i) {
    const auto& out = outs[static_cast<std::size_t>(i)];
    ASSERT_TRUE(out.result) << i << ": " << out.error.value_or("no answer");
    const auto bytes = std::get<PageBytes>(*out.result).copy();
    // Each read stops at the end of the file: call 9 gets 55 bytes, the first being 'j'. The first
    // ten letters differ, so swapped answers would show.
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(64 - i)) << i;
    EXPECT_EQ(bytes.front(), static_cast<std::uint8_t>(head[static_cast<std::size_t>(i)])) << i;
  }
  // The whole allowance is back even though `outs` still holds the results.
  EXPECT_EQ(pageReadBytes().available(), kPageReadBytesInFlight);
}

}  // namespace
}  // namespace lw
