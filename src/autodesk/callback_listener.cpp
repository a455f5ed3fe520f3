// The sign-in redirect listener: one connection, one request, HTTP/1.0, bounded in time.
#include "autodesk/callback_listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <system_error>

#include "common/text.h"

namespace ferntide {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as space, then %XX as a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return to_valid_utf8(bytes);
}

// A request line and headers are far below this; anything longer is refused with 400.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

}  // namespace

CallbackCapture parse_callback_query(std::string_view query) {
  CallbackCapture out;
  out.captured = true;
  bool have_state = false, have_code = false, have_error = false;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;  // no value
    const std::string name = form_decode(pair.substr(0, eq));
    auto take = [&](bool& have, std::string& into) {
      if (!have) {
        have = true;
        into = form_decode(pair.substr(eq + 1));
      }
    };
    if (name == "state") take(have_state, out.state);
    if (name == "code") take(have_code, out.code);
    if (name == "error") take(have_error, out.error);
    if (end == query.size()) break;
  }
  return out;
}

struct CallbackListener::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
};

CallbackListener::CallbackListener(const std::string& ipv4_address, unsigned short port,
                                   std::string path)
    : state_(std::make_unique<State>()), path_(std::move(path)) {
  const std::string where =
      "Cannot listen on " + ipv4_address + ":" + std::to_string(port) + " for the sign-in redirect";
  boost::system::error_code ec;
  const auto address = net::ip::make_address_v4(ipv4_address, ec);
  if (ec) throw std::system_error(ec, where);
  auto& acceptor = state_->acceptor;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(ec, where);
}

CallbackListener::~CallbackListener() = default;

unsigned short CallbackListener::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::optional<CallbackCapture> CallbackListener::wait(std::chrono::steady_clock::duration limit) {
  auto& io = state_->io;
  auto& acceptor = state_->acceptor;
  if (!acceptor.is_open()) return CallbackCapture{};

  std::optional<CallbackCapture> result;
  boost::system::error_code failure;
  tcp::socket socket(io);
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  http::response<http::string_body> response;
  net::steady_timer deadline(io, limit);

  auto finish = [&] {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    acceptor.close(ignored);
    deadline.cancel();
  };
  auto answer = [&](http::status status) {
    response = http::response<http::string_body>(status, 10);
    if (status == http::status::ok) {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = std::string(CALLBACK_PAGE);
    }
    response.prepare_payload();
    http::async_write(socket, response, [&](boost::system::error_code, std::size_t) { finish(); });
  };

  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the request was served
    boost::system::error_code ignored;
    acceptor.close(ignored);
    socket.close(ignored);
  });

  acceptor.async_accept(socket, [&](boost::system::error_code ec) {
    if (ec) {
      if (ec != net::error::operation_aborted) failure = ec;
      finish();
      return;
    }
    // One connection only: nothing else may queue up behind it.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    http::async_read_header(socket, buffer, parser, [&](boost::system::error_code ec, std::size_t) {
      if (ec == net::error::operation_aborted) return;  // the deadline passed
      if (ec == http::error::end_of_stream) {
        result = CallbackCapture{};  // closed without a request: no answer
        finish();
        return;
      }
      if (ec) {
        result = CallbackCapture{};
        answer(http::status::bad_request);
        return;
      }
      const auto& request = parser.get();
      if (request.method() != http::verb::get) {
        result = CallbackCapture{};
        answer(http::status::not_implemented);
        return;
      }
      const std::string_view target(request.target().data(), request.target().size());
      const size_t question = target.find('?');
      if (target.substr(0, question) != path_) {
        result = CallbackCapture{};
        answer(http::status::not_found);
        return;
      }
      result = parse_callback_query(
          question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
      answer(http::status::ok);
    });
  });

  io.run();
  io.restart();
  if (failure) throw std::system_error(failure, "The sign-in redirect listener failed");
  return result;
}

}  // namespace ferntide
