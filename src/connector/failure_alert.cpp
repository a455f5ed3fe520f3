// The kind of a failure as the core reports it, and the text of its alert.
#include "connector/failure_alert.h"

#include <cerrno>
#include <system_error>

#include "autodesk/auth_session.h"
#include "autodesk/http_client.h"
#include "common/diagnostics.h"
#include "common/error.h"
#include "common/escape_controls.h"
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
  } catch (const TransportError&) {
    return FailureKind::no_connection;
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

std::optional<std::string> failure_alert_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SignInCancelled&) {
    return std::nullopt;
  } catch (const RpcError& e) {
    if (is_cancelled_by_user(e)) return std::nullopt;
  } catch (...) {
  }
  return failure_sentence(failure_kind(failure)) + "\n\n" +
         escape_controls(failure_text(failure));
}

}  // namespace ferntide
