// Fuzzes the JSON-RPC host with arbitrary standard input: every answer must be one
// well-formed response line, and nothing may end the process.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "rpc/json_rpc_host.h"
#include "rpc/rpc_error.h"

namespace {

using ferntide::Json;

ferntide::HandlerTable handlers() {
  ferntide::HandlerTable table;
  table["echo"] = [](const std::optional<Json>& params) -> Json {
    return params ? *params : Json("no params");
  };
  // Error data and messages built from the request itself, as the connector's checks do.
  table["rpc_fail"] = [](const std::optional<Json>& params) -> Json {
    throw ferntide::RpcError(ferntide::JSONRPC_INVALID_PARAMS, "Bad parameters", params);
  };
  table["crash"] = [](const std::optional<Json>& params) -> Json {
    std::string text = params && !params->empty() && params->front().is_string()
                           ? params->front().get<std::string>()
                           : "failure";
    throw std::runtime_error(text);
  };
  return table;
}

bool known_code(int code) {
  return code == ferntide::JSONRPC_PARSE_ERROR || code == ferntide::JSONRPC_INVALID_REQUEST ||
         code == ferntide::JSONRPC_METHOD_NOT_FOUND || code == ferntide::JSONRPC_INVALID_PARAMS ||
         code == ferntide::JSONRPC_INTERNAL_ERROR;
}

void check_response_line(const std::string& line) {
  Json response = ferntide::parse_json_bounded(line, ferntide::MAX_JSON_DEPTH + 8);
  FUZZ_CHECK(response.is_object());
  FUZZ_CHECK(response.value("jsonrpc", "") == "2.0");
  FUZZ_CHECK(response.contains("id"));
  FUZZ_CHECK(response.contains("result") != response.contains("error"));
  if (response.contains("error")) {
    const Json& error = response["error"];
    FUZZ_CHECK(error.is_object());
    FUZZ_CHECK(error["code"].is_number_integer() && known_code(error["code"].get<int>()));
    FUZZ_CHECK(error["message"].is_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream in(input);
  std::ostringstream out, err;
  ferntide::JsonRpcHost host(handlers(), in, out, err);
  FUZZ_CHECK(host.run() == 0);

  std::size_t input_lines = 1;
  for (char c : input) input_lines += c == '\n';
  std::istringstream responses(out.str());
  std::size_t output_lines = 0;
  for (std::string line; std::getline(responses, line);) {
    ++output_lines;
    check_response_line(line);
  }
  // At most one answer per request line; a blank line gets none.
  FUZZ_CHECK(output_lines <= input_lines);
  FUZZ_CHECK(out.str().empty() || out.str().back() == '\n');
  return 0;
}
