// What the connector needs from the dialogs. The core stays free of the GUI
// toolkit; the program entry hands it the Qt implementation, tests a fake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "autodesk/callback_listener.h"
#include "autodesk/records.h"
#include "common/call_stop.h"
#include "common/error.h"

namespace ferntide {

class CloudBrowser;
class SettingsActions;

// What the browse dialog lets the user pick: a project file, model files, or a folder.
enum class BrowseMode { ifcfed, model, destination };

// What the browse dialog returns: the chosen hub and project records and the picked entries
// (one project file, one or more model files, or one folder), in list order.
struct BrowseSelection {
  HubRecord hub;
  ProjectRecord project;
  std::vector<EntryRecord> entries;
  // Where that is, as the user saw it: the project's name and the folders' names down to the
  // picked folder (a destination) or to the folder holding the picked files.
  std::vector<std::string> location;
};

inline constexpr const char* PICKER_CANCELLED_MESSAGE = "User cancelled the Autodesk picker.";

inline RpcError picker_cancelled() {
  return RpcError(JSONRPC_INTERNAL_ERROR, PICKER_CANCELLED_MESSAGE);
}

// The alert after pull_models_interactive left out some of the models the user picked.
inline constexpr const char* MODELS_SKIPPED_TITLE = "Models Skipped";

inline constexpr const char* USER_CANCELLED_MESSAGE = "Cancelled by the user.";

// The error of a call the user cancelled: the call's stop is set with it, and every wait of the
// call ends with it, after the work has stopped and cleaned up.
inline RpcError cancelled_by_user() {
  return RpcError(JSONRPC_INTERNAL_ERROR, USER_CANCELLED_MESSAGE);
}

// Loops that skip a failed entry and go on must not skip a cancel: it ends them all.
inline bool is_cancelled_by_user(const RpcError& error) {
  return error.code == JSONRPC_INTERNAL_ERROR && error.message == USER_CANCELLED_MESSAGE;
}

// What a progress window accepts: phase (ignored by the window), message,
// percent or none, detail or none.
using Report = std::function<void(const std::string& phase, const std::string& message,
                                  std::optional<int> percent, std::optional<std::string> detail)>;

// An open progress window; destroying it closes the window.
class ProgressScope {
 public:
  virtual ~ProgressScope() = default;
  virtual void report(const std::string& phase, const std::string& message,
                      std::optional<int> percent, std::optional<std::string> detail) = 0;
  // Keeps the window live (drawn, its buttons answered) without a new report; throws as report
  // does.
  virtual void serve() {}
  // From now on the window's Cancel (and closing it) sets `stop` with cancelled_by_user() at
  // once, and its reports no longer throw. A window that cannot be cancelled ignores it.
  virtual void stop_on_cancel(CallStop* stop) { (void)stop; }
  Report reporter() {
    return [this](const std::string& phase, const std::string& message, std::optional<int> percent,
                  std::optional<std::string> detail) { report(phase, message, percent, detail); };
  }
};

class ConnectorUi {
 public:
  virtual ~ConnectorUi() = default;
  // Opens a progress window titled `title`; it stays open until the scope is destroyed.
  virtual std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) = 0;
  // The progress window of a download or upload: it also offers Cancel, which sets the stop
  // given to stop_on_cancel (without one, its next report throws cancelled_by_user()). A UI that
  // cannot offer it opens a plain one.
  virtual std::unique_ptr<ProgressScope> transfer_dialog(const std::string& title) {
    return progress_dialog(title);
  }
  // Asks the user for a file name; none when the user cancels or leaves it blank.
  // A UI that cannot ask answers none.
  virtual std::optional<std::string> prompt_for_filename(const std::string& title,
                                                         const std::string& label,
                                                         const std::string& default_text) {
    return std::nullopt;
  }
  // The same, telling where the file goes: `location` as in BrowseSelection. A UI that cannot
  // show it asks as prompt_for_filename does.
  virtual std::optional<std::string> prompt_for_filename_in(
      const std::string& title, const std::string& label, const std::string& default_text,
      const std::vector<std::string>& location) {
    (void)location;
    return prompt_for_filename(title, label, default_text);
  }
  // Lets the user pick in the cloud through `cloud`; throws picker_cancelled() when the user
  // closes the picker without choosing. A UI that cannot ask answers as cancelled.
  virtual BrowseSelection browse(CloudBrowser& cloud, BrowseMode mode) {
    throw picker_cancelled();
  }
  // Tells the user something went wrong, with a single "OK"; returns when it has been closed.
  // A UI that cannot show anything says nothing.
  virtual void show_error(const std::string& title, const std::string& message) {}
  // The same for a failure whose whole raw text, `details`, is more than the message shows: the
  // user can still copy it for a support request.
  virtual void show_failure(const std::string& title, const std::string& message,
                            const std::string& details) {
    (void)details;
    show_error(title, message);
  }
  // The connector starts handling the host's `method`; an alert's details name it.
  virtual void request_started(const std::string& method) { (void)method; }
  // Shows the settings window, acting through `actions`, and returns when it has been closed.
  virtual void open_settings(SettingsActions& actions) {}
  // Waits on `listener` for the browser's sign-in redirect, at most `limit`, while the user signs
  // in at `url`. A GUI tells the user so and offers Cancel, which ends the wait through
  // CallbackListener::cancel(). A UI that cannot show anything just waits.
  virtual std::optional<CallbackCapture> wait_for_sign_in(CallbackListener& listener,
                                                          const std::string& url,
                                                          std::chrono::steady_clock::duration limit) {
    return listener.wait(limit);
  }
};

// A UI that shows nothing: for the core's own tests and for benchmarks.
class NullUi : public ConnectorUi {
 public:
  std::unique_ptr<ProgressScope> progress_dialog(const std::string&) override;
  std::optional<std::string> prompt_for_filename(const std::string&, const std::string&,
                                                 const std::string&) override;
};

}  // namespace ferntide
