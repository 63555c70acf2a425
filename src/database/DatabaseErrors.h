// The database failures every adapter reports, whatever its platform: a transient conflict with a
// concurrent transaction (a deadlock, a lock or update conflict, a lock-wait time-out: running the
// whole transaction again may succeed), a lost connection (the server, the network or the session
// went away: the physical connection is never used again), and any other statement error. The
// adapters turn their platform's errors into these at their boundary; nothing above the adapters
// looks at a platform's error codes or texts.
//
// The message is the platform error's own text, and messages name the platform's error class
// ("EFirebirdError", "soci::mysql_soci_error", ...) as before: ExceptionClassName reports
// PlatformClass for these errors.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "diagnostics/SystemExceptions.h"

enum class TDBFailureKind { fkTransientConflict, fkConnectionLost, fkStatement };

class EDBFailure : public std::runtime_error, public INamedException {
 public:
  EDBFailure(TDBFailureKind AKind, const std::string& AMessage, std::string APlatformClass, int64_t APlatformCode)
      : std::runtime_error(AMessage), Kind(AKind), PlatformClass(std::move(APlatformClass)),
        PlatformCode(APlatformCode) {}
  std::string ExceptionClass() const override { return PlatformClass; }

  TDBFailureKind Kind;
  std::string PlatformClass;  // the error class of the client library that reported it
  int64_t PlatformCode;       // its error number (Firebird: the first GDS code; MySQL: errno; ODBC: native)
};

// A deadlock or write conflict: the transaction was rolled back by the database or must be.
class EDBTransientConflict : public EDBFailure {
 public:
  EDBTransientConflict(const std::string& AMessage, std::string APlatformClass, int64_t APlatformCode)
      : EDBFailure(TDBFailureKind::fkTransientConflict, AMessage, std::move(APlatformClass), APlatformCode) {}
};

// The connection itself failed.
class EDBConnectionLost : public EDBFailure {
 public:
  EDBConnectionLost(const std::string& AMessage, std::string APlatformClass, int64_t APlatformCode)
      : EDBFailure(TDBFailureKind::fkConnectionLost, AMessage, std::move(APlatformClass), APlatformCode) {}
};

// Any other failure of a statement (syntax, constraint, conversion, ...).
class EDBStatementError : public EDBFailure {
 public:
  EDBStatementError(const std::string& AMessage, std::string APlatformClass, int64_t APlatformCode)
      : EDBFailure(TDBFailureKind::fkStatement, AMessage, std::move(APlatformClass), APlatformCode) {}
};

// Raises the failure of AKind that stands for the platform error AError: AError's text, its class
// name as messages name it (ExceptionClassName), and APlatformCode.
[[noreturn]] void RaiseDBFailure(TDBFailureKind AKind, const std::exception& AError, int64_t APlatformCode);

// The body of an adapter connection's RaiseFailure, called inside the handler of a failed platform
// call: a TPlatformError is classified (AKindOf), the connection marked failed (AMarkFailed) when
// the connection itself was lost, and raised as its EDBFailure (ARaise); an EDBFailure raised
// already is passed on the same way; another std::exception passes unchanged; anything else
// marks the connection failed.
template <class TPlatformError, class TKindOf, class TRaise, class TMarkFailed>
[[noreturn]] void RaiseAdapterFailure(TKindOf&& AKindOf, TRaise&& ARaise, TMarkFailed&& AMarkFailed) {
  try {
    throw;
  } catch (const TPlatformError& E) {
    if (AKindOf(E) == TDBFailureKind::fkConnectionLost) AMarkFailed();
    ARaise(E);
    throw;  // ARaise does not return
  } catch (const EDBFailure& E) {  // converted already, where the connection may not have been known
    if (E.Kind == TDBFailureKind::fkConnectionLost) AMarkFailed();
    throw;
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    AMarkFailed();
    throw;
  }
}
