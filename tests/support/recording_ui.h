// A ConnectorUi for tests that records every progress window and every report made in it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/ui_port.h"

namespace ferntide::testing {

class RecordingUi : public ConnectorUi {
 public:
  struct ReportCall {
    std::string phase, message;
    std::optional<int> percent;
    std::optional<std::string> detail;
  };
  struct Window {
    std::string title;
    bool closed = false;
    std::vector<ReportCall> reports;
  };

  std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) override {
    windows.push_back(std::make_shared<Window>(Window{.title = title, .closed = false, .reports = {}}));
    return std::make_unique<Scope>(windows.back());
  }

  void show_error(const std::string& title, const std::string& message) override {
    bool open = false;
    for (const auto& window : windows) open = open || !window->closed;
    alerts.push_back({title, message, open, {}});
  }
  void show_failure(const std::string& title, const std::string& message,
                    const std::string& details) override {
    show_error(title, message);
    alerts.back().details = details;
  }

  // Every window opened so far, in order.
  std::vector<std::shared_ptr<Window>> windows;
  struct Alert {
    std::string title, message;
    bool progress_open;  // whether a progress window was still open
    std::string details;  // the raw text a failure's alert keeps for "Copy Details"
  };
  std::vector<Alert> alerts;

 private:
  class Scope : public ProgressScope {
   public:
    explicit Scope(std::shared_ptr<Window> window) : window_(std::move(window)) {}
    ~Scope() override { window_->closed = true; }
    void report(const std::string& phase, const std::string& message, std::optional<int> percent,
                std::optional<std::string> detail) override {
      window_->reports.push_back({phase, message, percent, std::move(detail)});
    }

   private:
    std::shared_ptr<Window> window_;
  };
};

}  // namespace ferntide::testing
