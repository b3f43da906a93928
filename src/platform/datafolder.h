// Where the program's data files lie: its skins/ folder, its tone files and anything else it
// reads at run time besides its settings.
//
// A program run where it was built (build/<kind>/src), or from a folder a user filled, has them
// beside it; an installed one, <prefix>/bin/talvox, has them in <prefix>/share/talvox, where the
// install rules put them. The skins/ folder tells the two apart:
//
//   program folder          skins/ beside it   <parent>/share/talvox   data folder
//   /home/me/talvox/build   yes                any                     /home/me/talvox/build
//   /usr/bin                no                 yes                     /usr/share/talvox
//   /opt/x                  no                 no                      /opt/x
#pragma once

#include <string>

namespace talvox::platform {

// The data folder of a program in that folder (with or without a trailing '/'), without a
// trailing '/'.
std::string ProgramDataFolder(const std::string& programFolder);

}  // namespace talvox::platform
