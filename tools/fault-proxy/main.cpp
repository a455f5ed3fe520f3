// fault-proxy: a forward HTTP proxy for the local service that puts faults on the wire (resets,
// lost and cut answers, wrong lengths, gateway pages, throttling, stalls, drips), chosen per
// request by the rules its admin endpoint takes. A client reaches it through http_proxy; it
// forwards to loopback addresses only. Listens on 127.0.0.1, prints its origin on stdout when
// ready. Admin (origin-form requests): POST/DELETE /__proxy/faults, GET/DELETE /__proxy/log.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/diagnostics.h"
#include "faults.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ferntide::Json;
using ferntide::proxy::Fault;
using ferntide::proxy::Faults;
using ferntide::proxy::Kind;

constexpr const char* kUsage = "usage: fault-proxy [--port PORT]";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Raised when the client is gone; ends its connection's thread quietly.
struct ClientGone {};

// Writes all the bytes or throws ClientGone, which serve catches to end the connection without a
// diagnostic.
void send(tcp::socket& client, std::string_view bytes) {
  beast::error_code error;
  asio::write(client, asio::buffer(bytes.data(), bytes.size()), error);
  if (error) throw ClientGone{};
}

// The status line and the headers, with `length` as the Content-Length.
std::string head_of(const Response& answer, std::int64_t length, bool keep_alive) {
  // The head is built by hand so its Content-Length can disagree with the body sent. The service's
  // own Content-Length, Transfer-Encoding and Connection are dropped, and an empty reason becomes
  // the standard one.
  std::string head = "HTTP/1.1 " + std::to_string(answer.result_int()) + " " +
                     std::string(answer.reason().empty() ? http::obsolete_reason(answer.result())
                                                         : answer.reason()) +
                     "\r\n";
  for (const auto& field : answer) {
    const auto name = field.name();
    if (name == http::field::content_length || name == http::field::transfer_encoding ||
        name == http::field::connection) {
      continue;
    }
    head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  }
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return head + "\r\n";
}

// Blocks only this connection's thread; other clients keep being served.
void pause_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Ends the connection with a reset rather than an orderly close.
void reset(tcp::socket& client) {
  beast::error_code ignored;
  // Lingering with a zero timeout makes close send a reset instead of an orderly end.
  client.set_option(asio::socket_base::linger(true, 0), ignored);
  client.close(ignored);
}

Response simple(int status, const std::string& type, std::string body) {
  // 11 is HTTP/1.1.
  Response answer{static_cast<http::status>(status), 11};
  answer.set(http::field::content_type, type);
  answer.body() = std::move(body);
  return answer;
}

std::string gateway_page(int status) {
  const std::string title = status == 504 ? "504 Gateway Time-out" : "502 Bad Gateway";
  return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
         "</h1></center>\r\n<hr><center>edge-gateway</center>\r\n</body>\r\n</html>\r\n";
}

