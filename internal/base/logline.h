#pragma once

#include <string_view>

namespace base {
// Writes one line to standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 message").
void logLine(std::string_view message);
}  // namespace base
