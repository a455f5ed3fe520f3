// The failure type that carries a JSON-RPC error code to the viewer.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "common/failure_kind.h"
#include "common/json.h"

namespace ferntide {

inline constexpr int JSONRPC_PARSE_ERROR = -32700;
inline constexpr int JSONRPC_INVALID_REQUEST = -32600;
inline constexpr int JSONRPC_METHOD_NOT_FOUND = -32601;
inline constexpr int JSONRPC_INVALID_PARAMS = -32602;
inline constexpr int JSONRPC_INTERNAL_ERROR = -32603;

class RpcError : public std::runtime_error {
 public:
  RpcError(int code, std::string message, std::optional<Json> data = std::nullopt)
      : std::runtime_error(message), code(code), message(std::move(message)), data(std::move(data)) {}

  int code;
  std::string message;
  std::optional<Json> data;
  // For the alerts of the dialogs only; the answer to the viewer carries code and message.
  FailureKind kind = FailureKind::other;
  // The HTTP status of the service's answer this failure reports; 0 when it is no answer.
  int status = 0;
};

}  // namespace ferntide
