// Files built into the program: the built-in skin ("skins/skin.smf" and its images under
// "skins/skin/") and the window's pictures ("icons/128.png" the program's icon, "icons/263.png"
// and "icons/264.png" the Cancel and Call buttons' icons, "bitmaps/134.png" and
// "bitmaps/135.png" the loudspeaker and microphone beside the volume bars). They are drawn at
// build time by talvox_skingen, which also puts the skin beside the program.
#pragma once

#include <cstddef>
#include <string_view>

struct BuiltInFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// Ends with an entry whose name is null.
extern const BuiltInFile kBuiltInFiles[];

// The file of that name; null when there is none.
const BuiltInFile* FindBuiltInFile(std::string_view name);
