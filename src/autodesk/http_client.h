// The HTTPS requests that the sign-in session and the cloud client talk to APS through: the
// transport interface, its libcurl implementation, and the request shapes over it.
//
// Interface in short:
// - One transport per user (session, cloud client), handed in by whoever builds them: the
//   program gives each a `CurlTransport`, a test whatever records or fails as it needs.
// - `CurlTransport`'s `timeout` applies to every network wait separately: connecting
//   (CURLOPT_CONNECTTIMEOUT) and any stretch without a byte moving in either direction
//   (low-speed limit of 1 byte/s over the time-out). There is no limit on a whole transfer, so a
//   large file may take as long as it needs.
// - Server certificates are verified, redirects are never followed (a 3xx comes back as a
//   Response), proxies come from the environment (proxy_for) and may ask for any sign-in libcurl
//   can give (Basic, Digest, NTLM, Negotiate): with the credentials in the proxy's URL, or for
//   Negotiate the user's own. A proxy's 407 raises a TransportError of kind proxy_sign_in that
//   names the proxy; no message carries the proxy's credentials.
// - Every HTTP status comes back as a Response; only transport failures (no connection, TLS,
//   time-out, a callback that threw) raise: `TransportError` carrying curl's message, or the
//   callback's own exception unchanged. A request whose stop is set ends at once, at any stage,
//   with what the stop's check() throws (the reason the call ended). Messages name the method and the URL without its query,
//   since signed URLs carry credentials there.
// - `HttpClient` repeats what failed in passing by the request's kind (retry.h): GETs and part
//   PUTs after 429, 500, 502, 503, 504 and dropped connections, a streamed GET only while no
//   body byte reached its handler; other methods only after 429 or 503; `post_form` (the token
//   endpoint, whose refresh tokens are single-use) never. When the tries run out, the last
//   answer or failure comes back as without them. What is never repeated goes on a fresh
//   connection, where libcurl cannot repeat it by itself either.
// - `api_origin()` is the APS API origin, overridable with APS_API_ORIGIN (https, or http to a
//   loopback host only); an unusable override fails with RpcError -32603.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autodesk/retry.h"
#include "common/call_stop.h"
#include "common/error.h"
#include "common/failure_kind.h"

namespace ferntide {

// Header or form fields in the order they are sent.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

// The status line and headers of a response, and its body when it was not streamed.
struct HttpResponse {
  long status = 0;
  HttpFields headers;  // names as the server sent them, in order
  std::string body;

  // The first header of that name (compared without regard to ASCII case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length when present and a whole number.
  std::optional<std::int64_t> content_length() const;
};

// A failure to exchange the request and response: the text is curl's description; `failure()`
// tells a dropped connection from the rest, for the retry rules; `kind()` is what the person is
// told: no connection, unless a proxy on the way asked for a sign-in.
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(const std::string& what,
                          TransportFailure failure = TransportFailure::other,
                          FailureKind kind = FailureKind::no_connection)
      : std::runtime_error(what), failure_(failure), kind_(kind) {}
  TransportFailure failure() const { return failure_; }
  FailureKind kind() const { return kind_; }

 private:
  TransportFailure failure_;
  FailureKind kind_;
};

// A URL as a message may name it: without its query and fragment, where signatures go, and
// with the id of a signed resource ("/signedresources/{id}"), which is itself a credential,
// left out.
std::string url_for_message(std::string_view url);

// `text` with what would let its reader use the signed `url` replaced by "…": the URL's query,
// each of its values, and a signed resource's id. For a message about a signed transfer,
// whose answer may echo the request.
std::string without_signed_parts(std::string text, std::string_view url);

// A request that got no answer at all (no connection, a dropped one, a time-out): RpcError
// -32603 with the transport's text. Its own type, so that a create can tell it from a refusal.
class NoAnswerError : public RpcError {
 public:
  using RpcError::RpcError;
};

// What every cloud call reports for a transport failure, on every path: NoAnswerError with
// curl's text, kind no_connection.
inline NoAnswerError transport_failure(const TransportError& e) {
  NoAnswerError error(JSONRPC_INTERNAL_ERROR, e.what());
  error.kind = e.kind();
  return error;
}

// The proxy a request to `url` goes through, as the platform's own programs find it: on Linux
// the environment (https_proxy or http_proxy by the URL's scheme, then all_proxy; each also in
// upper case), unless no_proxy (or NO_PROXY) names the host. nullopt: a direct connection.
struct ProxyChoice {
  std::string url;        // as given, credentials and all: only for libcurl
  std::string host_port;  // "host:port", for messages
  std::vector<std::string> secrets;  // the credentials as written and as decoded
};
std::optional<ProxyChoice> proxy_for(std::string_view url);

// Streamed GET: `on_head` is called once with status and headers (body empty) before the first
// body piece, `on_piece` with each piece as it arrives. With a status of 400 or higher the body
// is not streamed: it is collected into the returned response so the caller can report it.
struct HttpStreamHandler {
  std::function<void(const HttpResponse& head)> on_head;
  std::function<void(std::string_view piece)> on_piece;
  // Asked now and then while the transfer runs, also while nothing arrives (at least every
  // 100 ms); true ends it with a TransportError, so that another thread can stop a transfer that
  // waits. A handler with no `on_piece` gets the body collected into the response.
  std::function<bool()> stopped;
};

