// The sign-in session of a benchmark that drives the cloud client directly: a record made from
// the emulator's token answer in FERNTIDE_BENCH_TOKEN, valid for an hour, kept in `store`.
#pragma once

#include <memory>
#include <string>

#include "autodesk/auth_session.h"
#include "autodesk/token_store.h"

namespace ferntide::bench {

std::unique_ptr<AuthSessionService> session_from_env(const std::string& client_id,
                                                     std::shared_ptr<TokenStore> store);

}  // namespace ferntide::bench
