// Start at log-in: an entry in the user's autostart folder (the freedesktop.org desktop
// autostart rules) stands in for a value of the Windows Run key. The entry
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart when the variable is
// unset or not absolute) reads
//
//     [Desktop Entry]
//     Type=Application
//     Name=<name>
//     Icon=<name>
//     TryExec=<full path of the program>
//     Exec="<full path of the program>"
//
// Named after the program file, as the installed program's menu entry and its icon in the
// icon theme are (talvox.desktop, Icon=talvox), so the desktop shows the same icon for both.
// TryExec makes the desktop pass the entry over once the program file is gone (the package
// removed), where an entry in the user's folder would otherwise stay behind. In Exec the path
// is one quoted argument with the Desktop Entry escapes: inside the quotes '"', '`', '$' and
// '\' get a backslash and '%' is doubled; then, as for every string value (TryExec's too), each
// '\' is doubled and a tab written "\t". A path or name with a line break or another control
// character, or that is not UTF-8, cannot be written in an entry.
#pragma once

#include <optional>
#include <string>

namespace talvox::platform {

std::string AutostartFolder();

// The entry's file; "" for a name that is empty, ".", "..", or holds "/".
std::string AutostartEntryPath(const std::string& name);

// The Exec value that runs exactly this program without arguments; none when it cannot be
// written.
std::optional<std::string> DesktopExecValue(const std::string& program);

// Writes the entry whole or not at all (a new file renamed over the old one), creating the
// folder (mode 0700) when it is missing. False when it could not be written; an old entry is
// then left as it was.
bool WriteAutostartEntry(const std::string& name, const std::string& program);

// Removes the entry; false when there was none or it could not be removed.
bool RemoveAutostartEntry(const std::string& name);

// True when the entry exists as a regular file that is not empty, whatever it holds.
bool HasAutostartEntry(const std::string& name);

}  // namespace talvox::platform
