// The authorised-request core of the cloud client: the session's token through one gate shared
// with the siblings, the one refresh after a 401, paging, and the service's error mapping. The
// reads, downloads and uploads all send through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "autodesk/auth_session.h"
#include "autodesk/http_client.h"
#include "autodesk/records.h"
#include "common/error.h"
#include "common/json.h"
#include "common/parallel_connections.h"
#include "common/sleep_clock.h"

namespace ferntide {

// Where a transfer stands, in steps a person would recognise: asking for the addresses before the
// first byte, moving bytes, the store assembling the uploaded parts, the version being made.
enum class TransferPhase { starting, transferring, finishing, creating };

// What a transfer reports: the file's name, percent or none, bytes done or none, bytes in all or
// none, its phase, and for an upload in parts how many the store has confirmed of how many.
struct TransferReport {
  std::string name{};
  std::optional<int> percent{};
  std::optional<std::int64_t> done{};
  std::optional<std::int64_t> total{};
  TransferPhase phase = TransferPhase::transferring;
  int parts_done = 0;
  int parts = 0;  // 0: not sent in parts
};
using ApsProgress = std::function<void(const TransferReport&)>;

// The error mapping of every call: RpcError -32603 with the response body decoded as text and
// trimmed, or "HTTP {status}" when that leaves nothing; a web page (a gateway's error page)
// becomes a sentence with its status instead.
// An answer to a signed URL, given as `signed_url`, has what would let a reader use the URL
// left out of its text (without_signed_parts): an object store may echo the request.
[[noreturn]] void throw_for_status(const HttpResponse& response, std::string_view signed_url = {});

// Whether the service answered and refused what was asked, so that asking again the same way
// cannot succeed: a 4xx answer other than a sign-in (401), permission (403), time-out (408), lock
// (423) or rate (429) answer. No answer, a busy service and an error of this side are not.
inline bool is_refusal(const RpcError& error) {
  switch (error.status) {
    case 401: case 403: case 408: case 423: case 429: return false;
    default: return error.status >= 400 && error.status <= 499;
  }
}

// Whether the service did what was asked: a status from 200 to 299.
inline bool succeeded(const HttpResponse& response) {
  return response.status >= 200 && response.status <= 299;
}

// The error mapping (throw_for_status) for a response that did not succeed.
void require_success(const HttpResponse& response, std::string_view signed_url = {});

// The parsed body of a 2xx response; anything else becomes the RpcError of the error mapping,
// and a body that is not JSON a MalformedAnswerError.
Json checked_json(const HttpResponse& response);

// "The service's answer to the {what} was cut off or malformed ({reason})." for an answer that
// `e` found unusable: its reason is the reader's wording less "Malformed APS answer: ".
std::string broken_answer_text(const std::string& what, const std::exception& e);

// Every byte of the UTF-8 text except ASCII letters, digits and "-._~" as %XX (upper-case hex),
// so that ":" becomes %3A and "/" becomes %2F.
std::string percent_encode(std::string_view text);

// An id for the list paths, which keep ids as given (a folder URN keeps its colons). Only what
// could change which path is requested is encoded: "/", "?", "#", "%", white space and control
// characters, and a whole id of "." or "..".
std::string list_path_segment(std::string_view id);

// A next-page link resolved against the URL of the page that carried it (RFC 3986): absolute,
// rooted ("/data/v1/..."), query-only ("?page%5Bnumber%5D=2"); a bare path ("data/v1/...") is
// taken from the root of `origin`. A link to another origin than `origin` (scheme, host or
// port), or with user info, is RpcError -32603: page requests carry the bearer token.
std::string resolve_service_link(const std::string& origin, const std::string& page_url,
                                 const std::string& href);

// Objects from this size come over several connections at once, in byte ranges; ranges at once
// are cut into rounds of at most the stretch each (TransferOptions).
inline constexpr std::int64_t DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES = 32 << 20;
inline constexpr std::int64_t DEFAULT_DOWNLOAD_STRETCH_BYTES = 64 << 20;

class ApsSession {
 public:
  // The time-out of the program's transport for the client (every network wait).
  static constexpr std::chrono::seconds HTTP_TIMEOUT{120};

  // How the client's transfers use the network.
  struct TransferOptions {
    // Parts (or ranges) in flight at once, each over a transport of its own (1 to 16; others
    // are taken as the default, usable_parallel_connections). A transport that cannot make
    // another sends one at a time.
    int connections = DEFAULT_PARALLEL_CONNECTIONS;
    // Dates the signed URLs, to tell an expired one from a refused one: a clock that counts the
    // time the machine slept, which tests replace to jump.
    std::function<SleepCountingClock::time_point()> clock = SleepCountingClock::now;
    // Objects of at least this many bytes come over several connections at once, in byte
    // ranges (tests and benches lower it to show that path on small objects).
    std::int64_t parallel_download_min_bytes = DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES;
    // Ranges at once are cut into rounds of one range per connection, each at most this long
    // (tests lower it to show several rounds).
    std::int64_t download_stretch_bytes = DEFAULT_DOWNLOAD_STRETCH_BYTES;
  };

