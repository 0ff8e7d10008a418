/*
 * Sends each line to the installed sink or, without one, to standard error, under one mutex.
 */
#include "platform/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace torvik::platform {
namespace {

std::mutex g_log_mutex;
LogSink g_sink;

}  // namespace

void LogLine(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  if (g_sink) {
    // Runs with the mutex held, so a sink must not call LogLine or SetLogSink.
    g_sink(line);
    return;
  }
  std::string text = "torvik: ";
  text.append(line);
  text.push_back('\n');
  std::fputs(text.c_str(), stderr);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(g_log_mutex);
  std::swap(g_sink, sink);
  return sink;
}

}  // namespace torvik::platform
