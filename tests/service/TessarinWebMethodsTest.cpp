// The choices the session gate makes without a request: which ACL store a configuration selects,
// and which trustees a session stands for.
#include <gtest/gtest.h>

#include "acl/FirebirdACLManager.h"
#include "acl/MySQLACLManager.h"
#include "database/SystemConnectors.h"
#include "service/Common.h"
#include "service/TessarinWebMethods.h"

namespace {

TEST(CreateServiceACLManager, ChoosesTheStoreByModeAndDatabaseType) {
  TDatabaseServiceConnector connector;
  TDatabaseServiceConnection connection(connector);
  for (const char* type : {"Firebird", "firebird", "FIREBIRD"})
    for (uint8_t mode : {smPersonal, smEXS})
      EXPECT_NE(dynamic_cast<TFirebirdACLManager*>(CreateServiceACLManager(mode, type, connection).get()), nullptr)
          << type << " " << int(mode);
  // Cloud mode always uses MySQL, whatever type the file names.
  EXPECT_NE(dynamic_cast<TMySQLACLManager*>(CreateServiceACLManager(smWeb, "Firebird", connection).get()), nullptr);
}

TEST(CreateServiceACLManager, RefusesUnknownTypesAndModes) {
  TDatabaseServiceConnector connector;
  TDatabaseServiceConnection connection(connector);
  try {
    CreateServiceACLManager(smPersonal, "Access", connection);
    FAIL() << "no exception";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Unknown DB type: Access");
  }
  try {
    CreateServiceACLManager(7, "Firebird", connection);
    FAIL() << "no exception";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Unknown server mode: 7");
  }
}

TEST(SessionTrustees, ArePublicUserOrganisationThenEachGroupInOrder) {
  TISUserAccount account;
  account.UserID = "U";
  account.AccountID = "O";
  for (const char* group : {"G2", "G1"}) {
    auto parameters = std::make_unique<TISParameters>();
    parameters->Add("GroupName", "name");
    parameters->Add("groupid", group);  // found ignoring letter case
    account.Groups.Add(std::move(parameters));
  }
  account.Groups.Add(std::make_unique<TISParameters>());  // a group without "GroupId"
  EXPECT_EQ(SessionTrustees(account),
            (TStrings{"044927FF-D489-11E1-A429-385E32E0CE67", "U", "O", "G2", "G1", ""}));
}

}  // namespace
