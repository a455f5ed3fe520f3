// The method table: what the connector offers and the protocol host dispatches through, so
// neither needs the other's header.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

namespace ferntide {

// Parameters are absent (nullopt) when the request has none or null.
using Handler = std::function<Json(const std::optional<Json>& params)>;
using HandlerTable = std::map<std::string, Handler, std::less<>>;

}  // namespace ferntide
