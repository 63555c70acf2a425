/*
 * Loads the directory from JSON text and answers lookups and changes on it. LoadFromText checks
 * each section with the helpers below: a missing or null field reads as empty, and a wrong type
 * throws EDevIdentityDataError. It reads organisations, groups, users and then sessions, because
 * each session must name a user already read. Every finder compares identifiers ignoring letter
 * case and returns the first match of a linear search. Only the session methods take fSessionLock.
 */
#include "DevIdentityData.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/StringUtils.h"

namespace {

using TJson = nlohmann::json;

// A missing or null field gives an empty string, so required fields must be checked by the caller,
// as UserId and SessionId are.
std::string Text(const TJson& AObject, const char* AName) {
  auto found = AObject.find(AName);
  if (found == AObject.end() || found->is_null()) return {};
  if (!found->is_string()) throw EDevIdentityDataError(std::string("\"") + AName + "\" must be a string");
  return found->get<std::string>();
}

// Keeps the object's members as name/value pairs in the order nlohmann::json iterates them, which
// for the default json type is sorted by name. Every value must be a string.
std::vector<std::pair<std::string, std::string>> NameValues(const TJson& AObject, const char* AName) {
  std::vector<std::pair<std::string, std::string>> result;
  auto found = AObject.find(AName);
  if (found == AObject.end() || found->is_null()) return result;
  if (!found->is_object()) throw EDevIdentityDataError(std::string("\"") + AName + "\" must be an object");
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) throw EDevIdentityDataError("parameter \"" + name + "\" must be a string");
    result.emplace_back(name, value.get<std::string>());
  }
  return result;
}

// A missing section reads as the static empty array, which keeps the returned reference valid. A
// null section is not accepted here, unlike in Text and NameValues. Every entry is checked to be
// an object before any entry is read.
const TJson& Array(const TJson& ARoot, const char* AName) {
  static const TJson empty = TJson::array();
  auto found = ARoot.find(AName);
  if (found == ARoot.end()) return empty;
  if (!found->is_array()) throw EDevIdentityDataError(std::string("\"") + AName + "\" must be an array");
  for (const TJson& item : *found)
    if (!item.is_object()) throw EDevIdentityDataError(std::string("every entry of \"") + AName + "\" must be an object");
  return *found;
}

}  // namespace

// Moves the four containers. The mutex cannot be moved, so the new object gets a fresh one. The
// source's sessions are taken without its lock, so no other thread may use the source during the
// move.
TDevIdentityData::TDevIdentityData(TDevIdentityData&& AOther) noexcept
    : fOrganisations(std::move(AOther.fOrganisations)),
      fGroups(std::move(AOther.fGroups)),
      fUsers(std::move(AOther.fUsers)),
      fSessions(std::move(AOther.fSessions)) {}

// Reads the whole file as bytes and puts the file name in front of any format error, as in
// "ids.json: not a JSON object".
TDevIdentityData TDevIdentityData::LoadFromFile(const std::string& AFileName) {
  std::ifstream file(AFileName, std::ios::binary);
  if (!file) throw EDevIdentityDataError("cannot read " + AFileName);
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return LoadFromText(text.str());
  } catch (const EDevIdentityDataError& E) {
    throw EDevIdentityDataError(AFileName + ": " + E.what());
  }
}

TDevIdentityData TDevIdentityData::LoadFromText(std::string_view AText) {
  // With exceptions turned off, parse returns a discarded value for bad JSON instead of throwing,
  // and the check below turns that into this file's error type.
  const TJson root = TJson::parse(AText, nullptr, false);
  if (root.is_discarded() || !root.is_object()) throw EDevIdentityDataError("not a JSON object");
  TDevIdentityData data;
  for (const TJson& item : Array(root, "organisations"))
    data.fOrganisations.push_back({Text(item, "AccountId"), Text(item, "AccountName"), Text(item, "Site"),
                                   NameValues(item, "Parameters")});
  for (const TJson& item : Array(root, "groups"))
    data.fGroups.push_back({Text(item, "GroupId"), Text(item, "GroupName"), Text(item, "AccountId")});
  for (const TJson& item : Array(root, "users")) {
    TDevUser user{Text(item, "UserId"), Text(item, "AccountId"), Text(item, "UserName"), Text(item, "Password"),
                  Text(item, "Domain"), Text(item, "FirstName"), Text(item, "LastName"), Text(item, "FullName"),
                  Text(item, "Email"), false, {}, NameValues(item, "Parameters")};
    // A user without PrimaryAdministrator stays false. A non-boolean value such as "true" in
    // quotes is refused.
    if (auto admin = item.find("PrimaryAdministrator"); admin != item.end()) {
      if (!admin->is_boolean()) throw EDevIdentityDataError("\"PrimaryAdministrator\" must be true or false");
      user.PrimaryAdministrator = admin->get<bool>();
    }
    if (auto groups = item.find("Groups"); groups != item.end()) {
      if (!groups->is_array()) throw EDevIdentityDataError("\"Groups\" of a user must be an array of group GUIDs");
      for (const TJson& group : *groups) {
        if (!group.is_string()) throw EDevIdentityDataError("\"Groups\" of a user must be an array of group GUIDs");
        user.GroupIds.push_back(group.get<std::string>());
      }
    }
    // UserId is the only required user field. Duplicate ids are not detected; the finders return
    // the first of them.
    if (user.UserId.empty()) throw EDevIdentityDataError("a user without \"UserId\"");
    data.fUsers.push_back(std::move(user));
  }
  for (const TJson& item : Array(root, "sessions")) {
    const std::string sessionId = Text(item, "SessionId"), userId = Text(item, "UserId");
    if (sessionId.empty() || data.FindUser(userId) == nullptr)
      throw EDevIdentityDataError("a session needs \"SessionId\" and the \"UserId\" of a listed user");
    // Keys are upper-cased so that lookups ignore letter case. A repeated SessionId keeps the user
    // read last.
    data.fSessions[UpperCase(sessionId)] = userId;
  }
  return data;
}

