// The choices the session gate makes without a request: which ACL store a connection selects,
// and which trustees a session stands for.
#include <gtest/gtest.h>

#include "acl/ACLManagerFactory.h"
#include "acl/FirebirdACLManager.h"
#include "acl/MySQLACLManager.h"
#include "database/SystemConnectors.h"
#include "service/Common.h"
#include "service/TessarinWebMethods.h"

namespace {

// A connector of a given dialect that reaches no database.
class TDialectConnector : public TDatabaseServiceConnector {
 public:
  explicit TDialectConnector(TSQLDialect ADialect) : fDialect(ADialect) {}
  TSQLDialect Dialect() const override { return fDialect; }

 private:
  TSQLDialect fDialect;
};

// The gate's store follows the dialect of the connection it draws (the connector the
// configuration made: Firebird in the local modes, MySQL in cloud mode).
TEST(ServiceACLStore, FollowsTheConnectionsDialect) {
  TDialectConnector firebird(TSQLDialect::sdFirebird), mysql(TSQLDialect::sdMySQL);
  TDatabaseServiceConnection onFirebird(firebird), onMySQL(mysql);
  EXPECT_NE(dynamic_cast<TFirebirdACLManager*>(CreateACLManager(onFirebird.Dialect(), onFirebird).get()), nullptr);
  EXPECT_NE(dynamic_cast<TMySQLACLManager*>(CreateACLManager(onMySQL.Dialect(), onMySQL).get()), nullptr);

  TDatabaseServiceConnector none;  // no SQL database behind it
  TDatabaseServiceConnection plain(none);
  EXPECT_THROW(plain.Dialect(), EDatabaseError);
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
