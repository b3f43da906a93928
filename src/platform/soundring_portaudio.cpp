// The PortAudio back end of the sound rings.
//
// PortAudio is started on first use. Its device lists are read when it starts, so a listing
// restarts it to see devices plugged in or sound servers started since, but only when something
// changed since the last start and no stream is open (a restart would pull the device from under
// a running stream); otherwise the list of the last start stands. A start opens every ALSA
// device, and loads its plug-in, to learn what it can do (some 150 ms with no sound card at all,
// seconds under a thread sanitizer), so a settings page that lists both directions and asks for
// the defaults would pay it several times over. What is looked at instead is a stamp of what
// ALSA's devices are made from (soundsources.h): its configuration files' times, the kernel's
// card list and whether the sound server's socket is there: some hundred file look-ups and no
// call of ALSA, whose own listing of its devices loads and unloads its configuration's plug-ins.
// Every PortAudio call outside the audio callbacks runs under one lock, as PortAudio asks of its
// callers.
//
// A ring is a callback stream of 10 ms blocks: the callback copies one block between the device
// and the ring and moves the cursor on; the write cursor is one block ahead of the play cursor
// (that block is already in the device's hands). A stream that stops without being asked to (a
// device unplugged) makes a player lost, and Restore opens the device again by name; a
// recorder's cursor query then fails with Disconnected.
//
// Error numbers: PortAudio's own codes come back negated (paInvalidSampleRate -9997 as 9997),
// so ErrorText can tell them from the shared ones.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/soundring.h"
#include "platform/soundsources.h"

namespace soundring {

namespace {

std::atomic<void (*)(const char*)> g_messageHandler{nullptr};

void Message(const char* text) {
  if (auto handler = g_messageHandler.load())
    handler(text);
}

void AlsaMessage(const char* file, int line, const char* function, int, const char* fmt, ...) {
  char text[512];
  int n = std::snprintf(text, sizeof text, "ALSA lib %s:%d:(%s) ", file, line, function);
  if (n < 0 || size_t(n) >= sizeof text)
    n = 0;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text + n, sizeof text - size_t(n), fmt, args);
  va_end(args);
  Message(text);
}

void JackMessage(const char* text) {
  Message(text);
}

int FromPa(PaError e) {
  return e == paNoError ? Ok : -int(e);
}

bool IsPaCode(int code) {
  return code >= -int(paNotInitialized) - 1000 && code <= -int(paNotInitialized) + 1000;
}

// The stamp of what PortAudio's device lists are made from.
std::string DeviceSourcesNow() {
  return DeviceSourcesStamp(SystemDeviceSources(snd_config_topdir()));
}

struct PaState {
  std::mutex mutex;
  bool started = false;
  bool messagesRouted = false;
  int openStreams = 0;
  std::string sourcesAtStart;  // the device sources' stamp when PortAudio last started

  // With the mutex held. A fresh start re-reads the device lists; `refresh` asks for one when
  // the device sources changed since the last.
  PaError Start(bool refresh) {
    if (!messagesRouted) {
      snd_lib_error_set_handler(AlsaMessage);
      jack_set_error_function(JackMessage);
      jack_set_info_function(JackMessage);
      messagesRouted = true;
    }
    std::string sources;
    if (started && refresh && openStreams == 0) {
      sources = DeviceSourcesNow();
      if (sources != sourcesAtStart) {
        Pa_Terminate();
        started = false;
      }
    }
    if (started)
      return paNoError;
    sourcesAtStart = sources.empty() ? DeviceSourcesNow() : std::move(sources);
    PaError e = Pa_Initialize();
    started = e == paNoError;
    return e;
  }
};

PaState& State() {
  static PaState state;
  return state;
}

// The default host API's device of that name and direction (with the mutex held).
PaDeviceIndex FindDevice(const std::string& name, Direction dir) {
  const PaHostApiInfo* api = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
  if (api == nullptr)
    return paNoDevice;
  for (int i = 0; i < api->deviceCount; ++i) {
    PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(Pa_GetDefaultHostApi(), i);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr || name != info->name)
      continue;
    if ((dir == Player ? info->maxOutputChannels : info->maxInputChannels) > 0)
      return index;
  }
  return paNoDevice;
}

class PaRing : public MemoryRing {
public:
  PaRing(Direction dir, const Format& format, unsigned bytes, const std::string& device)
      : MemoryRing(dir, format, bytes, format.sampleRate / 100 * format.BlockAlign()),
        device_(device) {}

  ~PaRing() override {
    std::lock_guard<std::mutex> lock(State().mutex);
    CloseStream();
  }

  // With the state mutex held.
  PaError OpenStream() {
    PaDeviceIndex index = FindDevice(device_, GetDirection());
    if (index == paNoDevice)
      return paInvalidDevice;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = int(GetFormat().channels);
    params.sampleFormat = GetFormat().bitsPerSample == 8 ? paUInt8 : paInt16;
    params.suggestedLatency =
        GetDirection() == Player ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
    const PaStreamParameters* in = GetDirection() == Recorder ? &params : nullptr;
    const PaStreamParameters* out = GetDirection() == Player ? &params : nullptr;
    PaError e = Pa_IsFormatSupported(in, out, GetFormat().sampleRate);
    if (e != paFormatIsSupported)
      return e;
    PaStream* stream = nullptr;
    e = Pa_OpenStream(&stream, in, out, GetFormat().sampleRate, GetFormat().sampleRate / 100,
                      paClipOff, &PaRing::Callback, this);
    if (e != paNoError)
      return e;
    e = Pa_SetStreamFinishedCallback(stream, &PaRing::Finished);
    if (e != paNoError) {
      Pa_CloseStream(stream);
      return e;
    }
    stream_ = stream;
    ++State().openStreams;
    ended_ = false;
    return paNoError;
  }

