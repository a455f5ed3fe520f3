// For connector tests: a session factory that builds the program's session pairs and keeps what
// each was built from, and whether the connector still holds the last one.
#pragma once

#include <memory>
#include <vector>

#include "connector/connector.h"

namespace ferntide::testing {

class SessionRecorder {
 public:
  explicit SessionRecorder(SystemSessions sessions = {}) : sessions_(sessions) {}

  // Hand this to the connector; the recorder must outlive it.
  SessionFactory factory() {
    return [this](const SessionConfig& config) {
      CloudSession session = sessions_(config);
      built.push_back(config);
      last_store_ = session.auth->token_store;
      return session;
    };
  }

  // Whether the pair built last is still alive, that is, held by the connector.
  bool holds_last() const { return !last_store_.expired(); }

  std::vector<SessionConfig> built;

 private:
  SystemSessions sessions_;
  std::weak_ptr<TokenStore> last_store_;
};

}  // namespace ferntide::testing
