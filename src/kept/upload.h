#pragma once
// One resumable upload attempt for one kept video: ask the service what it has, send the rest in chunks,
// tell it the video is complete.
#include <cstdint>
#include <string>

#include "kept/kept_library.h"
#include "platform/http_client.h"
#include "support/task.h"

namespace lw {

struct UploadOutcome {
  // superseded: the item was removed, or kept again under a new token, while the attempt ran; nothing
  // of it is recorded and the next waiting item may go at once.
  enum class Kind { finished, dropped, held, retryLater, superseded };
  Kind kind = Kind::held;
  double after = 0;  // seconds, for retryLater
  std::string note;  // for retryLater

  static UploadOutcome finished() { return {Kind::finished, 0, {}}; }
  static UploadOutcome dropped() { return {Kind::dropped, 0, {}}; }
  static UploadOutcome held() { return {Kind::held, 0, {}}; }
  static UploadOutcome superseded() { return {Kind::superseded, 0, {}}; }
  static UploadOutcome retryLater(double after, std::string note) {
    return {Kind::retryLater, after, std::move(note)};
  }
  bool operator==(const UploadOutcome&) const = default;
};

inline constexpr std::int64_t kFirstChunk = 2 * 1024 * 1024;
inline constexpr std::int64_t kChunk = 8 * 1024 * 1024;
inline constexpr double kSlowMbps = 20.0;
// The notes of the two waits that are for the network rather than the service.
inline constexpr const char* kNoConnection = "No connection to Lapwarden. Trying again in 2 min.";
inline constexpr const char* kConnectionLost = "Connection lost. Trying again in 2 min.";

// The note of a wait for a network that is not metered.
inline constexpr const char* kMeteredWait = "Waiting: the connection is metered";

// The outcome in a few words, for the log: "finished", "retry in 120 s: No connection to …".
std::string outcomeText(const UploadOutcome& outcome);

// base + "/api/video-upload/" + the token as path text: characters a path may not hold are
// percent-encoded, "/" stays a separator.
std::string uploadURL(const std::string& base, const std::string& token);

// Uploads nobody asked for wait for another network: this one is metered, and the user did not let
// uploads use such networks.
bool meteredHolds(const KeptLibrary& library);
// Uploading waits now: paused, or, with no immediate upload asked for, automatic upload off or a metered
// network that holds it.
bool holdsBack(const KeptLibrary& library);

// Runs on the main loop and never fails: every network or file problem becomes an outcome. A null
// client counts as no connection.
Task<UploadOutcome> attempt(KeptLibrary& library, HttpClient* http, Item item);

}  // namespace lw
