// The first administrator of the cloud mode: the row its caller authorisation looks for before
// any change (service/TessarinWebMethods: the caller's own user must hold one of the rights 3
// on the object "Tessarin").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TDatabaseServiceConnection;

inline constexpr std::string_view cServiceRightsObject = "Tessarin";
inline constexpr std::string_view cServiceRightsObjectType = "Service";
inline constexpr int32_t cServiceRights = 3;

// Why AUserGUID cannot be a trustee GUID (empty, longer than the column's 64 characters,
// control characters or blanks), or empty when it can.
std::string ServiceUserProblem(std::string_view AUserGUID);

// Grants the service rights to the user through the connection's own ACL store (a grant: run
// again, it changes nothing more) and reads them back; raises when the store does not then
// report them.
void GrantServiceRights(TDatabaseServiceConnection& AConnection, const std::string& AUserGUID);
