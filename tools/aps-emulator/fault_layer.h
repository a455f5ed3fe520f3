// The faults a test injects, the request log and the held requests: one layer in front of the
// three services (authentication, data management, object storage). Every request passes it
// before routing, where a fault is drawn, delayed, held or answered in the service's place, and
// after, where an answer is lost, cut, dropped or stripped of members, and is then logged. The
// services see the drawn fault only through the current_* accessors, for the effects that live
// inside a signed transfer's bytes. The layer has its own lock; no service lock is taken in it.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace aps_emulator {

using ferntide::Json;

// One injected fault: the next `remaining` requests whose method matches (empty: any) and whose
// decoded path contains `path` get the effects that are set. With a `rate` below 1 only that
// share of the matching requests does, drawn from `seed` so that a run repeats exactly; the
// others pass on to the next fault or the real answer.
struct Fault {
  std::string method, path;
  int remaining = 1;  // -1: every matching request until cleared
  int status = 0;     // non-zero: answer with it and `body` instead of the real answer
  std::string body, content_type;
  int delay_ms = 0;
  std::optional<std::uint64_t> cut_after;  // signed download: close after this many body bytes
  std::vector<std::string> omit;           // dotted member paths removed from a JSON answer
  // Signed-upload URL answer: this many URLs more (for the following part numbers) or fewer
  // than asked for.
  int urls_delta = 0;
  // Signed download with a Range header: the 206 serves (and names in Content-Range) the bytes
  // this many places later (earlier when negative) than asked, kept within the object, as a
  // faulty cache might.
  std::int64_t shift_range = 0;
  // Signed download: the Content-Length announces this many bytes more (the body then ends with
  // the connection closed after its last real byte) or fewer (the body ends early, whole by its
  // length) than the body has.
  std::int64_t length_delta = 0;
  std::string retry_after;  // with `status`: sent as the answer's Retry-After header
  double rate = 1;          // the share (0 to 1] of matching requests that get the fault
  std::uint64_t seed = 1;
  std::uint64_t draws = 0;  // matching requests drawn for so far
  // Close the connection after the answer's headers, its body unsent: the request was acted
  // on (or got `status`), but the client sees only a connection that broke.
  bool drop = false;
  // Close the connection once the request was acted on, before a byte of the answer: on a
  // kept-alive connection the client cannot tell this from a connection the server had closed
  // before the request arrived.
  bool lose = false;
  // A JSON answer acted on, its body cut to its first this many bytes and announced with that
  // length: an answer that arrives whole by its Content-Length and does not parse.
  std::optional<std::uint64_t> truncate;
  // Hold the request before it is answered until POST /__admin/release (or a reset, or the
  // faults cleared): a test decides when it goes on, whatever the machine's speed.
  bool hold = false;
  // Signed download: hold the answer after this many body bytes, the same way: a transfer that
  // stalls mid-body for as long as a test needs.
  std::optional<std::uint64_t> hold_after;

  // Whether the next matching request gets the fault (advances the draws).
  bool draw();

  static Fault from_json(const Json& desc);  // throws std::invalid_argument
  Json to_json() const;
};

class FaultLayer {
 public:
  // Before routing: draws the request's fault and applies its delay, hold and status answer.
  // Handled when the fault answered in the service's place.
  httplib::Server::HandlerResponse before(const httplib::Request& req, httplib::Response& res);
  // For a route, once the library has read the body: answers with the drawn fault's status;
  // false when the request has no such fault and the service answers.
  static bool answer(const httplib::Request& req, httplib::Response& res);
  // Whether the drawn fault answers in the service's place.
  static bool answers_instead();
  // Just before an answer is written: a `lose` fault closes the connection, `omit` strips
  // members of a JSON answer, `truncate` cuts its body and `drop` replaces the body by a broken
  // connection.
  void after(const httplib::Request& req, httplib::Response& res);
  void log(const httplib::Request& req, const httplib::Response& res);

  // The admin endpoint's view.
  void add(const Fault& fault);
  void clear();  // releases the held requests too
  Json list();
  Json requests();
  void clear_requests();
  int held();
  // Holds the calling request, counted as held, until the next release: a `hold` fault, or a
  // signed download held mid-body by `hold_after`.
  void hold_until_released();
  // Lets every held request go on.
  void release();
  // Faults and log back to the start, once every request in flight is logged.
  void reset();

 private:
  // The lock, taken once every answered request is in the log: a client may ask for or clear
  // the log right after its last answer arrived, before that request was logged.
  std::unique_lock<std::mutex> lock_settled_log();

  std::mutex mutex_;
  std::vector<Fault> faults_;
  struct LogEntry {
    std::uint64_t arrival;
    Json entry;
  };
  std::deque<LogEntry> log_;
  std::uint64_t arrivals_ = 0;
  // Requests between routing and their log entry: the log is read only once they are in.
  int in_flight_ = 0;
  std::condition_variable log_settled_;
  // Requests waiting on a `hold` fault, and how often they were released (a held request goes
  // on once the count changes).
  int held_ = 0;
  std::uint64_t releases_ = 0;
  std::condition_variable released_;
};

// The per-request context that FaultLayer::before fills: the cut of the active fault, if any,
// and the body bytes that a streaming handler read (for the request log).
std::optional<std::uint64_t> current_cut_after();
// The body bytes after which the active fault holds a signed download; none without one.
std::optional<std::uint64_t> current_hold_after();
// The URL count change of the active fault; 0 without one.
int current_urls_delta();
// The range shift of the active fault; 0 without one.
std::int64_t current_range_shift();
// The Content-Length change of the active fault; 0 without one.
std::int64_t current_length_delta();
void add_streamed_bytes(std::uint64_t n);

}  // namespace aps_emulator