// Sends the service's answer to one request, with `fault` applied; false when the connection
// must end after it.
bool answer_with(tcp::socket& client, const Response& answer, const std::optional<Fault>& fault,
                 bool keep_alive, bool head_only) {
  const std::string& body = answer.body();
  const auto size = static_cast<std::int64_t>(body.size());
  if (!fault) {
    send(client, head_of(answer, size, keep_alive));
    if (!head_only) send(client, body);
    return keep_alive;
  }
  switch (fault->kind) {
    case Kind::lose:
      // The service has already acted on the request; nothing is sent, and false makes serve close
      // the socket.
      return false;
    case Kind::cut: {
      // Half the body by default: a 10-byte body sends 5 bytes under a Content-Length of 10. An
      // `after` past the end is clamped to the whole body.
      const std::int64_t sent = std::min(fault->after.value_or(size / 2), size);
      send(client, head_of(answer, size, false));
      send(client, std::string_view(body).substr(0, static_cast<std::size_t>(sent)));
      return false;
    }
    case Kind::long_length:
      // A 1000-byte body with delta 100 announces 1100, so the client waits for 100 bytes that
      // never come before the close.
      send(client, head_of(answer, size + fault->delta, false));
      send(client, body);
      return false;
    case Kind::short_length:
      // Clamped at 0. The excess bytes follow the announced body and the connection then closes.
      send(client, head_of(answer, std::max<std::int64_t>(0, size - fault->delta), false));
      send(client, body);
      return false;
    case Kind::truncated_json: {
      // The length matches the half sent, so the connection can stay open for the next request.
      const std::string half = body.substr(0, body.size() / 2);
      send(client, head_of(answer, static_cast<std::int64_t>(half.size()), keep_alive));
      send(client, half);
      return keep_alive;
    }
    case Kind::gateway:
      // Here the service has had the request (a 504), and its answer is discarded.
      send(client, head_of(simple(fault->status, "text/html", gateway_page(fault->status)),
                           static_cast<std::int64_t>(gateway_page(fault->status).size()),
                           keep_alive));
      send(client, gateway_page(fault->status));
      return keep_alive;
    case Kind::stall: {
      if (!fault->after) {
        pause_for(fault->seconds);
        send(client, head_of(answer, size, keep_alive));
        send(client, body);
        return keep_alive;
      }
      // An `after` past the end sends the whole body first and stalls before nothing more.
      const auto sent = static_cast<std::size_t>(std::min(*fault->after, size));
      send(client, head_of(answer, size, keep_alive));
      send(client, std::string_view(body).substr(0, sent));
      pause_for(fault->seconds);
      send(client, std::string_view(body).substr(sent));
      return keep_alive;
    }
    case Kind::drip: {
      send(client, head_of(answer, size, keep_alive));
      // Ten sends a second at the given rate.
      const std::size_t step =
          std::max<std::size_t>(1, static_cast<std::size_t>(fault->bytes_per_second / 10));
      for (std::size_t at = 0; at < body.size(); at += step) {
        send(client, std::string_view(body).substr(at, step));
        if (at + step < body.size()) pause_for(0.1);
      }
      return keep_alive;
    }
    case Kind::reset:
    case Kind::throttle:
      break;  // answered before the service is asked
  }
  return keep_alive;
}

