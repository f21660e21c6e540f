// Process-wide logger: one line per call on standard error, prefixed with local time.
// Any thread may call logLine/logf; lines from concurrent threads never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace chanweave {

// Writes "YYYY/MM/DD HH:MM:SS " + message, adding a newline unless the message ends in one.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Tests observe the log through this hook: called with every full line, under the log's lock,
// in addition to the write. Pass an empty function to remove it.
void setLogObserver(std::function<void(const std::string&)> observer);

// Fatal failure: the message goes to standard error without the prefix, then the process
// exits with status 2 at once. Nothing built so far is stopped.
[[noreturn]] void fatal(std::string_view message);

}  // namespace chanweave
