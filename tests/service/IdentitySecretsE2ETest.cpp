// Secrets never leave through the logs: every identity pass-through operation that carries a
// password, sent over JSON and SOAP with passwords holding characters XML forbids, terminal
// controls, forged log lines and markup, through tessarind (access log on) in front of the
// development identity service. Afterwards no log (daily log at every level, access log,
// standard error) and no reply holds any of the passwords; a password XML cannot carry is
// refused before the identity service is asked. (The development switch TESSARIN_DEBUG_OUTPUT
// stays off, as in production: it dumps request texts to standard error by design.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "service/ServiceEndToEnd.h"
#include "support/TempDirectory.h"

namespace {

// The access log goes to a folder of the test's own.
const TTempDirectory gLogs;
const std::string gAccessLog = gLogs.File("access.log");
TSharedTessarindEnvironment& gEnvironment = TSharedTessarindEnvironment::Install({"--access-log", gAccessLog});

// Every password starts with this marker, so one search finds any of them.
const std::string cMarker = "LEAK-PW-";

struct THostilePassword {
  std::string Text;
  bool XmlForbids;  // refused before anything is sent
};

std::vector<THostilePassword> HostilePasswords(const std::string& ATag) {
  const std::string p = cMarker + ATag + "-";
  std::vector<THostilePassword> passwords = {
      {p + "soh\x01", true},
      {p + "etx\x03tail", true},
      {p + "esc\x1b[31mred", true},
      {p + "nul" + std::string(1, '\0') + "x", true},
      {p + "fffe\xef\xbf\xbe", true},
      {p + "forged\r\n11:00:00: INFO  FORGED-LINE", false},
      {p + "markup]]></Password><x>&amp;", false},
  };
  // JSON text is UTF-8 by definition (its reader refuses anything else); XML text may declare it.
  if (ATag == "Soap") passwords.push_back({p + "latin1\xe9", true});
  return passwords;
}

struct TSecretOperation {
  std::string Operation;
  json Parameters;    // "%PW%" stands for the password
  bool SendsPassword;  // as it is (a digest, or nothing, never holds such a character)
};

json WithPassword(const json& AParameters, const std::string& APassword) {
  if (AParameters.is_string() && AParameters.get<std::string>() == "%PW%") return APassword;
  if (!AParameters.is_object()) return AParameters;
  json out = json::object();
  for (const auto& [name, value] : AParameters.items()) out[name] = WithPassword(value, APassword);
  return out;
}

// The identity pass-through operations that carry a password.
std::vector<TSecretOperation> SecretOperations() {
  return {
      {"ISLogin", {{"Username", "ann"}, {"Password", "%PW%"}, {"PasswordEncoded", true}, {"SessionID", ""}}, true},
      // Sent as its MD5 digest.
      {"ISLogin", {{"Username", "ann"}, {"Password", "%PW%"}, {"PasswordEncoded", false}, {"SessionID", ""}}, false},
      {"ISUpdatePassword", {{"SessionID", dev::cBobSession}, {"Password", "%PW%"}}, true},
      {"ISCreateUserAccount", {{"UserAccount", {{"Username", "leak-create"}, {"Password", "%PW%"}}}}, true},
      // The account's Password member is not part of what these two send.
      {"ISAddUserAccount",
       {{"SessionID", dev::cAnnSession}, {"UserAccount", {{"Username", "leak-add"}, {"Password", "%PW%"}}}}, false},
      {"ISUpdateUserAccount",
       {{"SessionID", dev::cBobSession}, {"UserAccount", {{"UserID", dev::cBob}, {"Password", "%PW%"}}}}, false},
  };
}

TEST(IdentitySecretsEndToEnd, NoPasswordReachesALogOrAReply) {
  TSharedTessarindEnvironment& environment = gEnvironment;
  TServiceUnderTest& service = environment.Service();
  int calls = 0;
  for (const TEncoding encoding : {TEncoding::enJson, TEncoding::enSoap}) {
    for (const TSecretOperation& operation : SecretOperations()) {
      for (const THostilePassword& password : HostilePasswords(EncodingName(encoding))) {
        const std::string what = EncodingName(encoding) + " " + operation.Operation + " " + operation.Parameters.dump();
        const json parameters = WithPassword(operation.Parameters, password.Text);
        const size_t requestsBefore = environment.Identity().Requests().size();
        // The raw reply: a SOAP reply is checked as bytes (the XML reader would stop at a
        // character that should not be there).
        const TRawResponse reply = encoding == TEncoding::enJson
                                       ? service.PostJson(operation.Operation, parameters.dump())
                                       : service.PostSoap(SoapEnvelope(operation.Operation, parameters, ""));
        ++calls;
        EXPECT_EQ(reply.Body.find(cMarker), std::string::npos) << what << "\n" << reply.Body;
        if (!password.XmlForbids || !operation.SendsPassword) continue;
        // Refused, as a call error or as the operation's result; the refusal names the field,
        // never its text. (A raw control character in a SOAP request stops the XML reader first.)
        EXPECT_TRUE(reply.Body.find("__jsonerror__") != std::string::npos ||
                    reply.Body.find("Fault") != std::string::npos ||
                    reply.Body.find("XML Parse error") != std::string::npos ||
                    reply.Body.find("\"Success\":0") != std::string::npos)
            << what << ": " << reply.Body;
        if (encoding == TEncoding::enJson) {
          EXPECT_NE(reply.Body.find("character XML does not allow"), std::string::npos) << what << ": " << reply.Body;
        }
        const std::vector<std::string> requests = environment.Identity().Requests();
        for (size_t i = requestsBefore; i < requests.size(); ++i)
          EXPECT_EQ(requests[i].find(cMarker), std::string::npos) << what << " reached the identity service";
      }
    }
  }
  EXPECT_EQ(calls, 6 * (7 + 8));
  const struct {
    const char* name;
    std::string text;
  } logs[] = {
      {"daily log", service.TodaysLog()},
      {"access log", ReadWholeFile(gAccessLog)},
      {"standard error", ReadWholeFile(service.Process().Root().File("stderr.txt"))},
  };
  for (const auto& log : logs) {
    if (std::string(log.name) != "standard error") {
      EXPECT_FALSE(log.text.empty()) << log.name;
    }
    const size_t at = log.text.find(cMarker);
    EXPECT_EQ(at, std::string::npos) << log.name << " holds a password: ..."
                                     << log.text.substr(at == std::string::npos ? 0 : at - std::min<size_t>(at, 300), 600);
    EXPECT_EQ(log.text.find("\x1b"), std::string::npos) << log.name;
  }
}

}  // namespace
