// Calls with audio both ways between a running talvox (alice) and baresip (bob), both registered
// at one kamailio: the program's codec chosen through its codec order and mask settings, every
// call checked on both recordings. Our microphone plays 700 Hz, bob's 1300 Hz; our speaker WAV
// and bob's recording of the call must each carry the other side's tone throughout and never
// their own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "support/temp_dir.h"
#include "system/support/talvox_instance.h"

namespace systest {

// One row: the codec by the program's format name and the name baresip logs for it, and who
// places the call.
struct CodecCall {
  const char* format;   // "G.711-uLaw-64k"
  const char* rtpName;  // "PCMU"
  bool weCall;          // CALL over the control socket, else bob dials us (auto-answer)
};
std::string PrintToString(const CodecCall& row);
void PrintTo(const CodecCall& row, std::ostream* out);

// What a recording heard of a tone: the frames from the first to the last one carrying it, how
// many of them did, and how many of those carried the recorder's own tone.
struct Heard {
  size_t span = 0, with = 0, own = 0;
};
Heard Listen(const std::string& wav, double tone, double ownTone);

class CodecCallTest : public ::testing::TestWithParam<CodecCall> {
public:
  static constexpr double kOurTone = 700, kBobsTone = 1300;

  // One kamailio and one bob (with the modules of every codec of the file) for all rows.
  static void SetUpTestSuite();
  static void TearDownTestSuite();

protected:
  void SetUp() override;
  // Places the row's call, holds it until bob has recorded 3 s, ends it and closes the program;
  // then checks both recordings and the codec used.
  void RunCall();

  static std::unique_ptr<talvox::test::TempDir> dir;
  static std::unique_ptr<interop::KamailioRegistrar> registrar;
  static std::unique_ptr<interop::BaresipPeer> bob;
  static std::string startError;
  std::unique_ptr<TalvoxInstance> talvox;
};

}  // namespace systest
