// One volume control of a sound device for the main window: the loudspeaker volume of a
// playback device or the recording volume of a recording device (platform/mixer.h finds it).
// While it is open a watcher thread of its own sleeps until a change made anywhere and has
// `changed` run on the receiver's thread; Close wakes and ends it at once. Not locked: the window's
// mixer lock guards it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/mixer.h"
#include "ptlib/pstring.h"

class QObject;

class CMixer {
public:
  enum Kind { Microphone = 0, Speaker = 1 };

  CMixer() = default;
  virtual ~CMixer();
  CMixer(const CMixer&) = delete;
  CMixer& operator=(const CMixer&) = delete;

  // Closes, then opens the control of the named device (kind 1: loudspeaker, else microphone).
  // False when the device has none (then GetVolume gives 0 and SetVolume does nothing).
  bool Open(int kind, const PString& device, QObject* receiver = nullptr,
            const std::function<void()>& changed = nullptr);
  // Always true; the watcher has ended when it returns.
  bool Close();
  bool IsOpen() const { return control != nullptr; }
  unsigned GetMinimum() const { return minimum; }
  unsigned GetMaximum() const { return maximum; }
  // 0 when closed or when the device cannot be read (level-2 trace).
  unsigned GetVolume() const;
  void SetVolume(unsigned value);

private:
  std::unique_ptr<talvox::platform::mixer::Control> control;
  std::shared_ptr<talvox::platform::mixer::Control> watchedControl;  // the watcher's own
  unsigned minimum = 0;
  unsigned maximum = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread watcher;
};
