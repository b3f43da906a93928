#include "ptlib/filepath.h"

#include <unistd.h>

#include <vector>

namespace {

// Absolute form: relative paths start at the current directory; "." and ".." and doubled
// separators are resolved in the text (no file system look-up).
std::string MakeFull(const std::string& path) {
  if (path.empty())
    return path;
  std::string full;
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) != nullptr)
      full = cwd;
    full += '/';
  }
  full += path;

  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= full.size()) {
    size_t next = full.find('/', pos);
    if (next == std::string::npos)
      next = full.size();
    std::string part = full.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto& p : parts)
    out += '/' + p;
  bool trailing = full.back() == '/' || path == "." || path == "..";
  if (out.empty() || trailing)
    out += '/';
  return out;
}

}  // namespace

PFilePath::PFilePath(const char* path) : PString(MakeFull(path != nullptr ? path : "")) {}

PFilePath::PFilePath(const PString& path) : PString(MakeFull(path.str())) {}

PFilePath& PFilePath::operator=(const PString& path) {
  str_ = MakeFull(path.str());
  return *this;
}

PFilePath& PFilePath::operator=(const char* path) {
  str_ = MakeFull(path != nullptr ? path : "");
  return *this;
}

PString PFilePath::GetDirectory() const {
  size_t slash = str_.rfind('/');
  if (slash == std::string::npos)
    return PString();
  return PString(str_.substr(0, slash + 1));
}

PString PFilePath::GetFileName() const {
  size_t slash = str_.rfind('/');
  return PString(slash == std::string::npos ? str_ : str_.substr(slash + 1));
}

PString PFilePath::GetTitle() const {
  std::string name = GetFileName().str();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return PString(name);
  return PString(name.substr(0, dot));
}

PString PFilePath::GetType() const {
  std::string name = GetFileName().str();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return PString();
  return PString(name.substr(dot));
}

void PFilePath::SetType(const PString& type) {
  PString dir = GetDirectory();
  PString title = GetTitle();
  PString t = type;
  if (!t.IsEmpty() && t[0] != '.')
    t = "." + t;
  str_ = (dir + title + t).str();
}
