// The database floors of the benchmarks: point lookups and upserts through each database's own
// client API (Firebird's ISC API from ibase.h, MariaDB's C API from mysql.h), never through this
// project's layers. One attachment; each statement prepared once and executed per lookup, per
// object or per batch; the statements do the work the ACL store asks of the database for a check
// and for a grant.
//
// A floor object is used by one thread; errors raise std::runtime_error with the client's text.
#pragma once

#include <memory>
#include <string>
#include <vector>

// One lookup: the object and the trustees the store's check asks for.
struct TFloorLookup {
  std::string ObjectGUID;
  std::vector<std::string> TrusteeGUIDs;
};

// One grant: the same values for every object, as GrantAccessTo sends them.
struct TFloorGrant {
  std::string ObjectType;
  int TrusteeType = 1;
  std::string TrusteeGUID;
  int AccessRights = 15;
};

class TDatabaseFloor {
 public:
  virtual ~TDatabaseFloor() = default;
  // Runs one lookup: the statement is prepared at the first lookup with that number of trustees
  // and executed again for every later one. Outside StartTransaction/Commit each lookup runs in a
  // transaction of its own, started and committed around it (LookupTransaction says which kind).
  // True when a row came back.
  virtual bool Lookup(const TFloorLookup& ALookup) = 0;
  // Lookups until Commit run in one read-committed transaction.
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  // Upserts (object, grantee) for every object, one prepared statement executed per object, all
  // in one transaction; the seconds from the start of the transaction to its commit.
  virtual double UpsertPerObjectSeconds(const std::vector<std::string>& AObjectGUIDs, const TFloorGrant& AGrant) = 0;
  // The same upserts in the dialect's batched form, in one transaction: Firebird an EXECUTE BLOCK
  // of up to 75 of them, prepared once and executed per 75 objects; MariaDB one multi-row INSERT
  // ... ON DUPLICATE KEY UPDATE of all objects sent as text (as the mariadb client sends it).
  virtual double UpsertBatchedSeconds(const std::vector<std::string>& AObjectGUIDs, const TFloorGrant& AGrant) = 0;
  // The kind of transaction a lookup of its own runs in, for the report.
  virtual std::string LookupTransaction() const = 0;
};

// The mean microseconds of ALookups run in turn on AFloor, each in a transaction of its own or
// all in one; raises when a lookup finds no row.
double MeanLookupMicroseconds(TDatabaseFloor& AFloor, const std::vector<TFloorLookup>& ALookups,
                              bool AOneTransaction);

// Firebird: ADatabase is a file path (embedded engine) or a server URL (inet://host:port/path).
std::unique_ptr<TDatabaseFloor> FirebirdFloor(const std::string& ADatabase, const std::string& AUser,
                                              const std::string& APassword);
// MariaDB/MySQL over TCP.
std::unique_ptr<TDatabaseFloor> MariaDBFloor(const std::string& AHost, unsigned APort, const std::string& AUser,
                                             const std::string& APassword, const std::string& ADatabase);
