/*
 * Turns a platform error into the EDBFailure subclass for AKind, carrying the error's text, its
 * class name as messages name it, and APlatformCode.
 */
#include "database/DatabaseErrors.h"

void RaiseDBFailure(TDBFailureKind AKind, const std::exception& AError, int64_t APlatformCode) {
  std::string platformClass = ExceptionClassName(AError);
  switch (AKind) {
    case TDBFailureKind::fkTransientConflict:
      throw EDBTransientConflict(AError.what(), std::move(platformClass), APlatformCode);
    case TDBFailureKind::fkConnectionLost:
      throw EDBConnectionLost(AError.what(), std::move(platformClass), APlatformCode);
    // A statement error, like any value outside the listed kinds, leaves the switch and is raised
    // below.
    case TDBFailureKind::fkStatement: break;
  }
  throw EDBStatementError(AError.what(), std::move(platformClass), APlatformCode);
}
