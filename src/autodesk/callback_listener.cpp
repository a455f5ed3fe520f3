// The sign-in redirect listener: every loopback address, connections served side by side until
// the one redirect, HTTP/1.0, bounded in time.
#include "autodesk/callback_listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <list>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "common/text.h"

namespace ferntide {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

namespace {

// "+" as space, then %XX as a byte. Boost.URL refuses a "%" without two hex digits after it;
// a browser may still send one, and it stays as it is, so it is escaped as "%25" first.
std::string form_decode(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const bool stray = text[i] == '%' && (i + 2 >= text.size() ||
                                          urls::grammar::hexdig_value(text[i + 1]) < 0 ||
                                          urls::grammar::hexdig_value(text[i + 2]) < 0);
    escaped += stray ? std::string_view("%25") : text.substr(i, 1);
  }
  const urls::decode_view bytes(urls::pct_string_view(escaped),
                                urls::encoding_opts(/*space_as_plus=*/true));
  return to_valid_utf8(std::string(bytes.begin(), bytes.end()));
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

namespace {

// At most this many connections are served at once; a further one pushes out the oldest. A
// browser opens a few (the redirect, /favicon.ico, preconnects); more only come from a
// misbehaving local program.
constexpr size_t kMaxConnections = 16;

// Descriptors of the listener never reach a program the connector starts: a browser that stays
// open would keep the port bound and later sign-ins could not listen on it.
void set_close_on_exec([[maybe_unused]] tcp::socket::native_handle_type fd) {
#ifndef _WIN32
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#endif
}

void open_close_on_exec(tcp::acceptor& acceptor, const tcp& protocol,
                        boost::system::error_code& ec) {
#ifdef SOCK_CLOEXEC
  // Close-on-exec from the start, so no other thread's fork can catch the socket without it.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#else
  acceptor.open(protocol, ec);
  if (!ec) set_close_on_exec(acceptor.native_handle());
#endif
}

// The port binds again at once for the next sign-in, and no other program can listen beside us.
// On Windows SO_REUSEADDR would let any program of the user bind the same port and take the
// redirect; SO_EXCLUSIVEADDRUSE refuses that. It keeps a port from being bound again only while
// a connection accepted on it is still open, and a wait closes all of them before it returns.
void claim_port(tcp::acceptor& acceptor, boost::system::error_code& ec) {
#ifdef _WIN32
  const BOOL exclusive = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    ec.assign(::WSAGetLastError(), boost::system::system_category());
  }
#else
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
}

// The errors of a machine without IPv6: no such address family, or no ::1 on the loopback.
bool no_ipv6(const boost::system::error_code& ec) {
  return ec == net::error::address_family_not_supported ||
         ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::protocol_not_supported;
}

std::string bind_failure(const net::ip::address& address, const std::string& text,
                         unsigned short port) {
  const std::string shown = address.is_v6() ? "[" + text + "]" : text;
  return "Cannot listen on " + shown + ":" + std::to_string(port) + " for the sign-in redirect";
}

struct Connection {
  explicit Connection(net::io_context& io) : socket(io) { parser.header_limit(kHeaderLimit); }
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  http::response<http::string_body> response;
};

void close_connection(Connection& connection) {
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection.socket.close(ignored);
}

}  // namespace

struct CallbackListener::State {
  net::io_context io;
  // Set by cancel() from whichever thread; a wait that starts later ends at once.
  std::atomic<bool> cancelled{false};
  // Ends the wait under way; called only on the waiting thread, from a handler cancel() posts.
  std::function<void()> on_cancel;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
};

CallbackListener::CallbackListener(const std::string& address, unsigned short port,
                                   std::string path, std::string expected_state)
    : CallbackListener(std::vector<std::string>{address}, port, std::move(path),
                       std::move(expected_state)) {}

CallbackListener::CallbackListener(const std::vector<std::string>& addresses, unsigned short port,
                                   std::string path, std::string expected_state)
    : state_(std::make_unique<State>()),
      path_(std::move(path)),
      expected_state_(std::move(expected_state)) {
  for (const std::string& text : addresses) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(text, ec);
    if (ec) {
      throw std::system_error(ec, "Cannot listen on " + text + ":" + std::to_string(port) +
                                      " for the sign-in redirect");
    }
    // With port 0 the first address chose one; the others listen on the same.
    const unsigned short bound = state_->acceptors.empty() ? port : this->port();
    auto acceptor = std::make_unique<tcp::acceptor>(state_->io);
    const tcp protocol = address.is_v6() ? tcp::v6() : tcp::v4();
    open_close_on_exec(*acceptor, protocol, ec);
    if (!ec && address.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) claim_port(*acceptor, ec);
    if (!ec) acceptor->bind(tcp::endpoint(address, bound), ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      if (address.is_v6() && address.is_loopback() && addresses.size() > 1 && no_ipv6(ec)) {
        continue;  // no IPv6 here: nothing else can listen on [::1] either
      }
      throw std::system_error(ec, bind_failure(address, text, bound));
    }
    state_->acceptors.push_back(std::move(acceptor));
  }
}

