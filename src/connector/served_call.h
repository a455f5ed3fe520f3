// One call's work on a thread of its own while the thread that took the call serves its windows.
// Every dialog the work opens is opened, reported into and closed on the serving thread, so a
// shown progress window is served at least every SERVE_INTERVAL until the call answers, also
// while the work waits on a single request; the window's Cancel sets the call's stop, which ends
// every wait of the work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/call_stop.h"
#include "common/json.h"
#include "connector/ui_port.h"

namespace ferntide {

// How often the serving thread serves a shown window at least.
inline constexpr std::chrono::milliseconds SERVE_INTERVAL{100};

// After this long without a visible change, a window says how long it has been waiting.
inline constexpr std::chrono::milliseconds STILL_AFTER{1000};

// The detail line of a window whose figures have not changed for `still`: `detail`, and from
// STILL_AFTER on how many whole seconds it has been waiting, so that the line changes at least
// once a second while the call is alive.
std::string detail_while_still(const std::optional<std::string>& detail,
                               std::chrono::steady_clock::duration still);

class CallServer {
 public:
  explicit CallServer(ConnectorUi& ui);
  ~CallServer();
  CallServer(const CallServer&) = delete;
  CallServer& operator=(const CallServer&) = delete;

  // The UI to hand the work: within run(), each of its calls is made on the thread that called
  // run(); outside, on the caller's own thread.
  ConnectorUi& ui();

  // Runs `work` on a thread of its own and serves the windows it opens until it ends; returns
  // what it returns or throws what it throws. A Cancel of a window (or a report of one that
  // throws) sets `stop` with that error.
  Json run(CallStop& stop, const std::function<Json()>& work);

  // Its insides, in the source file.
  class State;
  class Ui;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<Ui> ui_;
};

}  // namespace ferntide
