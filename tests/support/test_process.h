// The tools library's process object for a test program (the program's identification, an
// empty Main): what settings placeholders such as {PROG_DIR} and the trace ask for. A test suite
// makes one in SetUpTestSuite and deletes it in TearDownTestSuite.
//
// Header-only: the test support library is linked before the tools library into every test.
#pragma once

#include "ptlib/process.h"

namespace talvox::test {

class TestProcess : public PProcess {
public:
  TestProcess() : PProcess("Marbeck", "Talvox", 2, 4) {}
  void Main() override {}
};

}  // namespace talvox::test
