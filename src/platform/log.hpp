// The platform's own diagnostics (a damaged profile file, a message box
// shown without a screen): one line each to standard error, or to a sink a
// test installs. The driver's trace log is a different thing.
#pragma once

#include <functional>
#include <string_view>

namespace torvik::platform {

using LogSink = std::function<void(std::string_view line)>;

void LogLine(std::string_view line);
// Installs a sink and returns the previous one; an empty sink means stderr.
LogSink SetLogSink(LogSink sink);

}  // namespace torvik::platform
