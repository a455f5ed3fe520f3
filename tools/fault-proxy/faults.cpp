// Rules and the request log of the fault proxy.
#include "faults.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace ferntide::proxy {

namespace {

// Each Kind is paired with the name that rules use for it. Both lookups below scan this table in
// order, so a Kind left out of it would print as "?" and could not be named in a rule.
constexpr std::array<std::pair<Kind, const char*>, 10> kNames = {{
    {Kind::reset, "reset"},
    {Kind::lose, "lose"},
    {Kind::cut, "cut"},
    {Kind::long_length, "long_length"},
    {Kind::short_length, "short_length"},
    {Kind::truncated_json, "truncated_json"},
    {Kind::gateway, "gateway"},
    {Kind::throttle, "throttle"},
    {Kind::stall, "stall"},
    {Kind::drip, "drip"},
}};

// Reads an optional integer member. An absent or null member gives `fallback`. Anything else must
// be an integer of at least `low`, or the rule is rejected with the member's name: with low 1,
// "nth": 0 and "nth": 2.5 both throw.
std::int64_t integer(const Json& given, const char* name, std::int64_t fallback, std::int64_t low) {
  const Json& value = member_or_null(given, name);
  if (value.is_null()) return fallback;
  if (!value.is_number_integer() || value.get<std::int64_t>() < low) {
    throw std::invalid_argument(std::string(name) + " must be an integer of at least " +
                                std::to_string(low));
  }
  return value.get<std::int64_t>();
}

// Builds one fault of the named kind from the rule's parameters. Every parameter is validated
// whatever the kind, so a bad "delta" rejects a reset rule too.
Fault fault_of(const Json& given, const std::string& name) {
  const auto kind = kind_named(name);
  if (!kind) throw std::invalid_argument("no fault is called \"" + name + "\"");
  Fault fault;
  fault.kind = *kind;
  fault.status = static_cast<int>(integer(given, "status", 502, 0));
  // Only a gateway limits its status; other kinds carry the status, but only a gateway's is read.
  if (fault.kind == Kind::gateway && fault.status != 502 && fault.status != 504) {
    throw std::invalid_argument("a gateway's status is 502 or 504");
  }
  fault.retry_after = static_cast<int>(integer(given, "retry_after", 1, 0));
  // Without the key, `after` stays empty, so cut sends half the body and stall waits before the
  // headers.
  if (given.contains("after")) fault.after = integer(given, "after", 0, 0);
  fault.delta = integer(given, "delta", 100, 1);
  fault.bytes_per_second = integer(given, "bytes_per_second", 50 * 1024, 1);
  const Json& seconds = member_or_null(given, "seconds");
  if (!seconds.is_null()) {
    if (!seconds.is_number() || seconds.get<double>() < 0) {
      throw std::invalid_argument("seconds must be a number of at least 0");
    }
    fault.seconds = seconds.get<double>();
  }
  return fault;
}

}  // namespace

