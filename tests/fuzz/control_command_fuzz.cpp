// Packets of the control socket through the command reader, with a recording command queue and
// a main window that only counts: nothing crashes, a refused or empty packet asks for nothing,
// one packet asks for at most one thing, and no word handed on holds a blank or a NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/guimessages.h"
#include "gui/control/phoneapi.h"
#include "platform/window.h"
#include "support/recording_command_queue.h"

namespace {

class CountingWindow : public PObject, public PhoneApiWindow {
public:
  void BringToFront() override { ++requests; }
  void Exit() override { ++requests; }
  void OnDeviceChange() override { ++requests; }
  int requests = 0;
};

bool HasBlankOrNul(const std::string& word) {
  return word.find_first_of(std::string(" \0", 2)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static talvox::test::RecordingCommandQueue engine;
  CountingWindow main;
  PMsgQueueToMFC bridge(nullptr, WM_USER + 100);
  int dialled = 0;
  HWND window = CreateMessageWindow(
      [&](HWND, UINT, WPARAM wParam, LPARAM lParam) {
        if (auto* call = dynamic_cast<MakeCallMessage*>(reinterpret_cast<PMessage*>(wParam))) {
          ++dialled;
          if (call->number.IsEmpty() || HasBlankOrNul(call->number.str()))
            std::abort();
        }
        bridge.ProcessMessage(wParam, lParam, &main);
      },
      [](HWND) {});

  engine.Clear();
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  PhoneApiCommands commands(&engine, window);
  // The true size may exceed what was read: the first 1025 bytes stand for a longer packet.
  const std::size_t trueSize = size > 0 && data[0] == 0xFF ? size + 1024 : size;
  commands.OnPacket(packet.substr(0, 1025), trueSize);
  while (DispatchPostedMessage(window)) {
  }
  DestroyMessageWindow(window);

  const auto sent = engine.Commands();
  const std::size_t asked = sent.size() + std::size_t(main.requests) + std::size_t(dialled);
  if (asked > 1)
    std::abort();
  if ((trueSize > 1024 || size == 0) && asked != 0)
    std::abort();
  for (const std::string& command : sent) {
    const std::string token = command.substr(command.find(':') + 1);
    if (HasBlankOrNul(token) || (token.empty() && command != "4:"))
      std::abort();
  }
  return 0;
}
