#include "kept/upload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "kept/chunk_body.h"
#include "support/log.h"
#include "support/service_address.h"

namespace lw {

namespace {

using Json = nlohmann::json;

constexpr const char* kCantRead = "Can't read the video on this Mac.";
constexpr const char* kCantFinish = "Couldn't finish the upload. Trying again in 2 min.";

// The item an attempt is for, unless it was removed or kept again (a new token) since. A copy of its
// vid in progress counts as kept again: the new file may already stand where the old one was.
Item* currentItem(KeptLibrary& library, const std::string& vid, const std::string& token) {
  return library.copying().count(vid) != 0 ? nullptr : library.item(vid, token);
}

bool isPathCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':  // sub-delims
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isPathCharacter(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// "received" as a byte count: fraction dropped, beyond 64 bits clamped, a negative count is 0.
std::optional<std::int64_t> receivedOf(const Json& object) {
  const auto it = object.find("received");
  if (it == object.end() || !it->is_number()) return std::nullopt;
  std::int64_t n = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    n = static_cast<std::int64_t>(std::min(u, kMax));
  } else if (it->is_number_integer()) {
    n = it->get<std::int64_t>();
  } else {
    const double d = it->get<double>();
    if (std::isnan(d)) return std::nullopt;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    n = d >= kTwoTo63 ? std::numeric_limits<std::int64_t>::max() : d <= 0 ? 0 : static_cast<std::int64_t>(d);
  }
  return std::max<std::int64_t>(n, 0);
}

std::optional<Json> jsonObject(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The service's answer, or nothing when there is no client or no HTTP reply came.
Task<std::optional<HttpResponse>> sendTo(HttpClient* http, HttpRequest request) {
  if (!http) co_return std::nullopt;
  std::optional<HttpResponse> reply;
  try {
    auto sent = http->send(std::move(request));
    reply = co_await sent;
  } catch (...) {
    log::caught(log::Level::info, "sending an upload request");
    reply.reset();
  }
  // A status outside HTTP's range is not an HTTP reply.
  if (reply && (reply->status < 100 || reply->status > 999)) reply.reset();
  co_return reply;
}

HttpRequest requestFor(std::string method, std::string url, const std::string& token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("X-Upload-Token", token);
  request.timeout = std::chrono::seconds(900);
  return request;
}

// The library counts as sending while this lives, so the computer stays awake for bytes on their way and
// not for a status query.
class SendingBytes {
 public:
  explicit SendingBytes(KeptLibrary& library) : library_(library), life_(library.lifetime()) {
    library_.setSending(true);
  }
  ~SendingBytes() {
    if (!life_.expired()) library_.setSending(false);
  }
  SendingBytes(const SendingBytes&) = delete;
  SendingBytes& operator=(const SendingBytes&) = delete;

 private:
  KeptLibrary& library_;
  Lifetime::Token life_;
};

}  // namespace

bool meteredHolds(const KeptLibrary& library) { return library.metered && !library.uploadOnMetered(); }

bool holdsBack(const KeptLibrary& library) {
  return library.prefs.paused || (!library.force && (!library.prefs.auto_ || meteredHolds(library)));
}

std::string outcomeText(const UploadOutcome& outcome) {
  switch (outcome.kind) {
    case UploadOutcome::Kind::finished:
      return "finished";
    case UploadOutcome::Kind::dropped:
      return "dropped: the service no longer expects it";
    case UploadOutcome::Kind::held:
      return "held";
    case UploadOutcome::Kind::superseded:
      return "superseded: removed or kept again meanwhile";
    case UploadOutcome::Kind::retryLater:
      return "retry in " + std::to_string(std::llround(outcome.after)) + " s: " + outcome.note;
  }
  return "unknown";
}

std::string uploadURL(const std::string& base, const std::string& token) {
  // Dot segments are encoded so that no token can lead a request out of the upload folder.
  std::string path;
  std::size_t start = 0;
  for (;;) {
    const auto slash = token.find('/', start);
    const std::string_view segment =
        std::string_view(token).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == ".")
      path += "%2E";
    else if (segment == "..")
      path += "%2E%2E";
    else
      path += percentEncode(segment);
    if (slash == std::string::npos) break;
    path += '/';
    start = slash + 1;
  }
  return base + "/api/video-upload/" + path;
}

Task<UploadOutcome> attempt(KeptLibrary& library, HttpClient* http, Item item) {
  const auto life = library.lifetime();
  const auto file = library.videoFile(item.vid);
  if (!file) co_return UploadOutcome::dropped();
  const std::string vid = item.vid;
  const std::string token = item.token;
  const std::int64_t size = item.size;
  const std::string url = uploadURL(serviceAddress().baseURL(), token);

  // Status query.
  std::int64_t offset = 0;
  {
    auto query = sendTo(http, requestFor("GET", url, token));
    const auto reply = co_await query;
    if (life.expired()) co_return UploadOutcome::held();
    if (!reply) co_return UploadOutcome::retryLater(120, kNoConnection);
    if (reply->status == 404) co_return UploadOutcome::dropped();
    const auto object = reply->status == 200 ? jsonObject(reply->body) : std::nullopt;
    if (!object)
      co_return UploadOutcome::retryLater(
          600, "The server said " + std::to_string(reply->status) + ". Trying again in 10 min.");
    const auto status = object->find("status");
    if (status == object->end() || !status->is_string() ||
        (status->get<std::string>() != "local" && status->get<std::string>() != "uploading"))
      co_return UploadOutcome::finished();
    offset = receivedOf(*object).value_or(0);
  }

  if (offset < size) {
    if (holdsBack(library)) co_return UploadOutcome::held();
    std::int64_t remaining = size - offset;
    std::int64_t length = std::min(remaining, library.force ? kChunk : kFirstChunk);
    // Each chunk is read off the main loop while it is sent. Bytes read once the video was kept again
    // may be the new file's, so each piece is checked before any of it can go to this upload, and the
    // item once more before its request starts.
    const auto readChunk = [&library, life, vid, token, path = *file](std::int64_t at, std::int64_t count) {
      return ChunkBody::read(path, at, count, [&library, life, vid, token] {
        return !life.expired() && currentItem(library, vid, token) != nullptr;
      });
    };
    auto body = readChunk(offset, length);
    for (;;) {
      {
        auto first = body->firstBytes();
        co_await first;
      }
      if (life.expired()) co_return UploadOutcome::held();
      if (!currentItem(library, vid, token) || body->failure() == ChunkBody::Failure::superseded)
        co_return UploadOutcome::superseded();
      if (body->failure() == ChunkBody::Failure::unreadable)
        co_return UploadOutcome::retryLater(600, kCantRead);

      const auto started = mainLoop().now();
      std::optional<HttpResponse> reply;
      std::shared_ptr<ChunkBody> next;
      {
        const SendingBytes bytesMove(library);
        HttpRequest put = requestFor("PUT", url + "/chunk?offset=" + std::to_string(offset), token);
        put.headers.emplace_back("Content-Type", "application/octet-stream");
        put.body = body;
        auto sending = sendTo(http, std::move(put));
        // While this chunk goes out, the next one's first pieces are read, so it can follow at once.
        if (const std::int64_t after = offset + length; after < size)
          next = readChunk(after, std::min(size - after, kChunk));
        reply = co_await sending;
      }
      if (life.expired()) co_return UploadOutcome::held();
      if (!reply) {
        // A body that stopped part-way gave the request up; its reason is the outcome's.
        if (body->failure() == ChunkBody::Failure::superseded) co_return UploadOutcome::superseded();
        if (body->failure() == ChunkBody::Failure::unreadable)
          co_return UploadOutcome::retryLater(600, kCantRead);
        co_return UploadOutcome::retryLater(120, kConnectionLost);
      }
      if (reply->status == 409) co_return UploadOutcome::retryLater(5, "Resuming");
      if (reply->status == 404) co_return UploadOutcome::dropped();
      if (reply->status != 200)
        co_return UploadOutcome::retryLater(
            300,
            "Upload stopped: the server said " + std::to_string(reply->status) + ". Trying again in 5 min.");
      const auto object = jsonObject(reply->body);
      const std::int64_t newOffset = (object ? receivedOf(*object) : std::nullopt).value_or(offset + length);
      const double elapsed = std::chrono::duration<double>(mainLoop().now() - started).count();

      // Progress alone is saved at most every few seconds; anything more at once.
      bool progressOnly = true;
      if (Item* current = currentItem(library, vid, token)) {
        progressOnly = newOffset >= current->sent && !current->error;
        current->sent = newOffset;
        current->error.reset();
      }
      const double mbps = static_cast<double>(length) * 8.0 / std::max(elapsed, 0.001) / 1'000'000.0;
      log::debug("upload of ", vid, ": ", newOffset, " of ", size, " bytes, ", mbps, " Mbit/s");
      if (progressOnly)
        library.saveProgress();
      else
        library.save();
      library.setStatus(Status{vid, mbps, ""});
      if (library.onChange) library.onChange();

      if (!library.force && mbps < kSlowMbps && remaining >= std::min<std::int64_t>(size, kFirstChunk))
        co_return UploadOutcome::retryLater(600,
                                            "Slow internet (" + oneDecimal(mbps) +
                                                " Mbit/s): waiting for a faster connection. Checks again in "
                                                "10 min.");
      if (newOffset >= size) break;
      if (holdsBack(library)) co_return UploadOutcome::held();
      // The chunk read ahead stands only if it starts where the service's count says and its file is
      // still the video's: a file deleted or cut meanwhile is read afresh, and fails as such.
      const bool asRead = next && newOffset == offset + length && next->stillThePathsFile();
      offset = newOffset;
      remaining = size - offset;
      length = std::min(remaining, kChunk);
      body = asRead ? std::move(next) : readChunk(offset, length);
    }
  }

  // Complete.
  const SendingBytes bytesMove(library);
  auto complete =
      sendTo(http, requestFor("POST", url + (url.ends_with('/') ? "complete" : "/complete"), token));
  const auto reply = co_await complete;
  if (reply && reply->status == 200) co_return UploadOutcome::finished();
  if (reply && reply->status == 404) co_return UploadOutcome::dropped();
  co_return UploadOutcome::retryLater(120, kCantFinish);
}

}  // namespace lw
