// The identity pass-through web methods: callers use the service as their gateway to the
// identity service (log in and out, session information, passwords, user and organisation
// accounts, groups, spaces). Each operation is declared once for both endpoints: JSON under its
// plain name, SOAP under the stub "_vld_ISClientMethods" as "<operation>_".
//
// Unlike the ACL methods, the secure ones here take the session identifier from their own
// "SessionID" parameter (on SOAP from the body, not the header). Methods with a result record
// answer a failed identity call with Success false and the error's message; the others let the
// error through as the endpoint's fault. A call's web-method object owns its identity client and
// the records it fills, for one call.
#pragma once

#include <memory>
#include <string>

#include "hosting/SystemWebMethod.h"
#include "identity/vld_ISClient.h"

class THostContext;

// ---------------------------------------------------------------------------------------------
// Result records

class TISResult : public TRecord<TISResult> {
 public:
  TBoolean Success = 0;
  std::string Message;
  TESSARIN_FIELDS(TESSARIN_FIELD(Boolean, Success).Describe("1 when the identity service carried the call out."),
                  TESSARIN_FIELD(String, Message).Describe("The identity service's message."))
};

class TISCreateResult : public TRecord<TISCreateResult, TISResult> {
 public:
  std::string Id;  // the GUID created
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Id).Describe("The new identifier."))
};

class TISQueryUsersResult : public TRecord<TISQueryUsersResult, TISResult> {
 public:
  TISUserAccounts UserAccounts;
  TESSARIN_FIELDS(TESSARIN_FIELD(Object, UserAccounts).Describe("The matching accounts."))
};

// ---------------------------------------------------------------------------------------------
// Bases

// Owns the call's identity client (made in Prepare with the request's server) and runs
// ValidateRequest before the operation.
class TAbstractWebMethod : public TWebMethod<TAbstractWebMethod, WebMethod> {
 public:
  using TWebMethod::TWebMethod;
  // "No identity client is registered" (0, llError) when there is none.
  void Prepare() override;
  void ExecuteActions() override;
  // Checks that precede Execute (base: none).
  virtual void ValidateRequest() {}

  TISClientPtr ISClient;
};

// The caller's own "SessionID" parameter must name a valid session; SessionInfo holds its account
// once validated. A missing "SessionID" counts as blank: "Access denied! Session ID cannot be
// blank." (-1), before the identity service is asked.
class TSecureWebMethod : public TWebMethod<TSecureWebMethod, TAbstractWebMethod> {
 public:
  explicit TSecureWebMethod(TCustomObjectServer& AServer);
  ~TSecureWebMethod() override;
  void ValidateRequest() override;
  virtual void ValidateSession(const std::string& ASessionID);

  std::string SessionID;
  std::unique_ptr<TISUserAccount> SessionInfo;

 protected:
  // The identity client's check of ASessionID into SessionInfo.
  void CheckSession(const std::string& ASessionID, bool ADontUseCache);
};

// ---------------------------------------------------------------------------------------------
// The operations. Parameters and results are listed in wire order.

// By the session when SessionID names a valid one (no user name or password is sent), else by
// user name and password (sent as its MD5 digest unless PasswordEncoded is 1).
class ISLogin : public TWebMethod<ISLogin, TAbstractWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Log in",
                             "Opens a session at the identity service by user name and password (or confirms "
                             "the session SessionID names) and answers the account.")
  std::string Username, Password;
  TBoolean PasswordEncoded = 0;
  std::string SessionID;
  TISUserAccount UserAccount;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, Username).Describe("The user's login name (left out: the session SessionID is confirmed instead)."),
                          TESSARIN_FIELD(String, Password).Describe("The password."),
                          TESSARIN_FIELD(Boolean, PasswordEncoded).Describe("1 when Password is already its MD5 digest."),
                          TESSARIN_FIELD(String, SessionID).Describe("A session to confirm instead of logging in by name and password."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, UserAccount).Describe("The user account."))
  void Execute() override;
};

// The e-mail address the reset was sent to is not passed on.
class ISResetPassword : public TWebMethod<ISResetPassword, TAbstractWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Reset a password",
                             "Asks the identity service to reset the user's password.")
  std::string UserName;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, UserName).Describe("The user's login name."))
  void Execute() override;
};

class ISLogout : public TWebMethod<ISLogout, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Log out", "Ends the session SessionID.")
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."))
  void Execute() override;
};

class ISUpdatePassword : public TWebMethod<ISUpdatePassword, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Change the password", "Changes the password of the session's user.")
  std::string Password;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(String, Password).Describe("The password."))
  void Execute() override;
};

// DontUseCache 1 asks the identity service even when the session cache holds the session.
class ISGetSessionInfo : public TWebMethod<ISGetSessionInfo, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Read a session", "Answers the account the session SessionID belongs to.")
  TBoolean DontUseCache = 0;
  TISUserAccount UserAccount;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(Boolean, DontUseCache).Describe("1 to ask the identity service even when the session is cached."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, UserAccount).Describe("The user account."))
  void ValidateSession(const std::string& ASessionID) override;
  void Execute() override;
};

