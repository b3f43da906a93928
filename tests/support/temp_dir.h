// Temporary files of a test: a folder unique to this process (two build trees testing at once
// never collide), removed with everything in it when the object goes, also when an assertion
// failed. Nothing is left in /tmp after a run.
#pragma once

#include <string>
#include <vector>

namespace talvox::test {

class TempDir {
public:
  // A new folder under $TMPDIR (else /tmp) named talvox-<tag>-XXXXXX.
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // The names of the entries whose name starts with `prefix`.
  std::vector<std::string> Find(const std::string& prefix) const;

private:
  std::string path_;
};

// Whole-file text helpers; WriteText returns false on any error, ReadText gives "" when the
// file cannot be read.
bool WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

}  // namespace talvox::test
