// What the end-to-end tests of the service's web methods run against: the development identity
// service behind a counting proxy (so a test can see how many session checks reached it), and
// per host (tessarind, Apache with mod_tessarin) and database backend one running host on a fresh
// ACLData database. One call is described once
// (operation and JSON parameters) and sent over JSON or over SOAP; both replies come back in one
// normalised JSON form, so the same expectations hold for both endpoints.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "acl/ACLTestDatabase.h"
#include "database/ZDbcPooled.h"
#include "hosts/HostProcess.h"
#include "hosts/RawHttpConnection.h"
#include "identity/DevIdentityProcess.h"
#include "support/TinyHttpServer.h"

using json = nlohmann::ordered_json;

// The example directory's people (tools/dev_identity_service/example-identities.json).
namespace dev {
inline const std::string cAnnSession = "{5E55104A-0000-4000-8000-0000000000A1}";
inline const std::string cBobSession = "{5E55104A-0000-4000-8000-0000000000B2}";
inline const std::string cAnn = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}";
inline const std::string cBob = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}";
inline const std::string cOrg1 = "{6B1E7C2A-0D5F-4C3B-9A71-1E2F3A4B5C01}";
inline const std::string cEditors = "{A3C1D2E4-5F60-4718-8293-A4B5C6D7E801}";
inline const std::string cReviewers = "{A3C1D2E4-5F60-4718-8293-A4B5C6D7E802}";
inline const std::string cPublic = "044927FF-D489-11E1-A429-385E32E0CE67";
}  // namespace dev

// The development identity service and a proxy in front of it that counts the session checks
// ("GetSessionInfo") it forwards and keeps every request it forwards.
class TIdentityFixture {
 public:
  TIdentityFixture();
  ~TIdentityFixture();  // lets held session checks go first
  std::string Url() const { return fProxy.Url("/?cls=soap"); }
  int SessionChecks() const;
  // The SessionID header values of the session checks so far, in order.
  std::vector<std::string> SessionsChecked() const;
  // The identity service's request log: every request body forwarded so far, in order.
  std::vector<std::string> Requests() const;
  // From now on the requests naming ASession are sent on as naming AAnswerFor, so that the
  // service's reply names another session than the one asked about ("" for ASession: no more).
  void AnswerForAnotherSession(const std::string& ASession, const std::string& AAnswerFor);
  // Ends ASession at the identity service itself ("Logout" sent to it directly, not through the
  // service under test), as another application of the deployment would.
  void EndSessionAtTheService(const std::string& ASession);
  // From now on the session checks naming one of ASessions are held (not sent on) until
  // ReleaseHeldChecks: an identity service that stalls for those callers.
  void HoldSessionChecks(const std::vector<std::string>& ASessions);
  // Sends every held check on (and holds no more).
  void ReleaseHeldChecks();
  // The session checks being held now.
  int HeldChecks() const;

 private:
  TTinyHttpReply Forward(const TTinyHttpRequest& ARequest);

  TDevIdentityProcess fService;
  mutable std::mutex fLock;
  std::vector<std::string> fSessions;
  std::vector<std::string> fRequests;
  std::pair<std::string, std::string> fSwap;  // (asked about, answered for)
  std::vector<std::string> fHeldSessions;
  int fHeld = 0;
  std::condition_variable fHoldEnded;
  TTinyHttpServer fProxy;  // last: its threads use the members above
};

enum class TEncoding { enJson, enSoap };
std::string EncodingName(TEncoding AEncoding);

// A normalised reply: Ok with the results (SOAP texts turned into JSON numbers and arrays), or
// the error text and, where the wire carries one, its code.
struct TCallResult {
  bool Ok = false;
  json Results = json::object();
  std::string Error;
  std::string Code;  // JSON "__errorcode__"; SOAP detail "ErrorCode" ("" for client errors)
  std::string RawBody;
};

