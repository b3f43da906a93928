// Volume controls of sound devices, for the window's volume bars: one control per device and
// side (loudspeaker or microphone), chosen by device name. Back ends are tried in the order they
// were added (the fake sound devices add theirs), then ALSA's simple mixer, which is the volume
// the user sees elsewhere: PulseAudio and PipeWire desktops expose their default sink and source
// as its "pulse" and "default" controls, and the value outlives the program.
//
// ALSA names: "<anything>(hw:N,M)" (PortAudio's names of hardware devices) opens card "hw:N";
// "default", "pulse", "pipewire" and "sysdefault" open that mixer; any other name has no
// control. The element is "Master" then "PCM" (playback volume) for the loudspeaker, "Capture"
// then "Mic" (capture volume) for the microphone. Set changes every channel; Get reads the
// first.
//
// A control is used by one thread at a time (alsa-lib handles are not shared between threads):
// whoever watches for changes opens a control of its own. Interrupt is the one call another
// thread may make, to end that watcher's wait.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace talvox::platform::mixer {

enum class Side { Speaker, Microphone };

class Control {
public:
  virtual ~Control() = default;
  virtual unsigned Minimum() const = 0;
  virtual unsigned Maximum() const = 0;
  // False when the device cannot be read (e.g. unplugged).
  virtual bool Get(unsigned* value) = 0;
  virtual bool Set(unsigned value) = 0;
  // Waits at most timeoutMs (a negative value: no limit) for the value to change (by anyone);
  // true when it did. False at once, and for every later wait, once Interrupt was called.
  virtual bool WaitForChange(int timeoutMs) = 0;
  // From any thread: ends a wait in progress now and every later one, so that a watcher
  // waiting without a limit can be stopped.
  virtual void Interrupt() = 0;
};

// Null when the back end does not know the device.
using Opener = std::function<std::unique_ptr<Control>(const std::string& device, Side side)>;
void AddBackend(const std::string& name, Opener opener);
void RemoveBackend(const std::string& name);

// The control of a device; null when no back end has one (why says what was missing).
std::unique_ptr<Control> Open(const std::string& device, Side side, std::string* why = nullptr);

// The ALSA mixer a device name maps to; "" for none.
std::string AlsaMixerName(const std::string& device);

}  // namespace talvox::platform::mixer