// The service's answer to `request` sent to `host:port` on a connection of its own, so that the
// proxy never repeats a request by itself.
Response forward(Request request, const std::string& host, const std::string& port,
                 const std::string& target) {
  // Each forwarded request gets its own context and socket. Failures to resolve, connect, write or
  // read throw to serve, which resets the client.
  asio::io_context context;
  tcp::resolver resolver(context);
  tcp::socket service(context);
  asio::connect(service, resolver.resolve(host, port));
  request.target(target);
  // Proxy-only headers are removed, and "close" makes the service end after one answer.
  // prepare_payload sets the length for the body.
  request.erase("Proxy-Connection");
  request.erase("Proxy-Authorization");
  request.set(http::field::connection, "close");
  request.prepare_payload();
  http::write(service, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A HEAD answer announces a body that never comes; skipping it keeps the read from waiting.
  parser.skip(request.method() == http::verb::head);
  http::read(service, buffer, parser);
  beast::error_code ignored;
  service.shutdown(tcp::socket::shutdown_both, ignored);
  return parser.release();
}

// Admin answers always keep the connection open. Bad JSON or a rejected rule becomes a 400
// carrying the exception's reason.
void admin(tcp::socket& client, const Request& request, Faults& faults) {
  const std::string target(request.target());
  Response answer = simple(200, "application/json", "{}");
  try {
    if (target == "/__proxy/faults" && request.method() == http::verb::post) {
      faults.add(ferntide::proxy::parse_rule(Json::parse(request.body())));
    } else if (target == "/__proxy/faults" && request.method() == http::verb::delete_) {
      faults.clear();
    } else if (target == "/__proxy/log" && request.method() == http::verb::get) {
      answer.body() = faults.log().dump();
    } else if (target == "/__proxy/log" && request.method() == http::verb::delete_) {
      faults.clear_log();
    } else {
      answer = simple(404, "text/plain", "no such admin request\n");
    }
  } catch (const std::exception& e) {
    answer = simple(400, "text/plain", std::string(e.what()) + "\n");
  }
  send(client, head_of(answer, static_cast<std::int64_t>(answer.body().size()), true));
  send(client, answer.body());
}

// One client connection: its requests in turn until it closes or a fault ends it.
void serve(tcp::socket client, Faults& faults) {
  try {
    // The buffer outlives each request, so bytes already read for a pipelined next request are
    // kept. The parser is fresh each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      beast::error_code error;
      http::read(client, buffer, parser, error);
      // A read error, including the client closing, ends the connection quietly.
      if (error) return;
      Request request = parser.release();
      const std::string target(request.target());
      // Origin-form targets are admin requests; absolute-form targets are proxied.
      if (target.starts_with("/")) {
        admin(client, request, faults);
        continue;
      }
      const auto url = boost::urls::parse_uri(target);
      const std::string host = url ? std::string(url->host()) : "";
      // The host is compared as text; only the two loopback spellings pass.
      if (!url || url->scheme() != "http" || (host != "127.0.0.1" && host != "localhost")) {
        // Loopback only: the proxy is a test instrument, never a way out.
        const Response refused = simple(403, "text/plain", "fault-proxy: loopback only\n");
        send(client, head_of(refused, static_cast<std::int64_t>(refused.body().size()), false));
        send(client, refused.body());
        return;
      }
      // The target is rebuilt in origin form with its query. Rules match against this path, and
      // the service receives it.
      const std::string port = url->has_port() ? std::string(url->port()) : "80";
      std::string path(url->encoded_path());
      if (path.empty()) path = "/";
      if (url->has_query()) path += "?" + std::string(url->encoded_query());

      const std::string method(request.method_string());
      // The fault is chosen, and the request logged, before anything is forwarded.
      const auto [fault, entry] = faults.choose(method, path);
      const bool keep_alive = request.keep_alive();
      const bool head_only = request.method() == http::verb::head;
      if (fault && !ferntide::proxy::forwards(fault->kind, fault->status)) {
        if (fault->kind == Kind::reset) {
          reset(client);
          return;
        }
        // Throttled, or a gateway that could not reach the service.
        Response answer = fault->kind == Kind::throttle
                              ? simple(429, "application/json",
                                       R"({"developerMessage":"Too many requests."})")
                              : simple(fault->status, "text/html", gateway_page(fault->status));
        if (fault->kind == Kind::throttle) {
          answer.set(http::field::retry_after, std::to_string(fault->retry_after));
        }
        // The status is logged before the answer is sent, so a client that has already gone still
        // leaves it in the log.
        faults.note_status(entry, answer.result_int());
        send(client, head_of(answer, static_cast<std::int64_t>(answer.body().size()), keep_alive));
        send(client, answer.body());
        if (!keep_alive) return;
        continue;
      }
      Response answer;
      try {
        // A service that cannot be reached leaves a diagnostic and a reset for the client; its log
        // status stays 0.
        answer = forward(std::move(request), host, port, path);
      } catch (const std::exception& e) {
        ferntide::diag("fault-proxy: " + method + " " + path + ": " + e.what());
        reset(client);
        return;
      }
      // The logged status is what the client was shown. A gateway logs its own status over the
      // service's. A lost answer logs 0. Other faults log the service's status, even when the body
      // was cut.
      const int status = fault && fault->kind == Kind::gateway ? fault->status
                         : fault && fault->kind == Kind::lose  ? 0
                                                               : answer.result_int();
      faults.note_status(entry, status);
      if (!answer_with(client, answer, fault, keep_alive, head_only)) {
        beast::error_code ignored;
        // An orderly close, unlike the reset fault.
        client.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
    }
  } catch (const ClientGone&) {
  } catch (const std::exception& e) {
    ferntide::diag(std::string("fault-proxy: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system pick one; the port actually bound is printed.
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Any argument other than --port with a value gives the usage line and exit code 2.
    if (arg != "--port" || i + 1 >= argc) {
      ferntide::diag(kUsage);
      return 2;
    }
    try {
      const int value = std::stoi(argv[++i]);
      if (value < 0 || value > 65535) throw std::out_of_range("port");
      port = static_cast<unsigned short>(value);
    } catch (const std::exception&) {
      ferntide::diag("fault-proxy: --port must be 0 to 65535");
      return 2;
    }
  }
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // endl flushes, so a process reading stdout sees the origin as soon as it is listening.
  std::cout << "http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  Faults faults;
  for (;;) {
    tcp::socket client(context);
    beast::error_code error;
    acceptor.accept(client, error);
    // A failed accept is skipped, and the loop waits for the next client.
    if (error) continue;
    // Each connection runs on its own detached thread. All share `faults` by reference, which
    // lives as long as this endless loop.
    std::thread(serve, std::move(client), std::ref(faults)).detach();
  }
}
