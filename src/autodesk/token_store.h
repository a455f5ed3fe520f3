// The OS credential-store entry that holds one client id's token record.
#pragma once

#include <string>

namespace ferntide {

class KeyringTokenStore {
 public:
  KeyringTokenStore(std::string service_name, std::string username)
      : service_name(std::move(service_name)), username(std::move(username)) {}

  const std::string service_name;
  const std::string username;
};

}  // namespace ferntide
