#pragma once

#include <string_view>

namespace rozuapp {

// Writes one line of the process log to standard error: the local date and
// time as "YYYY/MM/DD HH:MM:SS", a space and the message.
void LogLine(std::string_view message);

}  // namespace rozuapp
