// A stand-in for the system's name look-ups (name_stand_in/name_stand_in.c, loaded with
// LD_PRELOAD), for tests of what a slow or silent name server holds up: chosen names are found
// at a given address, at once or after a while (a slow name server), or answered only after a
// while and then not found, as a name server that does not answer leaves them; every other name
// is looked up as the system does.
// The test counts the look-ups of each chosen name, the ones still waiting included.
//
// For a program the test starts, the stand-in goes into its environment (Environment). A test
// program that needs it itself calls LoadIntoThisProgram before anything looks a name up (from
// a static initializer): the program then runs itself again with the stand-in loaded.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace talvox::test {

class NameStandIn {
public:
  // Its list and count in `folder`.
  explicit NameStandIn(const std::string& folder);
  // The stand-in of this test program (see LoadIntoThisProgram); its list starts empty.
  static NameStandIn& InThisProgram();

  // What a name does from now on: found at `address` (after `ms`), or no answer for `ms` and then
  // not found.
  void Answer(const std::string& name, const std::string& address, int ms = 0);
  void Silent(const std::string& name, int ms);
  // Every name is the system's again, and the count starts anew.
  void Clear();
  // The look-ups of the name so far.
  size_t LookUps(const std::string& name) const;

  // The variables that give a program the stand-in.
  std::vector<std::pair<std::string, std::string>> Environment() const;

  static bool IsLoaded();
  // Runs this program again with the stand-in loaded, unless it is loaded already; returns
  // whether it is (false only when the program could not be run again).
  static bool LoadIntoThisProgram();

private:
  void Write() const;

  std::string list_;
  std::map<std::string, std::string> lines_;
};

}  // namespace talvox::test