class ISDeleteUserAccount : public TWebMethod<ISDeleteUserAccount, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Delete a user account", "Deletes the account UserID.")
  std::string UserID;
  TISResult DeleteResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(String, UserID).Describe("The account."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, DeleteResult).Describe("The identity service's result."))
  void Execute() override;
};

class ISLogoutUserAccount : public TWebMethod<ISLogoutUserAccount, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Log a user out", "Ends the sessions of the account UserID.")
  std::string UserID;
  TISResult LogoutResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(String, UserID).Describe("The account."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, LogoutResult).Describe("The identity service's result."))
  void Execute() override;
};

// The account of the session's user.
class ISGetUserAccount : public TWebMethod<ISGetUserAccount, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Read the session's account",
                             "Answers the account of the session SessionID and the identity service's result.")
  TISUserAccount UserAccount;
  TISResult UserResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, UserAccount).Describe("The user account."),
                       TESSARIN_FIELD(Object, UserResult).Describe("The identity service's result."))
  void Execute() override;
};

// Needs no session.
class ISCreateUserAccount : public TWebMethod<ISCreateUserAccount, TAbstractWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Create a user account", "Registers a new account; no session is needed.")
  TISUserAccount UserAccount;
  TISCreateResult CreateResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(Object, UserAccount).Describe("The user account."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, CreateResult).Describe("The identity service's result and the new identifier."))
  void Execute() override;
};

class ISAddUserAccount : public TWebMethod<ISAddUserAccount, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Add a user account", "Adds an account as the session's user.")
  TISUserAccount UserAccount;
  TISCreateResult AddResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(Object, UserAccount).Describe("The user account."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, AddResult).Describe("The identity service's result and the new identifier."))
  void Execute() override;
};

class ISUpdateUserAccount : public TWebMethod<ISUpdateUserAccount, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Update a user account", "Changes an account as the session's user.")
  TISUserAccount UserAccount;
  TISResult UpdateResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(Object, UserAccount).Describe("The user account."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, UpdateResult).Describe("The identity service's result."))
  void Execute() override;
};

// Query: "Name=value|Name=value" (UserName, FullName, Email, Organisation, UserIds) or "*".
class ISQueryUserAccount : public TWebMethod<ISQueryUserAccount, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Find user accounts", "Answers the accounts that match the query.")
  std::string Query;
  TBoolean Exact = 0;
  std::string AccountId;
  TISQueryUsersResult QueryResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(String, Query).Describe("The text to look for."),
                          TESSARIN_FIELD(Boolean, Exact).Describe("1 for exact matches only."),
                          TESSARIN_FIELD(String, AccountId).Describe("Limits the search to this organisation's accounts."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, QueryResult).Describe("The matching accounts."))
  void Execute() override;
};

class ISCreateGroup : public TWebMethod<ISCreateGroup, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Create a group", "Creates a group named GroupName.")
  std::string GroupName;
  TISCreateResult CreateResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(String, GroupName).Describe("The new group's name."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, CreateResult).Describe("The identity service's result and the new identifier."))
  void Execute() override;
};

class ISDeleteGroup : public TWebMethod<ISDeleteGroup, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Delete a group", "Deletes the group GroupId.")
  std::string GroupId;
  TISResult DeleteResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(String, GroupId).Describe("The group."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, DeleteResult).Describe("The identity service's result."))
  void Execute() override;
};

// The organisation of the session's user.
class ISGetOrgAccount : public TWebMethod<ISGetOrgAccount, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Read the organisation", "Answers the organisation of the session's user.")
  TISOrgAccount OrgAccount;
  TISResult OrgResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, OrgAccount).Describe("The organisation's account."),
                       TESSARIN_FIELD(Object, OrgResult).Describe("The identity service's result."))
  void Execute() override;
};

class ISUpdateOrgAccount : public TWebMethod<ISUpdateOrgAccount, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "Update the organisation", "Changes the organisation of the session's user.")
  TISOrgAccount OrgAccount;
  TISResult UpdateResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."),
                          TESSARIN_FIELD(Object, OrgAccount).Describe("The organisation's account."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, UpdateResult).Describe("The identity service's result."))
  void Execute() override;
};

class ISGetUserSpaces : public TWebMethod<ISGetUserSpaces, TSecureWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Identity", "List the user's spaces", "Answers the spaces of the session's user.")
  TISSpaces Spaces;
  TISResult GetResult;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, SessionID).Require("The caller's session (not blank)."))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Object, Spaces).Describe("The user's spaces."),
                       TESSARIN_FIELD(Object, GetResult).Describe("The identity service's result."))
  void Execute() override;
};

// Registers the stub "_vld_ISClientMethods" (SOAP methods "<operation>_") and the seventeen JSON
// operations into the context's registries (while it is built).
void RegisterISClientMethods(THostContext& AContext);
