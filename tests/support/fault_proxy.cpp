// Starting and steering the fault proxy for tests.
#include "support/fault_proxy.h"

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace ferntide::testing {

FaultProxy::FaultProxy() {
  const char* build = std::getenv("FERNTIDE_BUILD_DIR");
  const std::filesystem::path dir =
      build && *build ? std::filesystem::path(build) : std::filesystem::path(FERNTIDE_PROXY_BUILD_DIR);
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{(dir / "fault-proxy").string(),
                                                                   "--port", "0"});
  const auto line = child_->read_line(std::chrono::seconds(30));
  const std::string prefix = "http://127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0) {
    const ProcessResult result = child_->stop(9);
    throw std::runtime_error("fault-proxy did not start: " + result.err);
  }
  origin_ = *line;
  port_ = std::stoi(line->substr(prefix.size()));
}

FaultProxy::~FaultProxy() { child_->stop(9); }

Json FaultProxy::admin(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(30));
  const std::string full = "/__proxy/" + path;
  httplib::Result result = method == "GET"    ? client.Get(full)
                           : method == "POST" ? client.Post(full, body.dump(), "application/json")
                                              : client.Delete(full);
  if (!result) {
    throw std::runtime_error("proxy " + method + " " + full +
                             " failed: " + httplib::to_string(result.error()));
  }
  if (result->status != 200) {
    throw std::runtime_error("proxy " + method + " " + full + " answered " +
                             std::to_string(result->status) + ": " + result->body);
  }
  return Json::parse(result->body);
}

void FaultProxy::add_fault(const Json& rule) { admin("POST", "faults", rule); }
void FaultProxy::clear_faults() { admin("DELETE", "faults"); }
Json FaultProxy::log() { return admin("GET", "log"); }
void FaultProxy::clear_log() { admin("DELETE", "log"); }

std::vector<Json> FaultProxy::requests_to(const std::string& fragment, const std::string& method) {
  std::vector<Json> found;
  for (const Json& entry : log()) {
    if ((method.empty() || entry["method"] == method) &&
        entry["path"].get<std::string>().find(fragment) != std::string::npos) {
      found.push_back(entry);
    }
  }
  return found;
}

}  // namespace ferntide::testing