// One request as a transport sends it.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpFields headers;
  std::string content_type;  // empty: none sent
  // The body held in memory; nullopt: none (a GET). With `on_sent` set it goes out piece by
  // piece, so that `on_sent` can stop it.
  std::optional<std::string> body;
  // Optional: gets the body bytes curl has sent so far (into the socket, not only into its own
  // buffer), also while none move (about once a second), and may throw to abort the request.
  std::function<void(std::uint64_t sent)> on_sent;
  // Set: the response body goes to the handler as it arrives (see HttpStreamHandler).
  std::optional<HttpStreamHandler> stream;
  // Set: the request ends as soon as it is stopped, at any stage (name look-up, connecting,
  // waiting for the first byte, mid-body), with what the stop's check() throws.
  const CallStop* stop = nullptr;
  // Sent on a connection of its own, never on a kept-alive one: libcurl sends a request again
  // by itself when a reused connection closes before a byte of the answer, and a request that
  // must not run twice (a create) must reach its caller's look-up instead.
  bool fresh_connection = false;
};

// What sends requests: libcurl in the program (CurlTransport), whatever a test needs in tests.
// Every HTTP status comes back as a response; a failure to exchange it raises TransportError, or
// a stream handler's own exception unchanged.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse perform(const HttpRequest& request) = 0;
  // A transport of the same kind and settings for another thread, since one transport serves
  // one thread at a time; nullptr when it cannot make one, and the caller sends one request at
  // a time.
  virtual std::shared_ptr<HttpTransport> another() const { return nullptr; }
};

// The libcurl transport. It keeps one curl handle, so connections to the same host are reused
// between calls; not for use from two threads at once.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(std::chrono::seconds timeout);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  std::chrono::seconds timeout() const { return timeout_; }

  HttpResponse perform(const HttpRequest& request) override;
  std::shared_ptr<HttpTransport> another() const override;

  // The state of one call while curl runs it (defined in the .cpp file).
  struct Transfer;

 private:
  std::chrono::seconds timeout_;
  void* curl_;   // CURL*, kept between calls
  void* multi_;  // CURLM* that runs it and keeps the connections for reuse
};

// The request shapes the sign-in session and the cloud client send, over one transport, with
// the repetitions `policy` allows.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<HttpTransport> transport, RetryPolicy policy = {});

  const RetryPolicy& retry_policy() const { return policy_; }
  // Every request from now on, and every wait between its tries, ends as soon as `stop` is set,
  // with what its check() throws (none: never). `stop` outlives its use here.
  void set_stop(const CallStop* stop) { stop_ = stop; }
  const CallStop* stop() const { return stop_; }

  // `stopped` (optional) is asked while the request waits, as a stream handler's is; true ends
  // it with a TransportError and no further try. `whole` (optional) is asked of each 2xx
  // answer: false (a body cut off or unusable) tries again as after a dropped connection, under
  // the same budget; the last such answer comes back when no try is left.
  HttpResponse get(const std::string& url, const HttpFields& headers = {},
                   const std::function<bool()>& stopped = {},
                   const std::function<bool(const HttpResponse&)>& whole = {});
  HttpResponse get_streamed(const std::string& url, const HttpFields& headers,
                            const HttpStreamHandler& handler);

  // POST with an application/x-www-form-urlencoded body built by form_encode; never repeated.
  HttpResponse post_form(const std::string& url, const HttpFields& fields,
                         const HttpFields& headers = {});
  // Any method with a body held in memory; an empty content type sends none. GET and PUT
  // repeat as safe requests, any other method only after 429 or 503.
  HttpResponse send(const std::string& method, const std::string& url, const HttpFields& headers,
                    const std::string& body, const std::string& content_type);

  // PUT of `body`, which is lent to the request and handed back (empty if the request threw).
  // `on_sent` as for HttpRequest; a repetition counts from its first byte again.
  HttpResponse put_body(const std::string& url, const HttpFields& headers, std::string& body,
                        const std::function<void(std::uint64_t sent)>& on_sent);

 private:
  // Sends `request` until an answer or failure that its kind does not repeat, or no try is
  // left. `repeatable_drop` (optional) can veto repeating a dropped connection.
  HttpResponse perform(HttpRequest& request, RequestKind kind,
                       const std::function<bool()>& repeatable_drop = {},
                       const std::function<bool(const HttpResponse&)>& whole = {});

  std::shared_ptr<HttpTransport> transport_;
  RetryPolicy policy_;
  const CallStop* stop_ = nullptr;
};

// application/x-www-form-urlencoded: UTF-8 bytes, space as "+", everything but ASCII letters,
// digits and "_.-~" as %XX with upper-case hex; pairs joined with "&".
std::string form_encode(const HttpFields& fields);
std::string form_encode_component(std::string_view text);

// `url` followed by "?" (or "&" when it has a query already) and the form-encoded parameters.
std::string with_query(const std::string& url, const HttpFields& params);

inline constexpr const char* DEFAULT_APS_API_ORIGIN = "https://developer.api.autodesk.com";

// The APS API origin without a trailing slash: APS_API_ORIGIN when set and not empty, otherwise
// DEFAULT_APS_API_ORIGIN. An override must be scheme://host[:port] with scheme https, or http
// with host 127.0.0.1, [::1] or localhost, so that tokens never cross a network in clear text.
std::string api_origin();

}  // namespace ferntide
