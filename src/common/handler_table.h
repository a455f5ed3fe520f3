// The method table: what the connector offers and the protocol host dispatches through, so
// neither needs the other's header.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace ferntide {

// Parameters are absent (nullopt) when the request has none or null.
using Handler = std::function<Json(const std::optional<Json>& params)>;
using HandlerTable = std::map<std::string, Handler, std::less<>>;

// Asked before a method's handler runs: a refusal the host answers without calling it. The
// refusals a viewer can meet by the thousand (no client id set yet) come this way: thrown from
// the handler, one costs more than reading and answering the request together.
using Gate = std::function<std::optional<RpcError>(std::string_view method)>;

}  // namespace ferntide
