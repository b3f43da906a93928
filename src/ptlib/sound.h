// Sound channels: playing to and recording from a sound device, 16-bit linear PCM as a stream
// of bytes, with the drivers that serve them.
//
// Drivers are plug-in services of type "PSoundChannel" (PPluginManager) and workers of
// PFactory<PSoundChannel> under the same name. Built in: "PortAudio" (the system's devices)
// and "Fake" (a paced stand-in for tests and headless runs, see fakesound.h), registered by
// sounddrivers.cpp; this framework knows them only through the registry.
//
// Device names. Every name handed out is "<driver>:<device>": the driver is the text before the
// first ":", the device everything after it, colons included, so
//   "PortAudio:HDA Intel PCH: ALC892 Analog (hw:0,0)"  is PortAudio's "HDA Intel PCH: ALC892 ..."
//   "Fake:wav,path=/tmp/a:b.wav"                        is the fake device "wav,path=/tmp/a:b.wav"
// A name whose text before the first ":" is no driver's (or that has no ":") is PortAudio's
// device of that whole name, which keeps names stored without a driver working. The driver
// part is matched exactly, as are device names.
//
// A PSoundChannel made here and opened by name makes the driver's channel and passes every
// call on to it; Close from another thread reaches it while a Read or Write waits.
#pragma once

#include "ptlib/channel.h"
#include "ptlib/contain.h"
#include "ptlib/filepath.h"
#include "ptlib/mutex.h"
#include "ptlib/pluginmgr.h"

// A block of samples with its format.
class PSound : public PBYTEArray {
  PCLASSINFO(PSound, PBYTEArray);

public:
  explicit PSound(unsigned numChannels = 1, unsigned sampleRate = 8000, unsigned bitsPerSample = 16)
      : numChannels(numChannels), sampleRate(sampleRate), sampleSize(bitsPerSample) {}
  unsigned GetChannels() const { return numChannels; }
  unsigned GetSampleRate() const { return sampleRate; }
  unsigned GetSampleSize() const { return sampleSize; }

private:
  unsigned numChannels;
  unsigned sampleRate;
  unsigned sampleSize;
};

class PSoundChannel : public PChannel {
  PCLASSINFO(PSoundChannel, PChannel);

public:
  enum Directions { Recorder = 0, Player = 1 };

  PSoundChannel();
  // Opens at once (see Open).
  PSoundChannel(const PString& device, Directions dir, unsigned numChannels = 1,
                unsigned sampleRate = 8000, unsigned bitsPerSample = 16);
  ~PSoundChannel() override;

  // The names of the drivers, in ascending order.
  static PStringArray GetDriverNames();
  // "<driver>:<device>" of every device of every driver, driver by driver.
  static PStringArray GetDeviceNames(Directions dir);
  // "<driver>:<device>" of one driver's devices; none for an unknown driver.
  static PStringArray GetDeviceNames(const PString& driver, Directions dir);
  // The default driver's (PortAudio's) default device of the direction as
  // "PortAudio:<device>", "" when it has none.
  static PString GetDefaultDevice(Directions dir);
  // A new, closed channel of the driver; NULL for an unknown driver.
  static PSoundChannel* CreateChannel(const PString& driver);
  // A new channel of the driver opened on its device (a name without the driver); NULL when the
  // driver is unknown or the device does not open.
  static PSoundChannel* CreateOpenedChannel(const PString& driver, const PString& device,
                                            Directions dir, unsigned numChannels = 1,
                                            unsigned sampleRate = 8000,
                                            unsigned bitsPerSample = 16);
  // Splits a device name into driver and device as described above.
  static void SplitDeviceName(const PString& name, PString& driver, PString& device);

  // Opens the device for one direction. False with NotFound and a text naming the device when
  // there is no such device; a channel that was open is closed by any other open.
  virtual BOOL Open(const PString& device, Directions dir, unsigned numChannels = 1,
                    unsigned sampleRate = 8000, unsigned bitsPerSample = 16);
  BOOL IsOpen() const override;
  // The name the channel was opened with.
  PString GetName() const override;
  BOOL Close() override;
  // Reads or writes all len bytes (at the device's pace); never succeeds with none.
  BOOL Read(void* buf, PINDEX len) override;
  BOOL Write(const void* buf, PINDEX len) override;
  using PChannel::GetErrorText;
  PString GetErrorText(ErrorGroup group = NumErrorGroups) const override;

