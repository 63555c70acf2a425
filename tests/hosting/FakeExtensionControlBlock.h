// An in-memory host for tests: owns one extension control block, answers its callbacks from
// settable values and records everything the library sends back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/ExtensionControlBlock.h"

class TFakeExtensionControlBlock {
 public:
  TFakeExtensionControlBlock() {
    fECB.Size = sizeof(TExtensionControlBlock);
    fECB.ConnectionID = this;
    fECB.HttpStatusCode = 0;
    fECB.GetServerVariable = &GetServerVariable;
    fECB.WriteClient = &WriteClient;
    fECB.ReadClient = &ReadClient;
    fECB.ServerSupportFunction = &ServerSupportFunction;
    SetMethod("GET");
    SetQueryString("");
    SetContentType("");
  }
  TFakeExtensionControlBlock(const TFakeExtensionControlBlock&) = delete;
  TFakeExtensionControlBlock& operator=(const TFakeExtensionControlBlock&) = delete;

  TExtensionControlBlock& ECB() { return fECB; }

  // Request side. "URL" and the other server variables go into ServerVariables.
  std::map<std::string, std::string> ServerVariables;

  void SetMethod(std::string_view AMethod) {
    fMethod = AMethod;
    fECB.Method = fMethod.c_str();
  }
  void SetQueryString(std::string_view AQuery) {
    fQuery = AQuery;
    fECB.QueryString = fQuery.c_str();
  }
  void SetContentType(std::string_view AContentType) {
    fContentType = AContentType;
    fECB.ContentType = fContentType.c_str();
  }
  // Null path info unless set.
  void SetPathInfo(std::optional<std::string_view> APathInfo) {
    fPathInfo = APathInfo ? std::optional<std::string>(*APathInfo) : std::nullopt;
    fECB.PathInfo = fPathInfo ? fPathInfo->c_str() : nullptr;
  }
  // The body: the first AAvailable bytes are held in the block, the rest come by ReadClient
  // (at most AReadChunk bytes per call; 0 means as many as asked).
  void SetBody(std::string_view ABytes, uint32_t AAvailable, uint32_t AReadChunk = 0) {
    fBody = ABytes;
    fReadOffset = std::min<size_t>(AAvailable, fBody.size());
    fReadChunk = AReadChunk;
    fECB.TotalBytes = static_cast<uint32_t>(fBody.size());
    fECB.AvailableBytes = static_cast<uint32_t>(fReadOffset);
    fECB.Data = reinterpret_cast<const uint8_t*>(fBody.data());
  }

  // What the library sent back.
  std::string StatusLineText;  // the status of the send-response-header request (3)
  std::string HeaderText;      // its header text
  int SendHeaderCalls = 0;
  std::optional<uintptr_t> FlushFlag;  // the value of the last set-flush-flag request (1043)
  std::string Written;                 // every byte written by WriteClient, in order
  std::vector<uint32_t> WriteSizes;    // the size of each WriteClient call
  int ReadCalls = 0;
  int FailReadAt = 0;  // when positive, the ReadClient call of that number fails
  uint32_t LargestRead = 0;  // the most bytes asked of one ReadClient call

  std::string LogData() const { return std::string(fECB.LogData, strnlen(fECB.LogData, cLogDataSize)); }

 private:
  static TFakeExtensionControlBlock& Self(void* AConnection) {
    return *static_cast<TFakeExtensionControlBlock*>(AConnection);
  }

  static int GetServerVariable(void* AConnection, const char* AName, char* ABuffer, uint32_t* ASize) {
    auto& self = Self(AConnection);
    auto it = self.ServerVariables.find(AName);
    if (it == self.ServerVariables.end()) return 0;
    uint32_t needed = static_cast<uint32_t>(it->second.size()) + 1;
    if (needed > *ASize) {
      *ASize = needed;
      return 0;
    }
    std::memcpy(ABuffer, it->second.c_str(), needed);
    *ASize = needed;
    return 1;
  }

  static int WriteClient(void* AConnection, const void* ABytes, uint32_t* ACount, uint32_t /*AFlags*/) {
    auto& self = Self(AConnection);
    self.Written.append(static_cast<const char*>(ABytes), *ACount);
    self.WriteSizes.push_back(*ACount);
    return 1;
  }

  static int ReadClient(void* AConnection, void* ABuffer, uint32_t* ASize) {
    auto& self = Self(AConnection);
    ++self.ReadCalls;
    self.LargestRead = std::max(self.LargestRead, *ASize);
    if (self.ReadCalls == self.FailReadAt) return 0;
    size_t count = std::min<size_t>(*ASize, self.fBody.size() - self.fReadOffset);
    if (self.fReadChunk != 0) count = std::min<size_t>(count, self.fReadChunk);
    std::memcpy(ABuffer, self.fBody.data() + self.fReadOffset, count);
    self.fReadOffset += count;
    *ASize = static_cast<uint32_t>(count);
    return 1;
  }

  static int ServerSupportFunction(void* AConnection, uint32_t ARequest, void* ABuffer, uint32_t* /*ASize*/,
                                   void* AExtra) {
    auto& self = Self(AConnection);
    switch (ARequest) {
      case cSupportSendResponseHeader:
        ++self.SendHeaderCalls;
        self.StatusLineText = ABuffer ? static_cast<const char*>(ABuffer) : "";
        self.HeaderText = AExtra ? static_cast<const char*>(AExtra) : "";
        return 1;
      case cSupportSetFlushFlag:
        self.FlushFlag = reinterpret_cast<uintptr_t>(ABuffer);
        return 1;
      default:
        return 0;
    }
  }

  TExtensionControlBlock fECB{};
  std::string fMethod, fQuery, fContentType, fBody;
  std::optional<std::string> fPathInfo;
  size_t fReadOffset = 0;
  uint32_t fReadChunk = 0;
};
