// Fuzzes the JSON-RPC host with arbitrary standard input: every answer must be one
// well-formed response line, and nothing may end the process.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/json_raw.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "rpc/json_rpc_host.h"
#include "common/error.h"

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
  // Valid UTF-8 JSON, lone surrogates from the request written back as escapes; the members
  // in their fixed order. The id is any JSON text: a number beyond the range of a double
  // comes back as written, which the JSON library would not read as a value.
  FUZZ_CHECK(ferntide::is_valid_utf8(line));
  const auto members = ferntide::raw_object_members(line);
  FUZZ_CHECK(members && members->size() == 3);
  FUZZ_CHECK((*members)[0].key == "jsonrpc" && (*members)[0].value_text == "\"2.0\"");
  FUZZ_CHECK((*members)[1].key == "id");
  const std::string& kind = (*members)[2].key;
  FUZZ_CHECK(kind == "result" || kind == "error");
  if (kind == "error") {
    const Json error =
        ferntide::parse_json_lenient((*members)[2].value_text, ferntide::MAX_JSON_DEPTH + 8);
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