const TDevOrganisation* TDevIdentityData::FindOrganisation(std::string_view AAccountId) const {
  for (const TDevOrganisation& organisation : fOrganisations)
    if (SameText(organisation.AccountId, AAccountId)) return &organisation;
  return nullptr;
}

const TDevGroup* TDevIdentityData::FindGroup(std::string_view AGroupId) const {
  for (const TDevGroup& group : fGroups)
    if (SameText(group.GroupId, AGroupId)) return &group;
  return nullptr;
}

const TDevUser* TDevIdentityData::FindUser(std::string_view AUserId) const {
  for (const TDevUser& user : fUsers)
    if (SameText(user.UserId, AUserId)) return &user;
  return nullptr;
}

const TDevUser* TDevIdentityData::FindUserByLogin(std::string_view ALogin) const {
  // An empty login matches nobody, so users whose UserName or Email is empty can never be found by
  // that empty field. Otherwise a login matches either field.
  if (ALogin.empty()) return nullptr;
  for (const TDevUser& user : fUsers)
    if (SameText(user.UserName, ALogin) || SameText(user.Email, ALogin)) return &user;
  return nullptr;
}

std::optional<std::string> TDevIdentityData::SessionUser(std::string_view ASessionId) const {
  std::lock_guard lock(fSessionLock);
  auto found = fSessions.find(UpperCase(ASessionId));
  if (found == fSessions.end()) return std::nullopt;
  // Returns a copy made under the lock, so the result stays usable after another thread removes
  // the session.
  return found->second;
}

void TDevIdentityData::AddSession(std::string ASessionId, std::string AUserId) {
  std::lock_guard lock(fSessionLock);
  fSessions[UpperCase(ASessionId)] = std::move(AUserId);
}

void TDevIdentityData::RemoveSession(std::string_view ASessionId) {
  std::lock_guard lock(fSessionLock);
  fSessions.erase(UpperCase(ASessionId));
}

TDevOrganisation* TDevIdentityData::ChangeOrganisation(std::string_view AAccountId) {
  // Reuses the const finder. The pointer points into fOrganisations and stays valid until that
  // vector changes.
  return const_cast<TDevOrganisation*>(FindOrganisation(AAccountId));
}

TDevUser* TDevIdentityData::ChangeUser(std::string_view AUserId) { return const_cast<TDevUser*>(FindUser(AUserId)); }

const TDevUser& TDevIdentityData::AddUser(TDevUser AUser) {
  if (fUsers.size() >= cMaxUsers) throw EDevIdentityDataError("The directory holds the most users it takes.");
  // emplace_back may reallocate, which invalidates pointers from the finders. The returned
  // reference is to the new last element.
  return fUsers.emplace_back(std::move(AUser));
}

const TDevGroup& TDevIdentityData::AddGroup(TDevGroup AGroup) {
  if (fGroups.size() >= cMaxGroups) throw EDevIdentityDataError("The directory holds the most groups it takes.");
  return fGroups.emplace_back(std::move(AGroup));
}

bool TDevIdentityData::RemoveUser(std::string_view AUserId) {
  const auto found = std::find_if(fUsers.begin(), fUsers.end(), [&](const TDevUser& AUser) { return SameText(AUser.UserId, AUserId); });
  if (found == fUsers.end()) return false;
  // Sessions are ended first, while found still points at the user, because erase invalidates it
  // and the sessions refer to users by id.
  RemoveSessionsOf(found->UserId);
  fUsers.erase(found);
  return true;
}

bool TDevIdentityData::RemoveGroup(std::string_view AGroupId) {
  const auto found =
      std::find_if(fGroups.begin(), fGroups.end(), [&](const TDevGroup& AGroup) { return SameText(AGroup.GroupId, AGroupId); });
  if (found == fGroups.end()) return false;
  // Every user loses its membership (matched ignoring case) before the group goes, so no GroupIds
  // entry is left naming it.
  for (TDevUser& user : fUsers)
    std::erase_if(user.GroupIds, [&](const std::string& AMember) { return SameText(AMember, AGroupId); });
  fGroups.erase(found);
  return true;
}

void TDevIdentityData::RemoveSessionsOf(std::string_view AUserId) {
  std::lock_guard lock(fSessionLock);
  // Session values are user ids, compared ignoring case, so every session of the user ends,
  // whatever case it was stored in.
  std::erase_if(fSessions, [&](const auto& ASession) { return SameText(ASession.second, AUserId); });
}