struct TStoredRow {
  std::string ObjectType;
  int TrusteeType = 0;
  int AccessRights = 0;
  bool operator==(const TStoredRow&) const = default;
};
using TStoredRows = std::map<std::string, TStoredRow>;  // by trustee GUID

// One host of the service (tessarind, or Apache with mod_tessarin) on a fresh database of a
// backend: embedded Firebird and the Firebird server in local mode (smPersonal), MariaDB in cloud
// mode (smWeb).
class TServiceUnderTest {
 public:
  // ATessarindArguments are added to tessarind's command line (not used for Apache);
  // AServicesSettings are added to the settings file's [Services] section ("Key=Value" lines).
  TServiceUnderTest(TServiceHost AHost, TTestBackend ABackend, const std::string& AIdentityURL,
                    const std::vector<std::string>& ATessarindArguments = {},
                    const std::string& AServicesSettings = "");
  ~TServiceUnderTest();

  bool CloudMode() const { return Backend == TTestBackend::tbMariaDB; }
  uint16_t Port() const { return fProcess->Port(); }

  // Raw calls.
  TRawResponse PostJson(const std::string& AOperation, const std::string& ABody) const;
  TRawResponse PostSoap(const std::string& AEnvelope) const;
  // A call described once: AParameters are the JSON members (without "SessionID"); ASession is
  // sent as the JSON member or SOAP header "SessionID" unless empty.
  TCallResult Call(TEncoding AEncoding, const std::string& AOperation, const json& AParameters,
                   const std::string& ASession = dev::cAnnSession) const;

  // The object's rows whose rights are not 0, read from the database (the server backends) or,
  // for the embedded file that the host holds exclusively, through GetAccessList.
  TStoredRows Rows(const std::string& AObjectGUID) const;
  // Writes a row directly (server backends only): how a cloud deployment is given its first
  // right on the service object.
  void InsertRow(const std::string& AObjectGUID, const std::string& AObjectType, int ATrusteeType,
                 const std::string& ATrusteeGUID, int AAccessRights) const;
  // Runs one statement on the database directly (server backends only).
  void Execute(const std::string& ASQL) const;
  // What the host's library has logged today (<root>/Log/Tessarin_<date>.log).
  std::string TodaysLog() const;
  THostProcess& Process() const { return *fProcess; }
  // The connector the test reads the database with (the service's own database settings).
  const TDatabaseServiceConnector& Connector() const { return *fConnector; }

  const TServiceHost Host;
  const TTestBackend Backend;

 private:
  std::string Configuration(const std::string& AIdentityURL, const std::string& AServicesSettings) const;

  std::unique_ptr<TACLTestDatabase> fDatabase;
  std::unique_ptr<TZConnectionPool> fPool;
  std::unique_ptr<TDatabaseServiceConnector> fConnector;
  std::unique_ptr<THostProcess> fProcess;
};

// The SOAP envelope of a call (header holds "SessionID" when ASession is not empty).
std::string SoapEnvelope(const std::string& AOperation, const json& AParameters, const std::string& ASession);

// One tessarind on embedded Firebird in front of the development identity service, shared by every
// test of a program: started on first use, stopped when the program's tests end (a GoogleTest
// environment, owned by GoogleTest once installed).
class TSharedTessarindEnvironment : public ::testing::Environment {
 public:
  // Installs the program's environment; ATessarindArguments are added to tessarind's command line.
  static TSharedTessarindEnvironment& Install(std::vector<std::string> ATessarindArguments = {});
  static TSharedTessarindEnvironment& Get() { return *gInstance; }

  TIdentityFixture& Identity();
  TServiceUnderTest& Service();
  void TearDown() override;

 private:
  explicit TSharedTessarindEnvironment(std::vector<std::string> ATessarindArguments)
      : fTessarindArguments(std::move(ATessarindArguments)) {}

  static inline TSharedTessarindEnvironment* gInstance = nullptr;
  const std::vector<std::string> fTessarindArguments;
  std::unique_ptr<TIdentityFixture> fIdentity;
  std::unique_ptr<TServiceUnderTest> fService;
};
