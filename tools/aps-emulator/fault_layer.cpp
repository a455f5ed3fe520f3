// The fault layer in front of the services: faults drawn and applied, held requests, the
// request log.
#include "fault_layer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace aps_emulator {

namespace {

constexpr std::size_t kLogLimit = 20000;

// Per request: the fault that matched in before_routing, and the bytes a streaming handler read.
struct RequestContext {
  std::optional<Fault> fault;
  std::uint64_t streamed_bytes = 0;
  bool in_flight = false;
  // Arrival order among logged requests.
  std::uint64_t arrival = 0;
  // When routing began, on the steady clock: benchmarks line requests up against their own
  // CLOCK_MONOTONIC readings.
  double started_ms = 0;
};
thread_local RequestContext current;

// Shuts the request's connection down in both directions, so that the library's write of the
// answer fails and the client reads an end of stream before any byte. The library does not
// hand out the socket: it is the one whose two ends are the request's ports.
void close_without_answer(const httplib::Request& req) {
  const auto port_of = [](const sockaddr_storage& address) -> int {
    if (address.ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
  };
  rlimit open_files{};
  ::getrlimit(RLIMIT_NOFILE, &open_files);
  const int last = static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, 1 << 20));
  for (int fd = 3; fd < last; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (port_of(local) != req.local_port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (port_of(peer) != req.remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

double steady_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void remove_member(Json& doc, const std::string& dotted) {
  Json* node = &doc;
  std::size_t start = 0;
  while (true) {
    auto dot = dotted.find('.', start);
    std::string key =
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!node->is_object() || !node->contains(key)) return;
    if (dot == std::string::npos) {
      node->erase(key);
      return;
    }
    node = &(*node)[key];
    start = dot + 1;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool has_body(const httplib::Request& req) {
  return req.get_header_value<std::uint64_t>("Content-Length") > 0 ||
         req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

// The members a fault omits, taken out of a JSON answer (any other answer stays as it is).
void omit_members(httplib::Response& res, const std::vector<std::string>& omit) {
  Json doc = Json::parse(res.body, nullptr, false);
  if (doc.is_discarded()) return;
  for (const std::string& path : omit) remove_member(doc, path);
  res.body = doc.dump();
  if (res.has_header("Content-Length")) {
    res.headers.erase("Content-Length");
    res.set_header("Content-Length", std::to_string(res.body.size()));
  }
}

}  // namespace

std::optional<std::uint64_t> current_cut_after() {
  return current.fault ? current.fault->cut_after : std::nullopt;
}

std::optional<std::uint64_t> current_hold_after() {
  return current.fault ? current.fault->hold_after : std::nullopt;
}

int current_urls_delta() { return current.fault ? current.fault->urls_delta : 0; }

std::int64_t current_range_shift() { return current.fault ? current.fault->shift_range : 0; }
std::int64_t current_length_delta() { return current.fault ? current.fault->length_delta : 0; }

void add_streamed_bytes(std::uint64_t n) { current.streamed_bytes += n; }

Fault Fault::from_json(const Json& desc) {
  if (!desc.is_object()) throw std::invalid_argument("a fault must be a JSON object");
  Fault fault;
  for (const auto& [key, value] : desc.items()) {
    if (key == "method") {
      fault.method = value.get<std::string>();
    } else if (key == "path") {
      fault.path = value.get<std::string>();
    } else if (key == "count") {
      fault.remaining = value.is_null() ? -1 : value.get<int>();
    } else if (key == "status") {
      fault.status = value.get<int>();
    } else if (key == "body") {
      fault.body = value.is_string() ? value.get<std::string>() : value.dump();
      if (!value.is_string() && fault.content_type.empty()) fault.content_type = "application/json";
    } else if (key == "content_type") {
      fault.content_type = value.get<std::string>();
    } else if (key == "delay_ms") {
      fault.delay_ms = value.get<int>();
    } else if (key == "cut_after") {
      fault.cut_after = value.get<std::uint64_t>();
    } else if (key == "omit") {
      fault.omit = value.get<std::vector<std::string>>();
    } else if (key == "urls_delta") {
      fault.urls_delta = value.get<int>();
    } else if (key == "shift_range") {
      fault.shift_range = value.get<std::int64_t>();
    } else if (key == "length_delta") {
      fault.length_delta = value.get<std::int64_t>();
    } else if (key == "retry_after") {
      fault.retry_after = value.is_string() ? value.get<std::string>() : value.dump();
    } else if (key == "rate") {
      fault.rate = value.get<double>();
    } else if (key == "seed") {
      fault.seed = value.get<std::uint64_t>();
    } else if (key == "drop") {
      fault.drop = value.get<bool>();
    } else if (key == "lose") {
      fault.lose = value.get<bool>();
    } else if (key == "truncate") {
      fault.truncate = value.get<std::uint64_t>();
    } else if (key == "hold") {
      fault.hold = value.get<bool>();
    } else if (key == "hold_after") {
      fault.hold_after = value.get<std::uint64_t>();
    } else {
      throw std::invalid_argument("unknown fault member '" + key + "'");
    }
  }
  if (fault.remaining == 0 || fault.remaining < -1) {
    throw std::invalid_argument("count must be positive, or null for every request");
  }
  if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
    throw std::invalid_argument("status must be an HTTP status");
  }
  if (!(fault.rate > 0 && fault.rate <= 1)) {
    throw std::invalid_argument("rate must be above 0 and at most 1");
  }
  if (!fault.retry_after.empty() && fault.status == 0) {
    throw std::invalid_argument("retry_after needs a status to go with");
  }
  return fault;
}

Json Fault::to_json() const {
  Json j = {{"method", method},
            {"path", path},
            {"count", remaining < 0 ? Json(nullptr) : Json(remaining)}};
  if (status) j["status"] = status, j["body"] = body, j["content_type"] = content_type;
  if (delay_ms) j["delay_ms"] = delay_ms;
  if (cut_after) j["cut_after"] = *cut_after;
  if (!omit.empty()) j["omit"] = omit;
  if (urls_delta) j["urls_delta"] = urls_delta;
  if (shift_range) j["shift_range"] = shift_range;
  if (length_delta) j["length_delta"] = length_delta;
  if (!retry_after.empty()) j["retry_after"] = retry_after;
  if (rate < 1) j["rate"] = rate, j["seed"] = seed;
  if (drop) j["drop"] = true;
  if (lose) j["lose"] = true;
  if (truncate) j["truncate"] = *truncate;
  if (hold) j["hold"] = true;
  if (hold_after) j["hold_after"] = *hold_after;
  return j;
}

bool Fault::draw() {
  if (rate >= 1) return true;
  // SplitMix64 of the seed and the draw's number: the same seed gives the same sequence.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * ++draws;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53 < rate;
}

httplib::Server::HandlerResponse FaultLayer::before(const httplib::Request& req,
                                                    httplib::Response& res) {
  current = RequestContext{};
  current.started_ms = steady_ms();
  if (req.path.rfind("/__admin/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
  {
    std::lock_guard lock(mutex_);
    ++in_flight_;
    current.in_flight = true;
    current.arrival = ++arrivals_;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      if (req.path.find(it->path) == std::string::npos) continue;
      if (!it->draw()) continue;
      current.fault = *it;
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      break;
    }
  }
  if (!current.fault) return httplib::Server::HandlerResponse::Unhandled;
  if (current.fault->delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(current.fault->delay_ms));
  }
  if (current.fault->hold) hold_until_released();
  if (current.fault->status == 0) return httplib::Server::HandlerResponse::Unhandled;
  // A body not read here would be parsed as the connection's next requests: a request with a
  // body is answered by the route's wrapper once the body is in (see add_route).
  if (has_body(req)) return httplib::Server::HandlerResponse::Unhandled;
  answer(req, res);
  return httplib::Server::HandlerResponse::Handled;
}

void FaultLayer::hold_until_released() {
  std::unique_lock lock(mutex_);
  const std::uint64_t releases = releases_;
  ++held_;
  released_.wait(lock, [&] { return releases_ != releases; });
  --held_;
}

bool FaultLayer::answer(const httplib::Request& req, httplib::Response& res) {
  if (!current.fault || current.fault->status == 0) return false;
  // The fault's answer is whole: the library would otherwise cut it by a Range header (416).
  const_cast<httplib::Request&>(req).ranges.clear();
  res.status = current.fault->status;
  std::string type = current.fault->content_type;
  if (type.empty()) type = current.fault->body.empty() ? "text/plain" : "application/json";
  res.set_content(current.fault->body, type);
  if (!current.fault->retry_after.empty()) {
    res.set_header("Retry-After", current.fault->retry_after);
  }
  res.set_header("Connection", "close");
  return true;
}

void FaultLayer::after(const httplib::Request& req, httplib::Response& res) {
  if (!current.fault) return;
  if (current.fault->lose) {
    close_without_answer(req);
    return;
  }
  if (!current.fault->omit.empty()) omit_members(res, current.fault->omit);
  if (current.fault->truncate && res.body.size() > *current.fault->truncate) {
    res.body.resize(static_cast<std::size_t>(*current.fault->truncate));
    // The length is the library's own by now: it must announce the cut body.
    if (res.has_header("Content-Length")) {
      res.headers.erase("Content-Length");
      res.set_header("Content-Length", std::to_string(res.body.size()));
    }
    return;
  }
  if (!current.fault->drop) return;
  // A body announced and never sent: the client sees the connection break mid-answer.
  const std::size_t announced = std::max<std::size_t>(res.body.size(), 1);
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  res.headers.erase("Content-Type");
  res.body.clear();
  res.set_content_provider(announced, type,
                           [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

std::unique_lock<std::mutex> FaultLayer::lock_settled_log() {
  std::unique_lock lock(mutex_);
  log_settled_.wait_for(lock, std::chrono::seconds(5), [this] { return in_flight_ == 0; });
  return lock;
}

void FaultLayer::log(const httplib::Request& req, const httplib::Response& res) {
  if (req.path.rfind("/__admin/", 0) == 0) return;
  auto question = req.target.find('?');
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    std::string key = lower(name);
    // The library adds the socket addresses as pseudo headers.
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
        key == "local_port") {
      continue;
    }
    std::string shown = value;
    if (key == "authorization") {
      auto space = value.find(' ');
      shown =
          (space == std::string::npos ? std::string() : value.substr(0, space + 1)) + "<redacted>";
    }
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + shown;
    } else {
      headers[key] = shown;
    }
  }
  Json entry = {{"method", req.method},
                {"path", req.target.substr(0, question)},
                {"query", question == std::string::npos ? "" : req.target.substr(question + 1)},
                {"headers", headers},
                {"body_size", req.body.empty() ? current.streamed_bytes : req.body.size()},
                {"status", res.status},
                {"started_ms", current.started_ms},
                {"finished_ms", steady_ms()}};
  std::lock_guard lock(mutex_);
  // A request refused before routing (a malformed one) arrives as it is logged.
  if (!current.in_flight) current.arrival = ++arrivals_;
  // In arrival order, not logging order: a worker thread may be descheduled between writing
  // its answer and logging it while the client's next request, on another connection, is
  // answered and logged first.
  auto later = std::find_if(log_.rbegin(), log_.rend(), [](const LogEntry& e) {
                 return e.arrival < current.arrival;
               }).base();
  log_.insert(later, LogEntry{current.arrival, std::move(entry)});
  if (log_.size() > kLogLimit) log_.pop_front();
  if (current.in_flight) {
    current.in_flight = false;
    --in_flight_;
    log_settled_.notify_all();
  }
}

void FaultLayer::add(const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void FaultLayer::clear() {
  release();
  std::lock_guard lock(mutex_);
  faults_.clear();
}

Json FaultLayer::list() {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const Fault& f : faults_) list.push_back(f.to_json());
  return list;
}

Json FaultLayer::requests() {
  auto lock = lock_settled_log();
  Json list = Json::array();
  for (const LogEntry& logged : log_) list.push_back(logged.entry);
  return list;
}

void FaultLayer::clear_requests() {
  auto lock = lock_settled_log();
  log_.clear();
}

int FaultLayer::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

void FaultLayer::release() {
  std::lock_guard lock(mutex_);
  ++releases_;
  released_.notify_all();
}

void FaultLayer::reset() {
  release();
  // A request in flight would otherwise be logged after the reset, in the next test's log.
  auto lock = lock_settled_log();
  faults_.clear();
  log_.clear();
}

bool FaultLayer::answers_instead() { return current.fault && current.fault->status != 0; }

}  // namespace aps_emulator
