// The kind of a failure as the core reports it, and the text of its alert.
#include "connector/failure_alert.h"

#include <cerrno>
#include <system_error>

#include "autodesk/auth_session.h"
#include "autodesk/http_client.h"
#include "common/diagnostics.h"
#include "common/error.h"
#include "common/escape_controls.h"
#include "common/json.h"
#include "common/text.h"
#include "connector/failure_sentence.h"
#include "connector/ui_port.h"

namespace ferntide {

namespace {

bool is_disk_full(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return true;
#ifdef _WIN32
  // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL
  return code.category() == std::system_category() && (code.value() == 39 || code.value() == 112);
#else
#ifdef EDQUOT
  if (code == std::error_code(EDQUOT, std::generic_category())) return true;
#endif
  return false;
#endif
}

}  // namespace

FailureKind failure_kind(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RpcError& e) {
    return e.kind;
  } catch (const TransportError& e) {
    return e.kind();
  } catch (const std::system_error& e) {
    return is_disk_full(e.code()) ? FailureKind::disk_full : FailureKind::other;
  } catch (...) {
    return FailureKind::other;
  }
}

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RpcError& e) {
    return e.message;
  } catch (const std::exception& e) {
    return failure_message(e);
  } catch (...) {
    return "Unknown failure.";
  }
}

std::string service_message(std::string_view text) {
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos) return std::string(text);
  Json body;
  try {
    body = parse_json_bounded(text.substr(open));
  } catch (const std::exception&) {
    return std::string(text);
  }
  if (!body.is_object()) return std::string(text);
  const auto words = [](const Json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      const auto it = object.find(key);
      if (it != object.end() && it->is_string() && !is_blank_text(it->get<std::string>())) {
        return trim_unicode(it->get<std::string>());
      }
    }
    return std::string();
  };
  std::string found;
  if (const auto errors = body.find("errors"); errors != body.end() && errors->is_array()) {
    for (const Json& error : *errors) {
      if (!error.is_object()) continue;
      found = words(error, {"detail", "title"});
      if (!found.empty()) break;
    }
  }
  if (found.empty()) {
    found = words(body, {"detail", "developerMessage", "reason", "error_description", "message",
                         "title"});
  }
  if (found.empty()) return std::string(text);
  const std::string before = trim_unicode(text.substr(0, open));
  return before.empty() ? found : before + " " + found;
}

std::optional<FailureAlert> failure_alert(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SignInCancelled&) {
    return std::nullopt;
  } catch (const RpcError& e) {
    if (is_cancelled_by_user(e)) return std::nullopt;
  } catch (...) {
  }
  const FailureKind kind = failure_kind(failure);
  const std::string raw = failure_text(failure);
  std::string words;
  switch (kind) {
    case FailureKind::sign_in_refused:
      break;
    case FailureKind::proxy_sign_in:
      // The failure's own sentence names the proxy, which the general one cannot.
      words = raw;
      break;
    case FailureKind::disk_full:
      // The file's path names a cache folder by its hash, which says nothing to a person.
      try {
        std::rethrow_exception(failure);
      } catch (const std::system_error& e) {
        words = e.code().message();
      } catch (...) {
        words = raw;
      }
      break;
    default:
      words = service_message(raw);
      break;
  }
  FailureAlert alert;
  alert.message = failure_sentence(kind);
  if (!words.empty()) alert.message += "\n\n" + escape_controls(words);
  alert.details = escape_controls(raw);
  return alert;
}

std::optional<std::string> failure_alert_text(std::exception_ptr failure) {
  std::optional<FailureAlert> alert = failure_alert(failure);
  if (!alert) return std::nullopt;
  return std::move(alert->message);
}

}  // namespace ferntide
