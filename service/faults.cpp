/*
 * Turns JSON rules into a queue of faults and hands them out to requests as they arrive. Input is
 * checked completely before it joins the queue, so later code can rely on the ranges and on the
 * fields each kind needs. Taking faults for a request changes the queue: it counts rules down and
 * removes those used up, so queue order decides which request gets which fault. The JSON listing
 * shows what remains, in a form that can be added again.
 */
#include "faults.h"

#include <array>
#include <string_view>

namespace lw::service {
namespace {

using nlohmann::json;

// A name listed here passes the check even if no branch below handles it, so a new kind with
// fields of its own also needs a branch in parseRule and in toJson.
constexpr std::array<std::string_view, 7> kFaults = {"code",     "reset",   "close",   "delay",
                                                     "throttle", "garbage", "redirect"};

std::optional<RequestKind> kindFrom(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto text = value.get<std::string>();
  if (text == "status") return RequestKind::status;
  if (text == "chunk") return RequestKind::chunk;
  if (text == "complete") return RequestKind::complete;
  return std::nullopt;
}

bool isInteger(const json& value) { return value.is_number_integer(); }

// One rule, or the reason it is refused.
std::optional<std::string> parseRule(const json& value, FaultRule& rule) {
  // The rule is filled in step by step, so after an error it may be half set and must be thrown
  // away.
  if (!value.is_object()) return "a rule is a JSON object";
  // A missing "on" becomes null, which kindFrom refuses just like a wrong type or an unknown word.
  auto on = kindFrom(value.value("on", json()));
  if (!on) return "\"on\" is \"status\", \"chunk\" or \"complete\"";
  rule.on = *on;
  if (!value.contains("fault") || !value["fault"].is_string()) return "\"fault\" is missing";
  rule.fault = value["fault"].get<std::string>();
  bool known = false;
  for (auto name : kFaults) known = known || rule.fault == name;
  if (!known) return "unknown fault \"" + rule.fault + "\"";

  if (rule.fault == "code") {
    // The order of the tests matters: presence before access, because indexing a const object by a
    // missing key is undefined, and range before conversion, so the value fits an int. A value of
    // 404.0 is refused because it is stored as a float.
    if (!value.contains("code") || !isInteger(value["code"]) || value["code"] < 200 || value["code"] > 599)
      return "\"code\" is a final HTTP status, 200 to 599";
    rule.code = value["code"].get<int>();
  }
  if (rule.fault == "redirect") {
    const auto code = value.value("code", json());
    if (!isInteger(code) || (code != 301 && code != 302 && code != 303 && code != 307 && code != 308))
      return "\"code\" is a redirect status: 301, 302, 303, 307 or 308";
    if (!value.contains("location") || !value["location"].is_string())
      return "\"location\" is the redirect's target URL";
    rule.code = code.get<int>();
    rule.location = value["location"].get<std::string>();
  }
  if (rule.fault == "reset" || rule.fault == "close") {
    // When "after" is absent the field stays empty rather than 0, because the default cut differs
    // between reset and close.
    if (value.contains("after")) {
      if (rule.on != RequestKind::chunk) return "\"after\" applies to \"chunk\" only";
      if (!isInteger(value["after"]) || value["after"] < 0) return "\"after\" is a byte count of 0 or more";
      rule.after = value["after"].get<std::int64_t>();
    }
  }
  if (rule.fault == "delay") {
    if (!value.contains("seconds") || !value["seconds"].is_number() || value["seconds"] < 0 ||
        value["seconds"] > 3600)
      return "\"seconds\" is a number from 0 to 3600";
    rule.seconds = value["seconds"].get<double>();
  }
  if (rule.fault == "throttle") {
    if (rule.on != RequestKind::chunk) return "\"throttle\" applies to \"chunk\" only";
    if (!value.contains("rate") || !isInteger(value["rate"]) || value["rate"] < 1)
      return "\"rate\" is a positive number of bytes per second";
    rule.rate = value["rate"].get<std::int64_t>();
  }
  if (value.contains("times")) {
    const auto& times = value["times"];
    if (times == "always") {
      rule.times.reset();
    } else if (isInteger(times) && times >= 1) {
      rule.times = times.get<std::int64_t>();
    } else {
      return "\"times\" is a positive count or \"always\"";
    }
  } else {
    // The field's own default is empty, which means no limit, so without this line a rule that
    // omits "times" would never run out.
    rule.times = 1;
  }
  return std::nullopt;
}

}  // namespace

// The words must match those in kindFrom, or a listed rule could not be added again.
const char* kindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::status:
      return "status";
    case RequestKind::chunk:
      return "chunk";
    case RequestKind::complete:
      return "complete";
  }
  return "";
}

// Rules collect in a local list and join the plan only once all have passed, so an error in the
// third of three leaves the plan untouched. An empty array succeeds and adds nothing.
std::optional<std::string> FaultPlan::add(const json& value) {
  const json* list = &value;
  if (value.is_object() && value.contains("faults")) list = &value["faults"];
  std::vector<FaultRule> rules;
  if (list->is_array()) {
    for (const auto& item : *list) {
      FaultRule rule;
      if (auto error = parseRule(item, rule)) return error;
      rules.push_back(rule);
    }
  } else {
    FaultRule rule;
    if (auto error = parseRule(*list, rule)) return error;
    rules.push_back(rule);
  }
  rules_.insert(rules_.end(), rules.begin(), rules.end());
  return std::nullopt;
}

// Suppose the chunk rules are code with 2 times, delay with 1 and an unlimited throttle. The first
// two chunks each get code plus the throttle rate, and the second drops the code rule. Delay is
// passed over without losing its count until the third chunk takes it.
ChosenFaults FaultPlan::take(RequestKind kind) {
  ChosenFaults chosen;
  for (auto it = rules_.begin(); it != rules_.end();) {
    bool throttle = it->fault == "throttle";
    bool wanted = it->on == kind && (throttle ? !chosen.rate : !chosen.fault);
    if (!wanted) {
      ++it;
      continue;
    }
    if (throttle) {
      chosen.rate = it->rate;
    } else {
      // A copy is needed because the rule may be erased just below. It is made before the
      // countdown, so its "times" still includes this request.
      chosen.fault = *it;
    }
    // An empty count skips the decrement, so an unlimited rule stays. Erasing returns the next
    // position, so that branch must not advance again.
    if (it->times && --*it->times <= 0) {
      it = rules_.erase(it);
    } else {
      ++it;
    }
  }
  return chosen;
}

json FaultPlan::toJson() const {
  json list = json::array();
  for (const auto& rule : rules_) {
    json item = {{"on", kindName(rule.on)}, {"fault", rule.fault}};
    if (rule.fault == "code" || rule.fault == "redirect") item["code"] = rule.code;
    if (rule.fault == "redirect") item["location"] = rule.location;
    if (rule.after) item["after"] = *rule.after;
    if (rule.fault == "delay") item["seconds"] = rule.seconds;
    if (rule.fault == "throttle") item["rate"] = rule.rate;
    item["times"] = rule.times ? json(*rule.times) : json("always");
    list.push_back(item);
  }
  return {{"faults", list}};
}

}  // namespace lw::service
