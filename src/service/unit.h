// The systemd user unit that runs `kavel daemon`: its text, where it lives, and installing
// it. Used by the service operations; single-threaded.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel::service {

inline constexpr std::string_view kUnitName = "kavel.service";

// The unit text, every line ending in a line break. The executable goes into ExecStart in the
// form systemd reads back as the same path (see execStartPath).
std::string unitText(std::string_view executable);

// A path written so that systemd's ExecStart parser yields it unchanged: as it is when it
// holds only plain characters; otherwise in double quotes with backslash escapes. "%" is
// doubled in both forms because systemd expands specifiers inside quotes too.
std::string execStartPath(std::string_view path);

// systemd/user/kavel.service under the user configuration directory.
Result<std::string> systemdUnitPath();
bool systemdInstalled();
// Writes the unit for the running executable, reloads systemd and enables the unit now.
kavel::Status systemdInstall();
// The same with an explicit executable (tests point it elsewhere).
kavel::Status systemdInstall(const std::string& executable);

}  // namespace kavel::service
