// What the connector needs from the dialogs. The core stays free of the GUI
// toolkit; the program entry hands it the Qt implementation, tests a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ferntide {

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
  // Asks the user for a file name; none when the user cancels or leaves it blank.
  // A UI that cannot ask answers none.
  virtual std::optional<std::string> prompt_for_filename(const std::string& title,
                                                         const std::string& label,
                                                         const std::string& default_text) {
    return std::nullopt;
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
