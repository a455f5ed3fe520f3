#include "bench_session.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "autodesk/http_client.h"
#include "common/json.h"

namespace ferntide::bench {

std::unique_ptr<AuthSessionService> session_from_env(const std::string& client_id,
                                                     std::shared_ptr<TokenStore> store) {
  const char* token_text = std::getenv("FERNTIDE_BENCH_TOKEN");
  if (!token_text) throw std::runtime_error("FERNTIDE_BENCH_TOKEN is not set");
  const Json token = Json::parse(token_text);
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const StoredToken record{client_id,
                           token.at("access_token").get<std::string>(),
                           token.at("refresh_token").get<std::string>(),
                           format_utc_stamp(now + std::chrono::hours(1)),
                           format_utc_stamp(now + std::chrono::hours(24)),
                           "data:read data:write data:create"};
  store->save(record.to_json());
  return std::make_unique<AuthSessionService>(
      client_id, "http://localhost:1/", "data:read data:write data:create", std::move(store),
      std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
}

}  // namespace ferntide::bench
