#include "support/name_stand_in.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace talvox::test {

namespace {

constexpr char kList[] = "TALVOX_TEST_NAMES";

}  // namespace

NameStandIn::NameStandIn(const std::string& folder) : list_(folder + "/names") {
  Write();
}

NameStandIn& NameStandIn::InThisProgram() {
  // The folder LoadIntoThisProgram made goes with the process.
  static NameStandIn* const self = [] {
    const char* list = std::getenv(kList);
    std::string folder = list != nullptr ? list : "/nonexistent/names";
    folder = folder.substr(0, folder.rfind('/'));
    std::atexit([] {
      if (const char* path = std::getenv(kList)) {
        std::remove(path);
        std::remove((std::string(path) + ".log").c_str());
        const std::string dir(path);
        ::rmdir(dir.substr(0, dir.rfind('/')).c_str());
      }
    });
    return new NameStandIn(folder);
  }();
  return *self;
}

void NameStandIn::Answer(const std::string& name, const std::string& address, int ms) {
  lines_[name] = ms > 0 ? address + " " + std::to_string(ms) : address;
  Write();
}

void NameStandIn::Silent(const std::string& name, int ms) {
  lines_[name] = "silent " + std::to_string(ms);
  Write();
}

void NameStandIn::Clear() {
  lines_.clear();
  Write();
  std::remove((list_ + ".log").c_str());
}

size_t NameStandIn::LookUps(const std::string& name) const {
  std::ifstream log(list_ + ".log");
  size_t count = 0;
  for (std::string line; std::getline(log, line);)
    count += line == name ? 1 : 0;
  return count;
}

void NameStandIn::Write() const {
  std::ostringstream text;
  for (const auto& [name, what] : lines_)
    text << name << ' ' << what << '\n';
  // Whole or not at all: the stand-in reads the list at every look-up.
  const std::string next = list_ + ".next";
  if (WriteText(next, text.str()))
    std::rename(next.c_str(), list_.c_str());
}

std::vector<std::pair<std::string, std::string>> NameStandIn::Environment() const {
  std::string preload = TALVOX_NAME_STAND_IN;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
    preload += std::string(":") + old;
  return {{"LD_PRELOAD", preload}, {kList, list_}};
}

bool NameStandIn::IsLoaded() {
  return ::dlsym(RTLD_DEFAULT, "talvox_name_stand_in") != nullptr;
}

bool NameStandIn::LoadIntoThisProgram() {
  if (IsLoaded())
    return true;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string word; std::getline(cmdline, word, '\0');)
    words.push_back(word);
  if (words.empty())
    return false;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talvox-names-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr)
    return false;
  NameStandIn made(folder);
  for (const auto& [name, value] : made.Environment())
    ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::perror("running the test again with the name stand-in");
  return false;
}

}  // namespace talvox::test
