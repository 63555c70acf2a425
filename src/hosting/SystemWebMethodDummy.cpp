#include "hosting/SystemWebMethodDummy.h"

TDateTime TDBObject::VelderLMTS() const { return Now(); }

void RegisterSystemWebMethods() {
  TWebMethodUnit("_SystemWebMethod", /*ASoapMethodSuffix=*/"").Add<DummyWebMethod>("DummyWebMethod").Register();
}
