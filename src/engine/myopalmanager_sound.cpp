// The sound devices as the user meets them. Each device the calls will use is opened once when
// it is set (at start-up, from the settings, on a change of the system's default device), the
// way a call opens it (8000 Hz, mono, 16 bit), and closed again; the window hears whether it
// opened and, when not, why. In a call the same report comes for every device the call opens or
// fails to open, and a call whose device does not open ends (EndedByNoSoundDevice): a call
// without a microphone or a speaker cannot go on.
#include "engine/guimessages.h"
#include "engine/myopalmanager.h"
#include "opal/call.h"
#include "ptlib/ptrace.h"
#include "ptlib/sound.h"

void MyOpalManager::CheckSoundDevice(bool recording, const PString& device) {
  PSoundChannel channel;
  PString error;
  if (channel.Open(device, recording ? PSoundChannel::Recorder : PSoundChannel::Player, 1, 8000,
                   16)) {
    channel.Close();
  } else {
    error = channel.GetErrorText();
    if (error.IsEmpty())
      error = "the device did not open";
    PTRACE(2, "Sound device \"" << device << "\" for " << (recording ? "recording" : "playing")
                                << " could not be opened: " << error);
  }
  PostToWindow(new GuiSoundDeviceMessage(recording, device, error));
}

void MyOpalManager::OnSoundDeviceOpened(bool recording, const PString& device) {
  PostToWindow(new GuiSoundDeviceMessage(recording, device, PString()));
}

void MyOpalManager::OnSoundDeviceFailed(OpalCall& call, bool recording, const PString& device,
                                        const PString& error) {
  PTRACE(2, "Call " << call.GetToken() << " ends: its " << (recording ? "recording" : "playing")
                    << " device could not be opened");
  PostToWindow(new GuiSoundDeviceMessage(
      recording, device, error.IsEmpty() ? PString("the device did not open") : error));
  // At once, on the thread that opens the call's media: the network leg then sees its call
  // clearing before it answers or goes on (a caller gets no 200, only the refusal).
  call.Clear(OpalConnection::EndedByNoSoundDevice);
}
