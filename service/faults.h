#pragma once
// Faults the stand-in injects into its upload interface, switchable while it runs.
//
// A rule: {"on": "status"|"chunk"|"complete", "fault": F, "times": N|"always" (default 1), …} with F:
//   "code"      answer with "code" (a final HTTP status, 200..599) and nothing else; a chunk is not stored
//   "reset"     reset the connection (TCP RST); a chunk after "after" body bytes were stored (default 0)
//   "close"     close the connection without an answer; a chunk after "after" stored body bytes (default:
//               after the whole body)
//   "delay"     wait "seconds" before answering normally
//   "throttle"  chunk only: read the body at "rate" bytes per second
//   "garbage"   answer 200 with a body that is not JSON (a chunk is still stored)
//   "redirect"  answer "code" (301, 302, 303, 307 or 308) with "Location: " + "location"; a chunk is not
//               stored
// Each request takes the first matching "throttle" rule and the first matching rule of any other kind;
// every rule taken counts one of its times and is dropped once they are used up.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lw::service {

enum class RequestKind { status, chunk, complete };

struct FaultRule {
  RequestKind on = RequestKind::status;
  std::string fault;
  int code = 0;
  std::string location;               // redirect only
  std::optional<std::int64_t> after;  // reset and close of a chunk: stored body bytes before the cut
  double seconds = 0;
  std::int64_t rate = 0;
  std::optional<std::int64_t> times;  // left; absent means always
};

struct ChosenFaults {
  std::optional<FaultRule> fault;    // any kind but throttle
  std::optional<std::int64_t> rate;  // bytes per second, chunk bodies only
};

class FaultPlan {
 public:
  // Adds one rule, an array of rules or {"faults": [...]}; on a bad rule adds nothing and returns why.
  std::optional<std::string> add(const nlohmann::json& value);
  void clear() { rules_.clear(); }
  ChosenFaults take(RequestKind kind);
  nlohmann::json toJson() const;

 private:
  std::vector<FaultRule> rules_;
};

const char* kindName(RequestKind kind);

}  // namespace lw::service