  int Play() override {
    std::lock_guard<std::mutex> lock(State().mutex);
    if (stream_ == nullptr)
      return GetDirection() == Player ? BufferLost : Disconnected;
    if (Pa_IsStreamActive(stream_) == 1)
      return Ok;
    stopping_ = false;
    PaError e = Pa_StartStream(stream_);
    if (e == paNoError)
      playing_ = true;
    return FromPa(e);
  }

  int Stop() override {
    std::lock_guard<std::mutex> lock(State().mutex);
    playing_ = false;
    if (stream_ == nullptr)
      return Ok;
    stopping_ = true;
    return Pa_IsStreamStopped(stream_) == 1 ? Ok : FromPa(Pa_AbortStream(stream_));
  }

  int GetStatus(unsigned* status) override {
    *status =
        (playing_ ? StatusPlaying : 0) | (ended_ && GetDirection() == Player ? StatusLost : 0);
    return Ok;
  }

  int Restore() override {
    if (GetDirection() != Player)
      return InvalidCall;
    std::lock_guard<std::mutex> lock(State().mutex);
    if (!ended_)
      return Ok;
    CloseStream();
    if (OpenStream() != paNoError)
      return BufferLost;
    stopping_ = false;
    if (playing_ && Pa_StartStream(stream_) != paNoError) {
      CloseStream();
      return BufferLost;
    }
    return Ok;
  }

  int GetCurrentPosition(unsigned* cursor, unsigned* other) override {
    if (GetDirection() == Recorder && ended_)
      return Disconnected;
    return MemoryRing::GetCurrentPosition(cursor, other);
  }

private:
  void CloseStream() {
    if (stream_ == nullptr)
      return;
    stopping_ = true;
    Pa_CloseStream(stream_);  // aborts a running stream first
    stream_ = nullptr;
    --State().openStreams;
  }

  static int Callback(const void* input, void* output, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* ring = static_cast<PaRing*>(user);
    const unsigned bytes = unsigned(frames) * ring->GetFormat().BlockAlign();
    if (output != nullptr)
      ring->Consume(output, bytes);
    if (input != nullptr)
      ring->Produce(input, bytes);
    return paContinue;
  }

  static void Finished(void* user) {
    auto* ring = static_cast<PaRing*>(user);
    if (!ring->stopping_)
      ring->ended_ = true;
  }

  const std::string device_;
  PaStream* stream_ = nullptr;  // under the state mutex
  std::atomic<bool> playing_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
};

class PaDevice : public Device {
public:
  PaDevice(const std::string& name, Direction dir) : name_(name), direction_(dir) {}

  int CreateRing(const Format& format, unsigned bytes, std::unique_ptr<Ring>* ring) override {
    if (format.channels < 1 || (format.bitsPerSample != 8 && format.bitsPerSample != 16) ||
        format.sampleRate < 100 || bytes == 0)
      return BadFormat;
    auto r = std::make_unique<PaRing>(direction_, format, bytes, name_);
    std::lock_guard<std::mutex> lock(State().mutex);
    PaError e = State().Start(false);
    if (e == paNoError)
      e = r->OpenStream();
    if (e != paNoError)
      return FromPa(e);
    *ring = std::move(r);
    return Ok;
  }

private:
  const std::string name_;
  const Direction direction_;
};

class PaBackend : public Backend {
public:
  void Enumerate(Direction dir, std::vector<DeviceInfo>* devices) override {
    devices->clear();
    std::lock_guard<std::mutex> lock(State().mutex);
    if (State().Start(true) != paNoError)
      return;
    PaHostApiIndex apiIndex = Pa_GetDefaultHostApi();
    const PaHostApiInfo* api = Pa_GetHostApiInfo(apiIndex);
    if (api == nullptr)
      return;
    for (int i = 0; i < api->deviceCount; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(Pa_HostApiDeviceIndexToDeviceIndex(apiIndex, i));
      if (info != nullptr && (dir == Player ? info->maxOutputChannels : info->maxInputChannels) > 0)
        devices->push_back({info->name, info->name});
    }
  }

  int CreateDevice(const std::string& id, Direction dir, std::unique_ptr<Device>* device,
                   std::string*) override {
    std::lock_guard<std::mutex> lock(State().mutex);
    PaError e = State().Start(false);
    if (e != paNoError)
      return FromPa(e);
    if (FindDevice(id, dir) == paNoDevice)
      return NoDevice;
    *device = std::make_unique<PaDevice>(id, dir);
    return Ok;
  }

  std::string DefaultDevice(Direction dir) override {
    std::lock_guard<std::mutex> lock(State().mutex);
    if (State().Start(State().openStreams == 0) != paNoError)
      return std::string();
    const PaHostApiInfo* api = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
    if (api == nullptr)
      return std::string();
    const PaDeviceInfo* info =
        Pa_GetDeviceInfo(dir == Player ? api->defaultOutputDevice : api->defaultInputDevice);
    return info != nullptr ? std::string(info->name) : std::string();
  }

  std::string ErrorText(int code) const override {
    if (IsPaCode(code))
      return Pa_GetErrorText(PaError(-code));
    return soundring::ErrorText(code);
  }
};

}  // namespace

Backend& PortAudio() {
  static PaBackend backend;
  return backend;
}

void SetMessageHandler(void (*handler)(const char* text)) {
  g_messageHandler = handler;
}

}  // namespace soundring
