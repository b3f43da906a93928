// Helpers for tests that keep settings files: the shared temporary folder and whole-file reads
// and writes, a file replaced as another writer would, and a scoped environment variable.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talvox::test {

// Replaces a file the way another writer would: a new file renamed over the old one.
inline void ReplaceText(const std::string& path, const std::string& text) {
  if (!WriteText(path + ".other", text))
    throw std::runtime_error("cannot write " + path + ".other");
  if (::rename((path + ".other").c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot replace " + path);
}

}  // namespace talvox::test