CallbackListener::~CallbackListener() = default;

unsigned short CallbackListener::port() const {
  boost::system::error_code ec;
  if (state_->acceptors.empty()) return 0;
  return state_->acceptors.front()->local_endpoint(ec).port();
}

namespace {

// One wait's serving: accepts on every open acceptor, answers each connection's one request,
// and ends with the redirect, the time limit, a failure to accept, or finish() from a cancel.
class RedirectServer {
 public:
  RedirectServer(net::io_context& io, std::vector<std::unique_ptr<tcp::acceptor>>& acceptors,
                 const std::string& path, const std::string& expected_state,
                 std::chrono::steady_clock::duration limit, CallbackListener::Start& start)
      : io_(io),
        acceptors_(acceptors),
        path_(path),
        expected_state_(expected_state),
        start_(start),
        deadline_(io, limit) {}

  // Starts accepting and arms the time limit; io.run() then serves until the end.
  void start() {
    deadline_.async_wait([this](boost::system::error_code ec) {
      if (!ec) finish();  // cancelled otherwise: the redirect was served
    });
    for (auto& acceptor : acceptors_) {
      if (acceptor->is_open()) accept_next(*acceptor);
    }
  }

  void finish() {
    if (done_) return;
    done_ = true;
    stop_listening();
    for (auto& connection : connections_) close_connection(*connection);
    connections_.clear();
    deadline_.cancel();
  }

  const std::optional<CallbackCapture>& result() const { return result_; }
  const boost::system::error_code& failure() const { return failure_; }

 private:
  void stop_listening() {
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors_) acceptor->close(ignored);
  }

  void drop(const std::shared_ptr<Connection>& connection) {
    close_connection(*connection);
    connections_.remove(connection);
  }

  void accept_next(tcp::acceptor& acceptor) {
    auto connection = std::make_shared<Connection>(io_);
    acceptor.async_accept(connection->socket, [this, &acceptor,
                                               connection](boost::system::error_code ec) {
      if (done_ || ec == net::error::operation_aborted) return;
      if (ec && ec != net::error::connection_aborted) {
        failure_ = ec;
        return finish();
      }
      if (!ec) {
        set_close_on_exec(connection->socket.native_handle());
        if (connections_.size() >= kMaxConnections) drop(connections_.front());
        connections_.push_back(connection);
        serve(connection);
      }
      accept_next(acceptor);
    });
  }

  void serve(const std::shared_ptr<Connection>& connection) {
    http::async_read_header(connection->socket, connection->buffer, connection->parser,
                            [this, connection](boost::system::error_code ec, std::size_t) {
                              if (done_ || ec == net::error::operation_aborted) return;
                              // Closed without a request: a preconnect that was not used.
                              if (ec == http::error::end_of_stream) return drop(connection);
                              if (ec) return answer(connection, http::status::bad_request);
                              route(connection);
                            });
  }