// Matching is exact and case-sensitive; an unknown name gives nullopt.
std::optional<Kind> kind_named(const std::string& name) {
  for (const auto& [kind, text] : kNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

std::string name_of(Kind kind) {
  for (const auto& [k, text] : kNames) {
    if (k == kind) return text;
  }
  return "?";
}

// `status` matters only for a gateway. Lose is forwarded, because the service must act on the
// request before the answer is dropped.
bool forwards(Kind kind, int status) {
  switch (kind) {
    case Kind::reset:
    case Kind::throttle:
      return false;
    case Kind::gateway:
      // A 504 is the gateway giving up on a service that had the request.
      return status == 504;
    default:
      return true;
  }
}

Rule parse_rule(const Json& given) {
  if (!given.is_object()) throw std::invalid_argument("a rule is a JSON object");
  Rule rule;
  const Json& method = member_or_null(given, "method");
  const Json& path = member_or_null(given, "path");
  if (!method.is_null() && !method.is_string()) throw std::invalid_argument("method is a text");
  if (!path.is_null() && !path.is_string()) throw std::invalid_argument("path is a text");
  // A missing method or path becomes empty, and an empty rule matches every method and every path,
  // since an empty fragment is found in any path.
  rule.method = method.is_string() ? method.get<std::string>() : "";
  rule.path = path.is_string() ? path.get<std::string>() : "";
  rule.nth = integer(given, "nth", 1, 1);
  // An absent count keeps the default of one firing; an explicit null lifts the limit.
  if (given.contains("count")) {
    if (given["count"].is_null()) {
      rule.count.reset();
    } else {
      rule.count = integer(given, "count", 1, 1);
    }
  }
  const Json& rate = member_or_null(given, "rate");
  if (!rate.is_null()) {
    if (!rate.is_number() || rate.get<double>() < 0 || rate.get<double>() > 1) {
      throw std::invalid_argument("rate must be a number from 0 to 1");
    }
    rule.rate = rate.get<double>();
    // The seed is read only with a rate, so two rated rules without a seed draw the same sequence.
    rule.draws.seed(static_cast<std::uint64_t>(integer(given, "seed", 0, 0)));
  }
  const Json& kinds = member_or_null(given, "kinds");
  // An empty "kinds" array falls through to the single "kind".
  if (kinds.is_array() && !kinds.empty()) {
    if (!rule.rate) throw std::invalid_argument("kinds are drawn only under a rate");
    for (const Json& choice : kinds) {
      if (choice.is_string()) {
        rule.faults.push_back(fault_of(given, choice.get<std::string>()));
      } else if (choice.is_object() && choice.contains("kind") && choice["kind"].is_string()) {
        // A kind with parameters of its own over the rule's.
        Json merged = given;
        // The choice's keys replace the rule's: {"kind": "gateway", "status": 504} under a rule
        // with "status": 502 gives 504.
        merged.update(choice);
        rule.faults.push_back(fault_of(merged, choice["kind"].get<std::string>()));
      } else {
        throw std::invalid_argument("kinds are names or objects with a kind");
      }
    }
  } else {
    const Json& kind = member_or_null(given, "kind");
    if (!kind.is_string()) throw std::invalid_argument("a rule needs a kind (or kinds)");
    rule.faults.push_back(fault_of(given, kind.get<std::string>()));
  }
  const Json& stall = member_or_null(given, "stall_seconds");
  if (!stall.is_null()) {
    if (!stall.is_array() || stall.size() != 2 || !stall[0].is_number() ||
        !stall[1].is_number() || stall[0].get<double>() < 0 ||
        stall[1].get<double>() < stall[0].get<double>()) {
      throw std::invalid_argument("stall_seconds is [low, high]");
    }
    // Accepted on any rule, but choose reads it only for rated rules.
    rule.stall_seconds = {stall[0].get<double>(), stall[1].get<double>()};
  }
  return rule;
}

void Faults::add(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// The first rule that fires gives the fault, but every rule that matches still counts the request.
// Example: nth 2 and count 1 skip the first match (seen 1), fire on the second and skip the third
// (used 1).
Faults::Choice Faults::choose(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  std::optional<Fault> chosen;
  for (Rule& rule : rules_) {
    if (!rule.method.empty() && rule.method != method) continue;
    if (path.find(rule.path) == std::string::npos) continue;
    ++rule.seen;
    // An exhausted rule still counts `seen` but makes no draws.
    if (rule.count && rule.used >= *rule.count) continue;
    if (rule.rate) {
      // Every matching request takes its draws, so that one rule's choices do not depend on
      // whether an earlier rule fired.
      const double draw = std::uniform_real_distribution<double>(0, 1)(rule.draws);
      const std::size_t pick =
          std::uniform_int_distribution<std::size_t>(0, rule.faults.size() - 1)(rule.draws);
      // The stall draw is taken only when the rule has a range; it replaces the chosen fault's
      // `seconds` below.
      const double stall = rule.stall_seconds
                               ? std::uniform_real_distribution<double>(
                                     rule.stall_seconds->first, rule.stall_seconds->second)(
                                     rule.draws)
                               : 0;
      // The draw lies in [0, 1), so a rate of 0 never fires and a rate of 1 always does.
      if (chosen || draw >= *rule.rate) continue;
      chosen = rule.faults[pick];
      if (rule.stall_seconds) chosen->seconds = stall;
    } else {
      if (chosen || rule.seen < rule.nth) continue;
      chosen = rule.faults.front();
    }
    // Reached only when this rule fired, because every other path continued above.
    ++rule.used;
  }
  // Every proxied request is logged, faulted or not; its status stays 0 until note_status.
  log_.push_back({{"method", method},
                  {"path", path},
                  {"fault", chosen ? Json(name_of(chosen->kind)) : Json(nullptr)},
                  {"status", 0}});
  // The entry number keeps counting across clear_log, so it never names another request's entry.
  return {chosen, base_ + log_.size() - 1};
}

void Faults::note_status(std::size_t entry, int status) {
  std::lock_guard lock(mutex_);
  // Entries from before a clear fall below `base_` and are ignored. Example: after three entries,
  // clear_log sets base_ to 3; a late note_status(1) does nothing, and the next request gets entry
  // 3 at index 0.
  if (entry >= base_ && entry - base_ < log_.size()) log_[entry - base_]["status"] = status;
}

Json Faults::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void Faults::clear_log() {
  std::lock_guard lock(mutex_);
  // A request still under way finds its entry gone, not another's in its place.
  base_ += log_.size();
  log_ = Json::array();
}

}  // namespace ferntide::proxy
