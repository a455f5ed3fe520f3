#include "common/diagnostics.h"

#include "common/escape_controls.h"

#include <boost/core/demangle.hpp>

#include <iostream>
#include <mutex>
#include <string>
#include <typeinfo>

namespace ferntide {

void diag(std::string_view line) {
  // Lines carry names and answers from outside: a control character must not forge a line.
  std::string text = escape_controls(line);
  text += '\n';
  // Transfer threads write too: each line goes out whole, never cut by another's.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << text;
  std::cerr.flush();
}

std::string describe_exception_type(const std::exception& e) {
  return boost::core::demangle(typeid(e).name());
}

std::string failure_message(const std::exception& e) {
  std::string text = e.what();
  static constexpr std::string_view prefix = "[json.exception.";
  if (text.starts_with(prefix)) {
    const auto close = text.find("] ", prefix.size());
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace ferntide
