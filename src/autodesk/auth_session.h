// The sign-in session: supplies access tokens, refreshing or signing in through the browser.
#pragma once

#include <memory>
#include <string>

#include "autodesk/token_store.h"

namespace ferntide {

class AuthSessionService {
 public:
  AuthSessionService(std::string client_id, std::string callback_url, std::string scope,
                     std::shared_ptr<KeyringTokenStore> token_store)
      : client_id(std::move(client_id)),
        callback_url(std::move(callback_url)),
        scope(std::move(scope)),
        token_store(std::move(token_store)) {}

  const std::string client_id;
  const std::string callback_url;
  const std::string scope;
  const std::shared_ptr<KeyringTokenStore> token_store;
};

}  // namespace ferntide
