// Runs tools/fault-proxy for a test: a forward proxy between the client and the local service
// that puts faults on the wire, chosen by rules (see tools/fault-proxy/faults.h).
//
//   ferntide::testing::FaultProxy proxy;
//   env.set("http_proxy", proxy.origin());      // libcurl sends the service's requests through it
//   proxy.add_fault({{"method", "POST"}, {"path", "/versions"}, {"kind", "lose"}});
//   Json seen = proxy.log();                    // [{"method", "path", "fault", "status"}]
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/subprocess.h"

namespace ferntide::testing {

class FaultProxy {
 public:
  // Starts ${FERNTIDE_BUILD_DIR}/fault-proxy --port 0 and waits for its origin line.
  FaultProxy();
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  const std::string& origin() const { return origin_; }

  // Throws std::runtime_error when the proxy refuses the rule.
  void add_fault(const Json& rule);
  void clear_faults();
  Json log();
  // The logged requests of `method` (any when empty) whose path contains `fragment`.
  std::vector<Json> requests_to(const std::string& fragment, const std::string& method = "");
  void clear_log();

 private:
  Json admin(const std::string& method, const std::string& path, const Json& body = nullptr);
  std::unique_ptr<ChildProcess> child_;
  std::string origin_;
  int port_ = 0;
};

}  // namespace ferntide::testing