  // Requests go through `transport`, authorised by `auth`'s tokens, repeated as `retry` allows
  // (tests replace its sleep); transfers as `options` say.
  ApsSession(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
             TransferOptions options, RetryPolicy retry = {});
  ApsSession(const ApsSession&) = delete;
  ApsSession& operator=(const ApsSession&) = delete;

  // A session of the same sign-in, settings and retry policy over a transport of its own, for a
  // thread that works beside this one; none when the transport cannot make another. The two
  // share one token gate: of several threads that meet a rejected token, one replaces it and
  // the others take the replacement. Its reads stop as it is told, not as this one's do.
  std::unique_ptr<ApsSession> sibling() const;
  const TransferOptions& transfer_options() const { return options_; }
  // Makes sure of a valid token on this thread (a sign-in it needs runs here); the siblings'
  // requests of the next seconds use it.
  void ensure_token() { current_token(); }

  // From now on every authorised GET asks `stopped` while it waits and ends with RpcError once
  // it says true (none: never). Set while no request runs: a picker that can be closed during a
  // listing hands in its own.
  void stop_reads_when(std::function<bool()> stopped) { reads_stopped_ = std::move(stopped); }

  // The stop of the call this session serves from now on (none: never stopped): every request,
  // wait between tries and wait at the token gate ends as soon as it is set, and the transfers'
  // own stops are made under it. Set while no request runs; `stop` outlives its use here.
  void use_stop(const CallStop* stop) {
    stop_ = stop;
    http_.set_stop(stop);
  }
  const CallStop* call_stop() const { return stop_; }

  // Tells one session's clients from another's; never reused within the process, unlike the
  // address of a session that is gone.
  std::uint64_t serial() const { return serial_; }

  // Every authorised API request goes through here, with the session's bearer token and the
  // extra `headers` after it. A 401 although the token's stamp said valid (revoked, password
  // changed) gets one replaced token and one repetition, never more; so the body is held in
  // memory (none for a GET), never streamed. The signed URLs and the token endpoint do not come
  // here. Transport failure: NoAnswerError with its text.
  // A GET's `whole` is HttpClient::get's: a 2xx answer it calls broken is tried again.
  HttpResponse authorised_request(const std::string& method, const std::string& url,
                                  const HttpFields& headers = {}, const std::string& body = {},
                                  const std::string& content_type = {},
                                  const std::function<bool(const HttpResponse&)>& whole = {});

  // Authorised GET of a full URL; the parsed body. Status outside 200-299: RpcError -32603
  // with the trimmed body or "HTTP {status}"; transport failure: RpcError with its text.
  // An answer that does not parse, or that `check` (optional) throws for, is broken: tried
  // again under the retry policy like a dropped connection, and when no try is left its error
  // stands, a MalformedAnswerError naming `what` ("item read") where one is given.
  Json get_json(const std::string& url, const std::string& what = {},
                const std::function<void(const Json&)>& check = {});

  // Follows links.next.href from `first_url`, handing each page's answer to `on_page`; each
  // page is read as get_json reads it, with `what` and `check`.
  void collect_pages(const std::string& first_url, const std::function<void(const Json&)>& on_page,
                     const std::string& what = {},
                     const std::function<void(const Json&)>& check = {});

  // The client of the session's own transport, for the signed URLs a transfer fetches on the
  // calling thread (no token goes with them).
  HttpClient& http() { return http_; }
  // The transport, whose another() gives a transfer thread a connection of its own.
  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }
  // A client over another transport of the same settings, for a transfer thread, repeating as
  // `retry` allows; none when the transport cannot make one.
  std::optional<HttpClient> worker_client(RetryPolicy retry) const;

 private:
  AuthSessionService& auth_;
  // One thread at a time uses `auth_`, of this session and its siblings: the sign-in session
  // reads and replaces the token record, and one replacement must serve every thread that saw
  // the rejected token. The turn is a flag, not a held lock, since a turn may last a browser
  // sign-in of minutes, and the others wait seeing their stop.
  struct TokenGate {
    std::mutex mutex;
    std::condition_variable free;
    bool busy = false;  // a thread has the turn
    std::string token;  // the last one the session gave, and when
    SleepCountingClock::time_point given;
  };
  class GateTurn;
  std::shared_ptr<TokenGate> token_gate_ = std::make_shared<TokenGate>();
  // A sibling reuses a token the session gave this recently (its validity margin is a minute)
  // rather than reading the record once per request of a batch.
  static constexpr std::chrono::seconds SIBLING_TOKEN_REUSE{10};
  bool sibling_ = false;
  // The token for a request, and the one that replaces a rejected one, through the gate.
  std::string current_token();
  std::string replacement_token(const std::string& rejected);
  std::shared_ptr<HttpTransport> transport_;
  HttpClient http_;
  TransferOptions options_;
  std::function<bool()> reads_stopped_;
  const CallStop* stop_ = nullptr;
  std::uint64_t serial_;
};

}  // namespace ferntide
