/*
 * Checks a user GUID against the trustee column's limits and grants that user the service rights
 * on the service object through the connection's ACL manager. The grant is then read back through
 * the same manager, and a grant the store does not report raises an error.
 */
#include "ServiceRights.h"

#include <stdexcept>

#include "acl/ACLManagerFactory.h"
#include "acl/AbstractACLManager.h"

std::string ServiceUserProblem(std::string_view AUserGUID) {
  constexpr size_t cLongest = 64;  // ACLData.TrusteeGUID
  if (AUserGUID.empty()) return "the user GUID is empty";
  if (AUserGUID.size() > cLongest) return "the user GUID is longer than 64 characters";
  for (char c : AUserGUID)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return "the user GUID holds a blank or a control character";
  return {};
}

void GrantServiceRights(TDatabaseServiceConnection& AConnection, const std::string& AUserGUID) {
  if (const std::string problem = ServiceUserProblem(AUserGUID); !problem.empty()) throw std::invalid_argument(problem);
  const auto manager = CreateACLManager(AConnection);
  const std::string object(cServiceRightsObject);
  manager->GrantAccessTo({object}, std::string(cServiceRightsObjectType), ttUser, AUserGUID, cServiceRights);
  // The check reads back the same rights value that was just granted.
  if (!manager->CheckAccessRights(object, AUserGUID, cServiceRights))
    throw std::runtime_error("the grant was written but the store does not report it");
}
