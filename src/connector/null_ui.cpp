#include "connector/ui_port.h"

namespace ferntide {

namespace {

class NullProgress : public ProgressScope {
 public:
  void report(const std::string&, const std::string&, std::optional<int>,
              std::optional<std::string>) override {}
};

}  // namespace

std::unique_ptr<ProgressScope> NullUi::progress_dialog(const std::string&) {
  return std::make_unique<NullProgress>();
}

std::optional<std::string> NullUi::prompt_for_filename(const std::string&, const std::string&,
                                                       const std::string&) {
  return std::nullopt;
}

}  // namespace ferntide
