// For the cloud-client and pull tests: the local APS service started with a seed of the test's
// own, and a session that is signed in without the browser (an emulator-issued token stored in
// the test Secret Service).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "autodesk/auth_session.h"
#include "common/json.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace ferntide::testing {

// A seed of one hub ("Hub") holding one project ("Project") whose one folder, "Files", holds
// `items` (each with "name", "versions" and optionally "id" and "hidden").
inline Json one_folder_seed(const std::string& hub_id, const std::string& project_id, Json items) {
  return {{"hubs",
           {{{"id", hub_id},
             {"name", "Hub"},
             {"projects",
              {{{"id", project_id},
                {"name", "Project"},
                {"folders", {{{"name", "Files"}, {"items", std::move(items)}}}}}}}}}}};
}

// Writes `seed` to a file in `dir` and returns options that start the emulator on it.
inline EmulatorProcess::Options seeded(const TempDir& dir, const Json& seed) {
  const auto file = dir.path() / "seed.json";
  write_file(file, seed.dump());
  EmulatorProcess::Options options;
  options.seed = file;
  return options;
}

// A record of tokens that `emulator` issued to `client_id`, as a sign-in leaves it in the
// store: the access token good for `access_left` from now, the refresh token for
// `refresh_left`.
inline StoredToken emulator_token_record(EmulatorProcess& emulator, const std::string& client_id,
                                         std::chrono::seconds access_left = std::chrono::hours(1),
                                         std::chrono::seconds refresh_left = std::chrono::hours(24)) {
  const Json token = emulator.issue_token(client_id);
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return StoredToken{client_id,
                     token.at("access_token").get<std::string>(),
                     token.at("refresh_token").get<std::string>(),
                     format_utc_stamp(now + access_left),
                     format_utc_stamp(now + refresh_left),
                     "data:read data:write data:create"};
}

// Stores a fresh token of `emulator` for `client_id` under the keyring service `service`, so
// that ensure_access_token answers without a sign-in.
inline void store_emulator_token(EmulatorProcess& emulator, const std::string& service,
                                 const std::string& client_id) {
  KeyringTokenStore(service, client_id).save(emulator_token_record(emulator, client_id).to_json());
}

// Points a connector made in `dirs` at `emulator`, signed in there as `client_id`: the API
// origin, the client id and an emulator token stored under `service`.
inline void sign_in_to_emulator(IsolatedUserDirs& dirs, EmulatorProcess& emulator,
                                const std::string& service, const std::string& client_id) {
  dirs.env().set("APS_API_ORIGIN", emulator.origin());
  dirs.env().set("APS_CLIENT_ID", client_id);
  store_emulator_token(emulator, service, client_id);
}

// A session over a stored emulator token. APS_API_ORIGIN must point at the emulator.
inline std::unique_ptr<AuthSessionService> signed_in_session(EmulatorProcess& emulator,
                                                             const std::string& client_id) {
  store_emulator_token(emulator, "ferntide-autodesk-test", client_id);
  return std::make_unique<AuthSessionService>(
      client_id, "http://localhost:1/", "data:read data:write data:create",
      std::make_shared<KeyringTokenStore>("ferntide-autodesk-test", client_id),
      std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
}

}  // namespace ferntide::testing
