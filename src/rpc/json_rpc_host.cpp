#include "rpc/json_rpc_host.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "common/diagnostics.h"
#include "common/escape_controls.h"
#include "common/json_raw.h"
#include "common/stack_trace.h"
#include "common/text.h"
#include "common/error.h"

namespace ferntide {

namespace {

// Standard output is gone: not even an error response can be written, so the host stops.
struct OutputGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string reader_detail(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// The last member of that key, as the JSON library reads a key written twice.
const RawMember* last_member(const std::vector<RawMember>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

// Parses a request line. An "id" written as a number that the parsed value cannot hold
// exactly comes back in `id_literal` as written: an integer beyond 64 bits (held as a
// rounded float), or a number beyond the range of a double (which the JSON library refuses,
// so the line is read with 0 in its place).
Json parse_request(const std::string& line, std::string& id_literal) {
  try {
    Json request = parse_request_line(line);
    if (member_or_null(request, "id").is_number_float()) {
      const auto members = raw_object_members(line);
      const RawMember* id = members ? last_member(*members, "id") : nullptr;
      if (id != nullptr && is_integer_literal(id->value_text)) id_literal = id->value_text;
    }
    return request;
  } catch (const Json::out_of_range&) {
    const auto members = raw_object_members(line);
    const RawMember* id = members ? last_member(*members, "id") : nullptr;
    if (id != nullptr && !id->value_text.empty() &&
        (id->value_text[0] == '-' || (id->value_text[0] >= '0' && id->value_text[0] <= '9'))) {
      std::string patched = line;
      patched.replace(id->value_offset, id->value_text.size(), "0");
      try {
        Json request = parse_request_line(patched);
        id_literal = id->value_text;
        return request;
      } catch (const Json::out_of_range&) {
        // Another number beyond range: the first fault stands.
      }
    }
    throw;
  }
}

}  // namespace

Json parse_request_line(const std::string& line) { return parse_json_lenient(line, MAX_JSON_DEPTH); }

JsonRpcHost::JsonRpcHost(HandlerTable handlers, std::istream& in, std::ostream& out,
                         std::ostream& err, Gate gate)
    : handlers_(std::move(handlers)), gate_(std::move(gate)), in_(in), out_(out), err_(err) {}

int JsonRpcHost::run() {
  std::string line;
  while (next_line(line)) {
    std::string stripped = trim_unicode(line);
    if (stripped.empty()) continue;
    handle_line(stripped);
  }
  flush();
  return 0;
}

bool JsonRpcHost::next_line(std::string& line) {
  for (;;) {
    const auto end = pending_.find('\n', scanned_);
    if (end != std::string::npos) {
      line.assign(pending_, taken_, end - taken_);
      taken_ = scanned_ = end + 1;
      return true;
    }
    pending_.erase(0, taken_);
    taken_ = 0;
    scanned_ = pending_.size();
    // No whole line is waiting: what was answered reaches the viewer before the host waits.
    flush();
    char chunk[1 << 14];
    const std::streamsize got = in_.readsome(chunk, sizeof chunk);
    if (got > 0) {
      pending_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    // Nothing buffered: wait for more, or the end of the input.
    if (!in_ || in_.rdbuf()->sgetc() == std::char_traits<char>::eof()) {
      if (pending_.empty()) return false;
      line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      return true;
    }
  }
}

void JsonRpcHost::flush() {
  out_.flush();
  if (!out_) throw OutputGone("Cannot write to standard output");
}

// A request line read as far as the dispatch needs it, or why it cannot be dispatched.
struct JsonRpcHost::Envelope {
  RequestId id = nullptr;  // null when the line is not a JSON object
  std::string method;
  std::optional<Json> params;
  // Set: the line is answered with this error instead of being dispatched.
  std::optional<RpcError> refusal;
};

JsonRpcHost::Envelope JsonRpcHost::read_envelope(const std::string& line) {
  Envelope envelope;
  auto refuse = [&](int code, std::string message) {
    envelope.refusal = RpcError(code, std::move(message));
    return std::move(envelope);
  };
  Json request;
  std::string id_literal;
  try {
    request = parse_request(line, id_literal);
  } catch (const Json::parse_error& e) {
    return refuse(JSONRPC_PARSE_ERROR, "Parse error: " + reader_detail(e));
  } catch (const JsonDepthError& e) {
    return refuse(JSONRPC_PARSE_ERROR, std::string("Parse error: ") + e.what());
  }
  if (!request.is_object()) return refuse(JSONRPC_INVALID_REQUEST, "Request must be a JSON object");

  auto id_it = request.find("id");
  envelope.id = RequestId(id_it == request.end() ? Json(nullptr) : *id_it, id_literal);
  auto version = request.find("jsonrpc");
  if (version == request.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != "2.0") {
    return refuse(JSONRPC_INVALID_REQUEST, "Missing or wrong 'jsonrpc' version");
  }

  auto method_it = request.find("method");
  if (method_it == request.end() || !method_it->is_string()) {
    return refuse(JSONRPC_INVALID_REQUEST, "Missing 'method' string");
  }
  envelope.method = method_it->get<std::string>();

  auto params_it = request.find("params");
  if (params_it != request.end() && !params_it->is_null()) {
    if (!params_it->is_object() && !params_it->is_array()) {
      return refuse(JSONRPC_INVALID_PARAMS, "'params' must be a JSON object or array");
    }
    envelope.params = std::move(*params_it);
  }
  return envelope;
}

void JsonRpcHost::dispatch(const Envelope& request) {
  auto handler = handlers_.find(request.method);
  if (handler == handlers_.end()) {
    respond_error(request.id, JSONRPC_METHOD_NOT_FOUND, "Unknown method '" + request.method + "'");
    return;
  }
  if (gate_) {
    if (std::optional<RpcError> refusal = gate_(request.method)) {
      respond_error(request.id, refusal->code, refusal->message, refusal->data);
      return;
    }
  }
  // A handler may take long or open a window: earlier answers go out first.
  flush();
  Json result;
  try {
    result = handler->second(request.params);
  } catch (const RpcError& e) {
    respond_error(request.id, e.code, e.message, e.data);
    return;
  } catch (const std::exception& e) {
    const std::string text = failure_message(e);
    err_ << "Handler '" << request.method << "' raised: " << escape_controls(text) << '\n'
         << "  exception type: " << describe_exception_type(e) << '\n'
         << stack_trace_of(e);
    err_.flush();
    respond_error(request.id, JSONRPC_INTERNAL_ERROR, text);
    return;
  }
  if (!request.id.is_null()) respond_result(request.id, result);
}

void JsonRpcHost::handle_line(const std::string& line) {
  RequestId id = nullptr;
  try {
    const Envelope request = read_envelope(line);
    id = request.id;
    if (request.refusal) {
      respond_error(request.id, request.refusal->code, request.refusal->message);
      return;
    }
    dispatch(request);
  } catch (const OutputGone&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = failure_message(e);
    err_ << "Unhandled host error: " << escape_controls(text) << '\n'
         << "  exception type: " << describe_exception_type(e) << '\n'
         << stack_trace_of(e);
    err_.flush();
    respond_error(id, JSONRPC_INTERNAL_ERROR, text);
  }
}

void JsonRpcHost::respond_result(const RequestId& id, const Json& result) {
  write(id, "result", result);
}

void JsonRpcHost::respond_error(const RequestId& id, int code, const std::string& message,
                                const std::optional<Json>& data) {
  Json error;
  error["code"] = code;
  error["message"] = message;
  if (data) error["data"] = *data;
  write(id, "error", error);
}

void JsonRpcHost::write(const RequestId& id, const char* member, const Json& body) {
  // dump_compact never throws on text: a message may quote raw input bytes (written as
  // U+FFFD), and strings may hold lone surrogates from the request (written as escapes).
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  line += id.literal.empty() ? dump_compact(id.value) : id.literal;
  line += ",\"";
  line += member;
  line += "\":";
  line += dump_compact(body);
  line += "}\n";
  // Flushed before the host waits for input or runs a handler: a stream of requests refused at
  // once is answered in a few writes, not one per line.
  out_ << line;
  if (!out_) throw OutputGone("Cannot write to standard output");
}

}  // namespace ferntide
