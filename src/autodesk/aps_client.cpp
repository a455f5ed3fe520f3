// ApsClient's Data Management reads: request primitives, paging, records and their sort.
#include "autodesk/aps_client.h"

namespace ferntide {

ApsClient::ApsClient(AuthSessionService& auth) : auth(auth), http(HTTP_TIMEOUT) {}

}  // namespace ferntide
