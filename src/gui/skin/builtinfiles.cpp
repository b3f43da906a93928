/*
 * Finds an embedded file by exact name, stopping at the null-named end entry.
 */
#include "gui/skin/builtinfiles.h"

const BuiltInFile* FindBuiltInFile(std::string_view name) {
  for (const BuiltInFile* file = kBuiltInFiles; file->name != nullptr; ++file)
    if (name == file->name)
      return file;
  return nullptr;
}
