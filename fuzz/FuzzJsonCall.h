// One JSON call through the whole request path, as a host would make it, with the checks every
// JSON fuzz target makes of the answer: status 200, one JSON object, and the error header exactly
// when the object is the error object. Aborts (a finding) otherwise.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosting/Exports.h"
#include "hosting/FakeExtensionControlBlock.h"

struct TFuzzJsonReply {
  std::string Text;
  bool Failed = false;  // the error object (with its ErrorCode header)
};

inline TFuzzJsonReply CallJsonOperation(const std::string& AOperation, const std::string& ABody) {
  TFakeExtensionControlBlock host;
  host.SetMethod("POST");
  host.SetQueryString("cls=json&jsonmethod=" + AOperation);
  host.ServerVariables["URL"] = "/tessarin/acl";
  host.SetBody(ABody, static_cast<uint32_t>(ABody.size()));
  HttpExtensionProc(&host.ECB());

  TFuzzJsonReply reply{host.Written, host.HeaderText.find("ErrorCode: ") != std::string::npos};
  const std::string& text = reply.Text;
  if (host.StatusLineText != "200 OK" || text.empty() || text.front() != '{') std::abort();
  if (reply.Failed != (text.rfind("{\"__jsonerror__\":\"", 0) == 0)) std::abort();
  if (reply.Failed ? text.substr(text.size() - 2) != "}\r" : text.back() != '}') std::abort();
  return reply;
}