  virtual BOOL Abort();
  virtual BOOL SetFormat(unsigned numChannels = 1, unsigned sampleRate = 8000,
                         unsigned bitsPerSample = 16);
  virtual unsigned GetChannels() const;
  virtual unsigned GetSampleRate() const;
  virtual unsigned GetSampleSize() const;
  virtual BOOL SetBuffers(PINDEX size, PINDEX count = 2);
  virtual BOOL GetBuffers(PINDEX& size, PINDEX& count);
  // Milliseconds from now until the first byte of the last block written is heard, as far as the
  // channel can tell (the device's own buffers under it are not counted); 0 when it cannot.
  virtual unsigned GetPlaybackDelay();
  virtual BOOL SetVolume(unsigned volume);
  virtual BOOL GetVolume(unsigned& volume);
  virtual BOOL PlaySound(const PSound& sound, BOOL wait = TRUE);
  virtual BOOL PlayFile(const PFilePath& file, BOOL wait = TRUE);
  virtual BOOL HasPlayCompleted();
  virtual BOOL WaitForPlayCompletion();
  virtual BOOL RecordSound(PSound& sound);
  virtual BOOL RecordFile(const PFilePath& file);
  virtual BOOL StartRecording();
  virtual BOOL IsRecordBufferFull();
  virtual BOOL AreAllRecordBuffersFull();
  virtual BOOL WaitForRecordBufferFull();
  virtual BOOL WaitForAllRecordBuffersFull();

protected:
  // Records an error with a text of its own, which GetErrorText gives while that error is the
  // group's last one.
  void SetErrorText(Errors code, int osError, const PString& text, ErrorGroup group);
  PString StoredErrorText(ErrorGroup group) const;

  Directions activeDirection;

private:
  // The driver's channel this one passes calls on to, with a reference held for the caller
  // (NULL when there is none); Release gives the reference back.
  PSoundChannel* AcquireBase() const;
  static void Release(PSoundChannel* base);
  void CopyErrors(PSoundChannel* base, ErrorGroup group);

  mutable PCriticalSection baseMutex;
  PSoundChannel* baseChannel = nullptr;  // one reference held; deletes itself at the last
  PString baseDriver;
  PString openedName;
  PCriticalSection openMutex;  // one Open at a time

  struct StoredError {
    int code = NoError;
    int osError = 0;
    PString text;
  };
  mutable PCriticalSection errorMutex;
  StoredError storedErrors[NumErrorGroups + 1];
};

// What the registry knows of a sound driver beyond making channels and listing devices.
class PSoundDriverDescriptor : public PDevicePluginServiceDescriptor {
public:
  // The driver's default device of the direction (without the driver's name), "" for none.
  virtual PString GetDefaultDeviceName(PSoundChannel::Directions dir) const = 0;
};

// The plug-in descriptor of a sound driver whose channel class is T (T::GetDeviceNames and
// T::GetDefaultDeviceName name its devices without the driver's name).
template <class T>
class PSoundChannelPluginServiceDescriptor : public PSoundDriverDescriptor {
public:
  PObject* CreateInstance(int) const override { return new T; }
  PStringArray GetDeviceNames(int userData) const override {
    return T::GetDeviceNames(PSoundChannel::Directions(userData));
  }
  PString GetDefaultDeviceName(PSoundChannel::Directions dir) const override {
    return T::GetDefaultDeviceName(dir);
  }
};

namespace ptlib_detail {
// Registers the built-in drivers (once; defined beside them, in sounddrivers.cpp). The
// framework calls it before it looks a driver up, which also keeps the drivers in a statically
// linked program and has them in place for callers that run during start-up themselves.
void RegisterSoundDrivers();
}  // namespace ptlib_detail
