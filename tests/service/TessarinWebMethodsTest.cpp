// The choice the session gate makes without a request: which trustees a session stands for (the
// store follows the connection's dialect: tests/acl/ACLManagerTest.cpp).
#include <gtest/gtest.h>

#include "service/Common.h"
#include "service/TessarinWebMethods.h"

namespace {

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
