/*
 * Supplies TDBObject's time stamp and registers the framework's unit, whose one operation
 * publishes TDBObject on both endpoints.
 */
#include "hosting/SystemWebMethodDummy.h"

#include "hosting/HostContext.h"

TDateTime TDBObject::VelderLMTS() const { return Now(); }

void RegisterSystemWebMethods(THostContext& AContext) {
  TWebMethodUnit("_SystemWebMethod", /*ASoapMethodSuffix=*/"")
      .Add<DummyWebMethod>("DummyWebMethod")
      .Register(AContext.JSONMethods, AContext.StubManager);
}
