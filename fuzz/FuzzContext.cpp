// The library context of the whole-pipeline fuzz targets: the framework's units and servers, a
// plain application object, and the fuzz targets' own web-method unit ("FuzzEcho").
//
// The daily log file is replaced by a sink that renders every event exactly as the file appender
// does (pattern, level, message) and then drops the text: the rendering stays under test, but no
// request opens, appends to and closes a file (the targets would spend most of each execution in
// those calls, and the log would grow by gigabytes in a night's run).
#include <atomic>
#include <memory>
#include <string>

#include "diagnostics/SystemLog.h"
#include "diagnostics/SystemLogAppender.h"
#include "FuzzEchoMethod.h"
#include "hosting/HostContext.h"
#include "hosting/LibraryContext.h"
#include "hosting/SystemServer.h"

namespace {

class TFuzzLogSink : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;
  void AppendEvent(const TLogEvent& AEvent) override {
    const std::string line = GetEventString(AEvent) + "\r\n";
    fRendered.fetch_add(line.size(), std::memory_order_relaxed);
  }

 private:
  std::atomic<size_t> fRendered{0};
};

// Puts the sink in the file appender's place (under the same name, so that a later
// InitializeLog does not add the file appender again).
void ReplaceLogFileBySink() {
  TLogAppenderManager& appenders = Logger().Appenders();
  appenders.UnRegisterAppender(cVelderFileAppenderName);
  appenders.RegisterAppender(
      std::make_unique<TFuzzLogSink>(std::string(cVelderFileAppenderName), llAll, cDefaultFileLogPattern));
}

}  // namespace

std::unique_ptr<THostContext> BuildLibraryContext() {
  StartFrameworkUnits();
  ReplaceLogFileBySink();
  auto context = std::make_unique<THostContext>(std::make_unique<TQuapp>());
  RegisterFrameworkServers(*context);
  TWebMethodUnit("_FuzzWebMethods").Add<FuzzEcho>("FuzzEcho").Register(context->JSONMethods, context->StubManager);
  return context;
}
