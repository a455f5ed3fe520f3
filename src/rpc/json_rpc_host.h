// Line-based JSON-RPC 2.0 over three streams: reads requests, dispatches them
// through a method table, writes one compact response line per answer.
#pragma once

#include <iosfwd>
#include <optional>
#include <cstddef>
#include <string>

#include "common/handler_table.h"
#include "common/json.h"

namespace ferntide {

// Deeper lines are refused before they reach the JSON reader: copying and
// printing a value recurses, and a hostile line must not end the process.
inline constexpr int MAX_JSON_DEPTH = 256;

// A request id as its response echoes it.
struct RequestId {
  RequestId(std::nullptr_t = nullptr) {}
  RequestId(Json v, std::string written = {}) : value(std::move(v)), literal(std::move(written)) {}
  bool is_null() const { return value.is_null(); }

  Json value;
  // The number as written when `value` cannot hold it exactly (an integer beyond 64 bits,
  // a number beyond the range of a double); empty otherwise.
  std::string literal;
};

class JsonRpcHost {
 public:
  JsonRpcHost(HandlerTable handlers, std::istream& in, std::ostream& out, std::ostream& err,
              Gate gate = {});

  // Handles lines until the end of input; returns 0. Throws only when even an
  // error response cannot be written (the output stream is gone).
  int run();

  // Handles one request line completely, writing at most one response.
  void handle_line(const std::string& line);

 private:
  // The next line of input without its newline; false at the end. Flushes the answers written
  // so far before it waits for input.
  bool next_line(std::string& line);
  void flush();
  struct Envelope;
  // The request line checked as a JSON-RPC 2.0 request; a line that is not one comes back with
  // its refusal.
  Envelope read_envelope(const std::string& line);
  // Runs the request's handler, or refuses an unknown method, and answers.
  void dispatch(const Envelope& request);
  void respond_result(const RequestId& id, const Json& result);
  void respond_error(const RequestId& id, int code, const std::string& message,
                     const std::optional<Json>& data = std::nullopt);
  // Writes {"jsonrpc":"2.0","id":…,"<member>":<body>} as one line.
  void write(const RequestId& id, const char* member, const Json& body);

  HandlerTable handlers_;
  Gate gate_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::string pending_;      // input read; lines before taken_ are handled
  std::size_t taken_ = 0;
  std::size_t scanned_ = 0;  // pending_ holds no newline from taken_ to here
};

// Parses one request line, refusing lines nested deeper than MAX_JSON_DEPTH. Lone surrogate
// escapes are taken (see parse_json_lenient). Throws Json::parse_error (or JsonDepthError
// for depth) on failure.
Json parse_request_line(const std::string& line);

}  // namespace ferntide