  void route(const std::shared_ptr<Connection>& connection) {
    const auto& request = connection->parser.get();
    if (request.method() != http::verb::get) {
      return answer(connection, http::status::not_implemented);
    }
    const std::string_view target(request.target().data(), request.target().size());
    const size_t question = target.find('?');
    if (!start_.path.empty() && target.substr(0, question) == start_.path) {
      if (!start_.used) {
        start_.used = true;
        return answer(connection, http::status::found, {}, start_.location);
      }
      // Someone else had the address too: whichever of the two was the user's, the code that
      // arrives next cannot be trusted to be theirs.
      CallbackCapture reused;
      reused.start_reused = true;
      result_ = std::move(reused);
      return end_with(connection, http::status::gone, START_USED_PAGE);
    }
    if (target.substr(0, question) != path_) return answer(connection, http::status::not_found);
    CallbackCapture capture = parse_callback_query(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    // Without this sign-in's state it is not the redirect, whatever it says: a local page must
    // not be able to end or steer the sign-in.
    if (expected_state_.empty() || capture.state != expected_state_) {
      return answer(connection, http::status::bad_request, UNEXPECTED_PAGE);
    }
    result_ = std::move(capture);
    end_with(connection, http::status::ok, {});
  }

  // The wait's last answer: nothing else is accepted or served.
  void end_with(const std::shared_ptr<Connection>& connection, http::status status,
                std::string_view page) {
    redirect_ = connection;
    stop_listening();
    for (auto& other : connections_) {
      if (other != connection) close_connection(*other);
    }
    connections_.assign(1, connection);
    answer(connection, status, page);
  }

  // HTTP/1.0: the connection closes after its one response.
  void answer(const std::shared_ptr<Connection>& connection, http::status status,
              std::string_view page = {}, const std::string& location = {}) {
    auto& response = connection->response;
    response = http::response<http::string_body>(status, 10);
    if (!location.empty()) {
      response.set(http::field::location, location);
      response.set(http::field::cache_control, "no-store");
    }
    if (status == http::status::ok || !page.empty()) {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = std::string(status == http::status::ok ? CALLBACK_PAGE : page);
    }
    response.prepare_payload();
    http::async_write(connection->socket, response,
                      [this, connection](boost::system::error_code, std::size_t) {
                        drop(connection);
                        if (connection == redirect_) finish();
                      });
  }

  net::io_context& io_;
  std::vector<std::unique_ptr<tcp::acceptor>>& acceptors_;
  const std::string& path_;
  const std::string& expected_state_;
  CallbackListener::Start& start_;
  net::steady_timer deadline_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::shared_ptr<Connection> redirect_;  // the connection that carried it
  std::optional<CallbackCapture> result_;
  boost::system::error_code failure_;
  bool done_ = false;
};

CallbackCapture cancelled_capture() {
  CallbackCapture cancelled;
  cancelled.cancelled = true;
  return cancelled;
}

}  // namespace

std::optional<CallbackCapture> CallbackListener::wait(std::chrono::steady_clock::duration limit) {
  auto& acceptors = state_->acceptors;
  if (state_->cancelled) {
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors) acceptor->close(ignored);
    return cancelled_capture();
  }
  const bool listening = std::any_of(acceptors.begin(), acceptors.end(),
                                     [](const auto& a) { return a->is_open(); });
  if (!listening) return CallbackCapture{};

  RedirectServer server(state_->io, acceptors, path_, expected_state_, limit, start_);
  server.start();
  state_->on_cancel = [&server] { server.finish(); };
  state_->io.run();
  state_->io.restart();
  state_->on_cancel = nullptr;
  if (state_->cancelled) return cancelled_capture();
  if (server.failure()) {
    throw std::system_error(server.failure(), "The sign-in redirect listener failed");
  }
  return server.result();
}

void CallbackListener::serve_start(std::string start_path, std::string location) {
  start_ = Start{std::move(start_path), std::move(location), false};
}

void CallbackListener::cancel() {
  state_->cancelled = true;
  // Posting is safe from any thread; the handler runs inside the wait's own loop, or never.
  net::post(state_->io, [state = state_.get()] {
    if (state->on_cancel) state->on_cancel();
  });
}

}  // namespace ferntide
