// The REST client of the APS Data Management and object storage services.
#pragma once

#include "autodesk/auth_session.h"

namespace ferntide {

class ApsClient {
 public:
  explicit ApsClient(AuthSessionService& auth) : auth(auth) {}

  AuthSessionService& auth;
};

}  // namespace ferntide
