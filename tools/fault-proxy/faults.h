// The faults the proxy puts on the wire and the rules that choose them per request: by position
// (the Nth request matching a method and a path fragment) or by a seeded rate.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"

namespace ferntide::proxy {

// What happens to one request.
enum class Kind {
  reset,           // the connection is reset before the request reaches the service
  lose,            // the service acts on it, then the connection closes without a byte back
  cut,             // the answer's headers and part of its body, then the connection closes
  long_length,     // a Content-Length larger than the body, then the connection closes
  short_length,    // a Content-Length smaller than the body (the excess follows), then closes
  truncated_json,  // the service's status with half its body, under a length that matches
  gateway,         // a gateway's HTML page: 502 without reaching the service, 504 after it
  throttle,        // 429 with Retry-After, without reaching the service
  stall,           // the answer held for `seconds`, before its headers or after `after` bytes
  drip,            // the answer sent at `bytes_per_second`
};

std::optional<Kind> kind_named(const std::string& name);
std::string name_of(Kind kind);
// Whether the request reaches the service under this fault.
bool forwards(Kind kind, int status);

struct Fault {
  Kind kind = Kind::lose;
  int status = 502;                // gateway: 502 or 504
  int retry_after = 1;             // throttle
  std::optional<std::int64_t> after;  // cut, stall: body bytes sent first (default: half)
  std::int64_t delta = 100;        // long_length, short_length
  double seconds = 1;              // stall
  std::int64_t bytes_per_second = 50 * 1024;  // drip
};

// One rule, as the admin endpoint takes it:
//   {"method": "POST", "path": "/versions", "kind": "lose", "nth": 1, "count": 1}
//   {"path": "", "rate": 0.25, "seed": 7, "kinds": ["reset", "cut", ...], "count": null}
// `nth` (1 = the next matching request) and `count` (null: no end) place a positional fault;
// with `rate`, each matching request is faulted with that chance, drawn from `seed`, and the
// kind is drawn from `kinds` (names, or objects such as {"kind": "gateway", "status": 504}
// whose parameters override the rule's), or is `kind`. Parameters: status, retry_after, after, delta,
// seconds, bytes_per_second; for drawn kinds, "stall_seconds" [low, high] draws each stall.
struct Rule {
  std::string method, path;
  std::vector<Fault> faults;  // one, or the choices of a rated rule
  std::int64_t nth = 1;
  std::optional<std::int64_t> count = 1;
  std::optional<double> rate;
  std::optional<std::pair<double, double>> stall_seconds;
  std::mt19937_64 draws;
  std::int64_t seen = 0, used = 0;
};

// Throws std::invalid_argument with a plain reason for a rule it cannot take.
Rule parse_rule(const Json& given);

// The rules and the log of what came through, shared by every connection.
class Faults {
 public:
  void add(Rule rule);
  void clear();
  struct Choice {
    std::optional<Fault> fault;
    std::size_t entry;  // the request's place in the log
  };
  // The fault for this request, if a rule gives one; the request is logged.
  Choice choose(const std::string& method, const std::string& path);
  // The status the client was answered with (0: none).
  void note_status(std::size_t entry, int status);
  Json log() const;
  void clear_log();

 private:
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  Json log_ = Json::array();
  std::size_t base_ = 0;  // entries cleared so far
};

}  // namespace ferntide::proxy
