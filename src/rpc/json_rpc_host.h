// Line-based JSON-RPC 2.0 over three streams: reads requests, dispatches them
// through a method table, writes one compact response line per answer.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

namespace ferntide {

// Parameters are absent (nullopt) when the request has none or null.
using Handler = std::function<Json(const std::optional<Json>& params)>;
using HandlerTable = std::map<std::string, Handler, std::less<>>;

// Deeper lines are refused before they reach the JSON reader: copying and
// printing a value recurses, and a hostile line must not end the process.
inline constexpr int MAX_JSON_DEPTH = 256;

class JsonRpcHost {
 public:
  JsonRpcHost(HandlerTable handlers, std::istream& in, std::ostream& out, std::ostream& err);

  // Handles lines until the end of input; returns 0. Throws only when even an
  // error response cannot be written (the output stream is gone).
  int run();

  // Handles one request line completely, writing at most one response.
  void handle_line(const std::string& line);

 private:
  void respond_result(const Json& id, const Json& result);
  void respond_error(const Json& id, int code, const std::string& message,
                     const std::optional<Json>& data = std::nullopt);
  void write(const Json& response);

  HandlerTable handlers_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
};

// Parses one request line, refusing lines nested deeper than MAX_JSON_DEPTH.
// Throws Json::parse_error (or JsonDepthError for depth) on failure.
Json parse_request_line(const std::string& line);

}  // namespace ferntide
