// The texts the app evaluates in the page: the shim and the event script. Their behaviour in a real page is
// covered end to end; here, only what must hold of the text itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bridge/web_host.h"

namespace lw {
namespace {

// The platform's channel function, as a web view factory names it.
const std::string kCall = "window.platformPost";

// The script is an arrow function called at once with the envelope as its one argument. Its guard
// makes it do nothing when the page has not defined __LW_EMIT.
const std::string kEmitPrefix = "(o => window.__LW_EMIT && window.__LW_EMIT(o.n, o.p))(";

// The envelope the script hands to the page, read back from the script text.
nlohmann::json envelopeOf(const std::string& script) {
  EXPECT_EQ(script.rfind(kEmitPrefix, 0), 0u) << script;
  EXPECT_EQ(script.back(), ')');
  // The length less the prefix less 1 drops the closing bracket of the call and leaves the bare
  // JSON; parse throws if anything else is mixed in.
  return nlohmann::json::parse(script.substr(kEmitPrefix.size(), script.size() - kEmitPrefix.size() - 1));
}

// nlohmann::json keeps object keys sorted, so vid, done, size come out as done, size, vid.
TEST(EmitScript, IsTheGuardedCallWithACompactEnvelope) {
  EXPECT_EQ(emitScript("import-pick", nullptr), kEmitPrefix + R"({"n":"import-pick","p":null}))");
  EXPECT_EQ(emitScript("keep-progress", {{"vid", "a"}, {"done", 1}, {"size", 2}}),
            kEmitPrefix + R"({"n":"keep-progress","p":{"done":1,"size":2,"vid":"a"}}))");
}

TEST(EmitScript, TextThatLooksLikeScriptStaysData) {
  struct Case {
    std::string name;
    nlohmann::json payload;
  };
  const Case cases[] = {
      {"drive-found", {{"name", "\"); alert(1); (\""}}},
      {"x')); throw 1; ((", "back\\slash"},
      {"kept-changed", {{"line", "a\u2028b\u2029c</script>"}}},
  };
  for (const auto& c : cases) {
    // Comparing parsed values, not text, leaves the choice of escapes open: quotes, brackets and
    // line separators just have to come back unchanged.
    const auto envelope = envelopeOf(emitScript(c.name, c.payload));
    EXPECT_EQ(envelope["n"], c.name);
    EXPECT_EQ(envelope["p"], c.payload);
  }
}

// By default nlohmann's dump throws on invalid UTF-8, so the script has to be written with
// replacement on. The bytes ff and fe become one U+FFFD each, as does the lone lead byte c3 that
// ends the name.
TEST(EmitScript, BytesThatAreNotUtf8ArriveAsReplacementCharacters) {
  const auto found = envelopeOf(emitScript("drive-found", {{"name", std::string("card\xff\xfe")}}));
  EXPECT_EQ(found["p"]["name"], "card\uFFFD\uFFFD");
  EXPECT_EQ(envelopeOf(emitScript(std::string("bad\xc3"), nullptr))["n"], "bad\uFFFD");
}

TEST(PageShim, HostIsWrittenAsAStringLiteral) {
  const auto shim = pageShimSource("evil\"host\\x", kCall);
  EXPECT_NE(shim.find(R"(location.hostname !== "evil\"host\\x")"), std::string::npos) << shim;
  // The escaped form has a backslash between evil's l and the quote, so finding this text would
  // mean that a raw quote ended the literal early.
  EXPECT_EQ(shim.find("evil\"host"), std::string::npos);
}

TEST(PageShim, CallsTheChannelFunctionThePlatformNames) {
  const auto shim = pageShimSource("lapwarden.app", kCall);
  EXPECT_NE(shim.find("const post = window.platformPost;"), std::string::npos) << shim;
  EXPECT_EQ(shim.find("messageHandlers"), std::string::npos);
}

TEST(PageShim, VideoBaseIsWrittenAsAStringLiteral) {
  // Without a third argument the base is the lwvideo: default.
  EXPECT_NE(pageShimSource("lapwarden.app", kCall).find(R"(window.__LW_VIDEO_BASE = "lwvideo://v/";)"),
            std::string::npos);
  const auto shim = pageShimSource("lapwarden.app", kCall, "https://127.0.0.1:4711/0123abcd/v/");
  EXPECT_NE(shim.find(R"(window.__LW_VIDEO_BASE = "https://127.0.0.1:4711/0123abcd/v/";)"), std::string::npos)
      << shim;
  const auto hostile = pageShimSource("lapwarden.app", kCall, "x\"; alert(1); \"");
  EXPECT_NE(hostile.find(R"(window.__LW_VIDEO_BASE = "x\"; alert(1); \"";)"), std::string::npos) << hostile;
}

// One leading slash is required, and a second slash or a backslash after it is refused, because
// browsers read both as the start of another host.
TEST(ServicePath, OnlyPathsOnTheServiceHostCount) {
  struct Case {
    const char* text;
    bool path;
  };
  const Case cases[] = {
      {"/", true},
      {"/sessions", true},
      {"/s/o'neil\"x?a=1#b", true},
      {"/__e2e/pages/go.html?to=https%3A%2F%2Fexample.com", true},
      {"", false},
      {"sessions", false},
      {"https://example.com/", false},
      {"javascript:alert(1)", false},
      {"//example.com/sessions", false},
      {"/\\example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isServicePath(c.text), c.path) << c.text;
}

}  // namespace
}  // namespace lw
