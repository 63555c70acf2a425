// Each adapter's mapping of its platform's error codes to the database failure types, and the
// failure it raises in place of a platform error: the same text, the platform's class name and
// its error number.
#include "database/DatabaseErrors.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "database/SystemConnectorsIBO.h"
#include "database/vld_ZeosConnector.h"

#include <soci/mysql/soci-mysql.h>

namespace {

constexpr auto cTransient = TDBFailureKind::fkTransientConflict;
constexpr auto cLost = TDBFailureKind::fkConnectionLost;
constexpr auto cStatement = TDBFailureKind::fkStatement;

// The failure ARaise raises; its type must agree with its Kind.
template <class TRaise>
std::optional<EDBFailure> Raised(TRaise&& ARaise) {
  try {
    ARaise();
  } catch (const EDBTransientConflict& E) {
    EXPECT_EQ(E.Kind, cTransient);
    return E;
  } catch (const EDBConnectionLost& E) {
    EXPECT_EQ(E.Kind, cLost);
    return E;
  } catch (const EDBStatementError& E) {
    EXPECT_EQ(E.Kind, cStatement);
    return E;
  }
  return std::nullopt;
}

struct TFirebirdCase {
  const char* Note;
  std::vector<ISC_STATUS> Status;  // a status vector, without its isc_arg_end
  TDBFailureKind Kind;
};

TEST(DatabaseErrors, FirebirdStatusCodesMapToTheFailureTypes) {
  const ISC_STATUS gds = isc_arg_gds;
  const std::vector<TFirebirdCase> cases = {
      {"deadlock of a wait transaction", {gds, isc_deadlock, gds, isc_update_conflict, gds, isc_concurrent_transaction,
                                          isc_arg_number, 42}, cTransient},
      {"update conflict", {gds, isc_update_conflict}, cTransient},
      {"lock conflict (no wait)", {gds, isc_lock_conflict, gds, isc_concurrent_transaction, isc_arg_number, 7}, cTransient},
      {"lock time-out", {gds, isc_lock_timeout, gds, isc_concurrent_transaction, isc_arg_number, 7}, cTransient},
      {"network read", {gds, isc_network_error, isc_arg_string, ISC_STATUS(intptr_t("dbhost")), gds, isc_net_read_err},
       cLost},
      {"connection lost", {gds, isc_conn_lost}, cLost},
      {"attachment shut down", {gds, isc_att_shutdown}, cLost},
      {"database shut down", {gds, isc_shutdown, isc_arg_string, ISC_STATUS(intptr_t("acl.fdb"))}, cLost},
      {"server unavailable", {gds, isc_unavailable}, cLost},
      {"a lost connection outranks a conflict", {gds, isc_deadlock, gds, isc_net_write_err}, cLost},
      {"duplicate key", {gds, isc_unique_key_violation, isc_arg_string, ISC_STATUS(intptr_t("PK_T")), isc_arg_string,
                         ISC_STATUS(intptr_t("T"))}, cStatement},
      {"syntax", {gds, isc_sqlerr, isc_arg_number, -104}, cStatement},
      {"missing file", {gds, isc_io_error, isc_arg_string, ISC_STATUS(intptr_t("open")), isc_arg_string,
                        ISC_STATUS(intptr_t("/x.fdb"))}, cStatement},
  };
  for (const auto& c : cases) {
    std::vector<ISC_STATUS> status = c.Status;
    status.push_back(isc_arg_end);
    const EFirebirdError error(status.data(), "execute");
    EXPECT_EQ(FirebirdFailureKind(error), c.Kind) << c.Note;
    const auto failure = Raised([&] { RaiseFirebirdFailure(error); });
    ASSERT_TRUE(failure) << c.Note;
    EXPECT_EQ(failure->Kind, c.Kind) << c.Note;
    EXPECT_STREQ(failure->what(), error.what()) << c.Note;
    EXPECT_EQ(ExceptionClassName(*failure), "EFirebirdError") << c.Note;
    EXPECT_EQ(failure->PlatformCode, c.Status[1]) << c.Note;
  }
}

TEST(DatabaseErrors, MySQLErrorNumbersMapToTheFailureTypes) {
  const std::vector<std::pair<unsigned, TDBFailureKind>> cases = {
      {1213, cTransient},  // deadlock
      {1205, cTransient},  // lock wait time-out
      {2002, cLost},       // cannot connect (socket)
      {2003, cLost},       // cannot connect (host)
      {2006, cLost},       // server has gone away
      {2013, cLost},       // lost connection during query
      {2055, cLost},       // lost connection (extended)
      {2014, cLost},       // commands out of sync
      {1927, cLost},       // connection killed
      {1053, cLost},       // server shutdown
      {1152, cLost},       // connection aborted
      {1184, cLost},       // connection aborted (new)
      {1153, cLost},       // packet larger than the server's max_allowed_packet: the server hangs up
      {1158, cLost},       // network read error
      {1159, cLost},       // network read time-out
      {1160, cLost},       // network write error
      {1161, cLost},       // network write time-out
      {2027, cLost},       // malformed packet
      {1047, cLost},       // Galera: node not in the primary component ("WSREP has not yet prepared node")
      {2020, cStatement},  // packet too large for the client: nothing was sent
      {1366, cStatement},  // incorrect string value (malformed text)
      {1064, cStatement},  // syntax
      {1062, cStatement},  // duplicate entry
      {1406, cStatement},  // data too long
      {1045, cStatement},  // access denied
      {1146, cStatement},  // no such table
      {0, cStatement},
  };
  for (const auto& [number, kind] : cases) {
    EXPECT_EQ(MySQLFailureKind(number), kind) << number;
    const soci::mysql_soci_error error("error " + std::to_string(number), number);
    EXPECT_EQ(SociFailureKind(error), kind) << number;
    const auto failure = Raised([&] { RaiseSociFailure(error); });
    ASSERT_TRUE(failure) << number;
    EXPECT_EQ(failure->Kind, kind) << number;
    EXPECT_STREQ(failure->what(), error.what()) << number;
    EXPECT_EQ(ExceptionClassName(*failure), "soci::mysql_soci_error") << number;
    EXPECT_EQ(failure->PlatformCode, int64_t(number)) << number;
  }
}

TEST(DatabaseErrors, OdbcStatesAndNativeErrorsMapToTheFailureTypes) {
  struct TCase {
    const char* State;
    int64_t Native;
    TDBFailureKind Kind;
  };
  const std::vector<TCase> cases = {
      {"40001", 1205, cTransient},  // SQL Server: chosen as deadlock victim
      {"40001", 0, cTransient},     // serialization failure
      {"HY000", 1205, cTransient},  // the deadlock victim under a driver without its state
      {"HYT00", 0, cTransient},     // time-out (lock wait)
      {"HY000", 1222, cTransient},  // SQL Server: lock request time-out
      {"08S01", 0, cLost},          // communication link failure
      {"08001", 0, cLost},          // cannot connect
      {"08003", 0, cLost},          // connection not open
      {"HYT01", 0, cLost},          // connection time-out
      {"23000", 2627, cStatement},  // primary key violation
      {"22001", 8152, cStatement},  // string data right-truncated
      {"42S02", 208, cStatement},   // no such table
      {"01000", 0, cStatement},
  };
  for (const auto& c : cases) EXPECT_EQ(OdbcFailureKind(c.State, c.Native), c.Kind) << c.State << " " << c.Native;

  // (soci::odbc_soci_error cannot be made here: its inline constructor reads its diagnostic into
  // members before the object exists, which the sanitizer build refuses.)
  const soci::soci_error plain("Session is not connected.");
  EXPECT_EQ(SociFailureKind(plain), cStatement);
  EXPECT_EQ(ExceptionClassName(*Raised([&] { RaiseSociFailure(plain); })), "soci::soci_error");
}

}  // namespace
