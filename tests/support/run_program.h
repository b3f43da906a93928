// Running a program to its end from a test: a referee (openssl, desktop-file-validate, gio) or
// a helper that is meant to crash. Its output is collected, its end is told apart (exit code or
// killing signal), and it never leaves a core file behind.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace talvox::test {

struct ProgramResult {
  bool started = false;   // false: the program could not be run (see output)
  bool timedOut = false;  // killed at the limit
  int exitCode = -1;      // when it exited
  int signal = 0;         // when a signal ended it
  std::string output;     // standard output and standard error together
};

// Runs argv[0] (a path, or a name looked up in PATH) with standard input from /dev/null and
// the test's environment plus the (name, value) pairs given, and waits up to `limit` for its
// end. Output is read until the program has ended; programs it started may keep running.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment = {},
                         std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

}  // namespace talvox::test
