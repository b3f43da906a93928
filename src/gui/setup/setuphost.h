// What the setup sheet and its pages ask of the window that opens them, and nothing more: the
// engine the pages read and drive, the prompts their warnings and links go through, the volume
// mixers that follow a change of sound device, and the help. The main window implements it;
// tests may give the pages a small host of their own.
#pragma once

#include "platform/window.h"

class EngineAccess;
class Prompts;

class SetupHost {
public:
  virtual EngineAccess& Engine() = 0;
  virtual Prompts& GetPrompts() = 0;
  // Opens the mixers of the volume bars again on the engine's current sound devices.
  virtual void ReopenMixers() = 0;
  // The help key; both arguments are ignored.
  virtual void WinHelp(DWORD data = 0, UINT command = 0) = 0;

protected:
  ~SetupHost() = default;
};
