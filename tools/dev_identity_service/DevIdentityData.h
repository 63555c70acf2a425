// The development identity service's directory: organisations, groups, users and sessions read
// from a JSON file (format in example-identities.json and the README of this folder). Changes
// (accounts, groups, passwords, sessions) live in memory only. The directory itself takes no lock:
// its one user, the service, makes one call at a time; only the sessions lock themselves.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A data file that cannot be read or does not have the expected form.
class EDevIdentityDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDevOrganisation {
  std::string AccountId, AccountName, Site;
  std::vector<std::pair<std::string, std::string>> Parameters;
};

struct TDevGroup {
  std::string GroupId, GroupName, AccountId;
};

struct TDevUser {
  std::string UserId, AccountId, UserName, Password, Domain, FirstName, LastName, FullName, Email;
  bool PrimaryAdministrator = false;
  std::vector<std::string> GroupIds;
  std::vector<std::pair<std::string, std::string>> Parameters;
};

class TDevIdentityData {
 public:
  // Throws EDevIdentityDataError with the reason.
  static TDevIdentityData LoadFromFile(const std::string& AFileName);
  static TDevIdentityData LoadFromText(std::string_view AText);

  TDevIdentityData() = default;
  TDevIdentityData(TDevIdentityData&& AOther) noexcept;
  TDevIdentityData& operator=(TDevIdentityData&&) = delete;

  const std::vector<TDevOrganisation>& Organisations() const { return fOrganisations; }
  const std::vector<TDevGroup>& Groups() const { return fGroups; }
  const std::vector<TDevUser>& Users() const { return fUsers; }

  const TDevOrganisation* FindOrganisation(std::string_view AAccountId) const;
  const TDevGroup* FindGroup(std::string_view AGroupId) const;
  const TDevUser* FindUser(std::string_view AUserId) const;
  // By user name or e-mail address, letter case ignored.
  const TDevUser* FindUserByLogin(std::string_view ALogin) const;

  // Changes. A pointer from the finders is valid until the next change.
  static constexpr size_t cMaxUsers = 10000;
  static constexpr size_t cMaxGroups = 10000;
  TDevOrganisation* ChangeOrganisation(std::string_view AAccountId);
  TDevUser* ChangeUser(std::string_view AUserId);
  // Throws EDevIdentityDataError when the directory holds cMaxUsers / cMaxGroups already.
  const TDevUser& AddUser(TDevUser AUser);
  const TDevGroup& AddGroup(TDevGroup AGroup);
  // Also ends the user's sessions. False when there is no such user.
  bool RemoveUser(std::string_view AUserId);
  // Also removes the group from its members. False when there is no such group.
  bool RemoveGroup(std::string_view AGroupId);

  // Sessions (thread-safe). Session identifiers are compared ignoring letter case.
  std::optional<std::string> SessionUser(std::string_view ASessionId) const;
  void AddSession(std::string ASessionId, std::string AUserId);
  void RemoveSession(std::string_view ASessionId);
  void RemoveSessionsOf(std::string_view AUserId);

 private:
  std::vector<TDevOrganisation> fOrganisations;
  std::vector<TDevGroup> fGroups;
  std::vector<TDevUser> fUsers;
  mutable std::mutex fSessionLock;
  std::map<std::string, std::string> fSessions;  // upper-cased session id -> user id
};
