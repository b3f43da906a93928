/*
 * Finds sound drivers through the plug-in registry and fronts the channel of whichever driver a
 * device name selects. Open splits the name, makes or reuses that driver's channel and keeps it in
 * baseChannel with one reference. The other calls borrow a further reference through AcquireBase,
 * pass the call on and give it back through Release. baseMutex guards the pointer and its names
 * but is not held during driver calls, so a waiting Read does not hold up Close from another
 * thread.
 */
#include "ptlib/sound.h"

#include <cerrno>

namespace {

const char* const kServiceType = "PSoundChannel";
const char* const kDefaultDriver = "PortAudio";

// Null for an unknown driver, and also for a service whose descriptor is of another kind, so
// callers test the result.
PDevicePluginServiceDescriptor* DriverDescriptor(const PString& driver) {
  ptlib_detail::RegisterSoundDrivers();
  return dynamic_cast<PDevicePluginServiceDescriptor*>(
      PPluginManager::GetPluginManager().GetServiceDescriptor(driver, kServiceType));
}

}  // namespace

PSoundChannel::PSoundChannel() : activeDirection(Player) {}

PSoundChannel::PSoundChannel(const PString& device, Directions dir, unsigned numChannels,
                             unsigned sampleRate, unsigned bitsPerSample)
    : activeDirection(dir) {
  // Inside a constructor this runs this class's Open, not an override. The result is dropped;
  // callers learn the outcome from IsOpen.
  Open(device, dir, numChannels, sampleRate, bitsPerSample);
}

PSoundChannel::~PSoundChannel() {
  PSoundChannel* base;
  {
    // Detached under the lock but closed outside it; the reference still held keeps the object
    // alive until Release.
    PWaitAndSignal lock(baseMutex);
    base = baseChannel;
    baseChannel = nullptr;
  }
  if (base != nullptr && base->IsOpen())
    base->Close();
  Release(base);
}

// ---------------------------------------------------------------------------------------------
// Drivers and device names

PStringArray PSoundChannel::GetDriverNames() {
  ptlib_detail::RegisterSoundDrivers();
  return PPluginManager::GetPluginManager().GetPluginsProviding(kServiceType);
}

PStringArray PSoundChannel::GetDeviceNames(Directions dir) {
  PStringArray names;
  for (const PString& driver : GetDriverNames())
    names += GetDeviceNames(driver, dir);
  return names;
}

PStringArray PSoundChannel::GetDeviceNames(const PString& driver, Directions dir) {
  PStringArray names;
  if (PDevicePluginServiceDescriptor* descriptor = DriverDescriptor(driver)) {
    // The direction travels as the descriptor's int user data, which
    // PSoundChannelPluginServiceDescriptor casts back to Directions.
    for (const PString& device : descriptor->GetDeviceNames(dir))
      names += driver + ":" + device;
  }
  return names;
}

PString PSoundChannel::GetDefaultDevice(Directions dir) {
  auto* descriptor = dynamic_cast<PSoundDriverDescriptor*>(DriverDescriptor(kDefaultDriver));
  PString device = descriptor != nullptr ? descriptor->GetDefaultDeviceName(dir) : PString();
  // No device gives "" rather than a bare "PortAudio:", which SplitDeviceName would accept as a
  // nameless device.
  return device.IsEmpty() ? PString() : PString(kDefaultDriver) + ":" + device;
}

PSoundChannel* PSoundChannel::CreateChannel(const PString& driver) {
  PDevicePluginServiceDescriptor* descriptor = DriverDescriptor(driver);
  if (descriptor == nullptr)
    return nullptr;
  PObject* object = descriptor->CreateInstance(0);
  // An instance of another type is deleted here, since nothing else owns it.
  auto* channel = dynamic_cast<PSoundChannel*>(object);
  if (channel == nullptr)
    delete object;
  return channel;
}

// Gives the driver's own channel, not a forwarding one around it; the caller owns it.
PSoundChannel* PSoundChannel::CreateOpenedChannel(const PString& driver, const PString& device,
                                                  Directions dir, unsigned numChannels,
                                                  unsigned sampleRate, unsigned bitsPerSample) {
  PSoundChannel* channel = CreateChannel(driver);
  if (channel != nullptr && !channel->Open(device, dir, numChannels, sampleRate, bitsPerSample)) {
    delete channel;
    channel = nullptr;
  }
  return channel;
}

void PSoundChannel::SplitDeviceName(const PString& name, PString& driver, PString& device) {
  PINDEX colon = name.Find(':');
  // With "Fake:a:b" the colon is at 4, giving "Fake" and "a:b". With "hw:0,0" and no driver called
  // "hw", the whole text becomes a PortAudio device.
  if (colon != P_MAX_INDEX && GetDriverNames().Contains(name.Left(colon))) {
    driver = name.Left(colon);
    device = name.Mid(colon + 1);
  } else {
    driver = kDefaultDriver;
    device = name;
  }
}

// ---------------------------------------------------------------------------------------------
// Passing calls on to the driver's channel

PSoundChannel* PSoundChannel::AcquireBase() const {
  // The reference is taken under the lock, so Open or the destructor cannot swap the pointer and
  // drop the last reference in between. A refused reference counts as no channel.
  PWaitAndSignal lock(baseMutex);
  if (baseChannel != nullptr && !baseChannel->SafeReference())
    return nullptr;
  return baseChannel;
}

// Accepts null, so IsOpen needs no test. Base must not be used afterwards: dropping the last
// reference deletes it.
void PSoundChannel::Release(PSoundChannel* base) {
  if (base != nullptr)
    base->SafeDereference();
}

// Call this before Release. Only the codes are copied; GetErrorText asks the driver's channel for
// the text.
void PSoundChannel::CopyErrors(PSoundChannel* base, ErrorGroup group) {
  SetErrorValues(base->GetErrorCode(group), base->GetErrorNumber(group), group);
}

BOOL PSoundChannel::Open(const PString& device, Directions dir, unsigned numChannels,
                         unsigned sampleRate, unsigned bitsPerSample) {
  // Held through the driver's Open too, so two opens cannot interleave, while Close needs only
  // baseMutex and still gets through.
  PWaitAndSignal opening(openMutex);
  PString driver, name;
  SplitDeviceName(device, driver, name);
  activeDirection = dir;

  PSoundChannel* fresh = nullptr;
  // An unchanged driver keeps its channel, which is simply opened again on the new device.
  if (baseDriver != driver || baseChannel == nullptr) {
    fresh = CreateChannel(driver);
    if (fresh != nullptr) {
      fresh->safeAutoDelete = TRUE;
      fresh->SafeReference();  // the reference this channel holds
    }
    PSoundChannel* old;
    {
      // Other threads see either the old channel or the new one. The name is stored before the
      // device opens, so GetName returns it even after a failure.
      PWaitAndSignal lock(baseMutex);
      old = baseChannel;
      baseChannel = fresh;
      baseDriver = fresh != nullptr ? driver : PString();
      openedName = device;
    }
    // Threads still inside the old channel hold their own references, so it is deleted only when
    // the last of them releases it.
    if (old != nullptr && old->IsOpen())
      old->Close();
    Release(old);
    if (fresh == nullptr) {
      SetErrorText(NotFound, 0, "No sound driver \"" + driver + "\" for \"" + device + "\"",
                   LastGeneralError);
      return FALSE;
    }
  } else {
    PWaitAndSignal lock(baseMutex);
    openedName = device;
  }

  PSoundChannel* base = AcquireBase();
  if (base == nullptr)
    return SetErrorValues(NotOpen, EBADF);
  BOOL ok = base->Open(name, dir, numChannels, sampleRate, bitsPerSample);
  if (!ok)
    CopyErrors(base, LastGeneralError);
  Release(base);
  return ok;
}

BOOL PSoundChannel::IsOpen() const {
  PSoundChannel* base = AcquireBase();
  BOOL open = base != nullptr && base->IsOpen();
  Release(base);
  return open;
}

PString PSoundChannel::GetName() const {
  PWaitAndSignal lock(baseMutex);
  return openedName;
}

BOOL PSoundChannel::Close() {
  PSoundChannel* base = AcquireBase();
  if (base == nullptr)
    return SetErrorValues(NotOpen, EBADF);
  BOOL ok = base->Close();
  if (!ok)
    CopyErrors(base, LastGeneralError);
  Release(base);
  return ok;
}

BOOL PSoundChannel::Read(void* buf, PINDEX len) {
  // Cleared first, so a call without a channel reports 0 bytes and not the previous count.
  lastReadCount = 0;
  PSoundChannel* base = AcquireBase();
  if (base == nullptr)
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  BOOL ok = base->Read(buf, len);
  lastReadCount = base->GetLastReadCount();
  if (!ok)
    CopyErrors(base, LastReadError);
  Release(base);
  return ok;
}

BOOL PSoundChannel::Write(const void* buf, PINDEX len) {
  lastWriteCount = 0;
  PSoundChannel* base = AcquireBase();
  if (base == nullptr)
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  BOOL ok = base->Write(buf, len);
  // Taken on failure as well, so a partial write stays visible.
  lastWriteCount = base->GetLastWriteCount();
  if (!ok)
    CopyErrors(base, LastWriteError);
  Release(base);
  return ok;
}

PString PSoundChannel::GetErrorText(ErrorGroup group) const {
  // The stored text matters only without a driver channel, as after Open found no such driver.
  if (PSoundChannel* base = AcquireBase()) {
    PString text = base->GetErrorText(group);
    Release(base);
    return text;
  }
  PString text = StoredErrorText(group);
  return text.IsEmpty() ? PChannel::GetErrorText(group) : text;
}

void PSoundChannel::SetErrorText(Errors code, int osError, const PString& text, ErrorGroup group) {
  // NumErrorGroups is a valid index here: the array has one extra slot, holding the latest error
  // of any group.
  if (group < 0 || group > NumErrorGroups)
    group = LastGeneralError;
  {
    PWaitAndSignal lock(errorMutex);
    storedErrors[group] = {code, osError, text};
    storedErrors[NumErrorGroups] = {code, osError, text};
  }
  SetErrorValues(code, osError, group);
}

PString PSoundChannel::StoredErrorText(ErrorGroup group) const {
  if (group < 0 || group > NumErrorGroups)
    group = NumErrorGroups;
  PWaitAndSignal lock(errorMutex);
  const StoredError& e = storedErrors[group];
  // The text counts only while the codes still match. Once NotFound with 0 gives way to NotOpen
  // with EBADF, the old text is withheld.
  if (e.code == GetErrorCode(group) && e.osError == GetErrorNumber(group))
    return e.text;
  return PString();
}

// The calls below pass on to the driver's channel; without one they fail (or report nothing).
#define PSOUND_FORWARD(call, fallback)                                                             \
  PSoundChannel* base = AcquireBase();                                                             \
  if (base == nullptr)                                                                             \
    return fallback;                                                                               \
  auto result = base->call;                                                                        \
  Release(base);                                                                                   \
  return result

// The macro is the whole body, return included. A driver channel that does not override such a
// method gets the fallback while its own baseChannel is null.
BOOL PSoundChannel::Abort() {
  PSOUND_FORWARD(Abort(), FALSE);
}

BOOL PSoundChannel::SetFormat(unsigned numChannels, unsigned sampleRate, unsigned bitsPerSample) {
  PSOUND_FORWARD(SetFormat(numChannels, sampleRate, bitsPerSample), FALSE);
}

unsigned PSoundChannel::GetChannels() const {
  PSOUND_FORWARD(GetChannels(), 0u);
}

// 0 means no channel, so check before dividing by it.
unsigned PSoundChannel::GetSampleRate() const {
  PSOUND_FORWARD(GetSampleRate(), 0u);
}

unsigned PSoundChannel::GetSampleSize() const {
  PSOUND_FORWARD(GetSampleSize(), 0u);
}

BOOL PSoundChannel::SetBuffers(PINDEX size, PINDEX count) {
  PSOUND_FORWARD(SetBuffers(size, count), FALSE);
}

// Without a channel, size and count are left untouched.
BOOL PSoundChannel::GetBuffers(PINDEX& size, PINDEX& count) {
  PSOUND_FORWARD(GetBuffers(size, count), FALSE);
}

unsigned PSoundChannel::GetPlaybackDelay() {
  PSOUND_FORWARD(GetPlaybackDelay(), 0u);
}

BOOL PSoundChannel::SetVolume(unsigned volume) {
  PSOUND_FORWARD(SetVolume(volume), FALSE);
}

BOOL PSoundChannel::GetVolume(unsigned& volume) {
  PSOUND_FORWARD(GetVolume(volume), FALSE);
}

BOOL PSoundChannel::PlaySound(const PSound& sound, BOOL wait) {
  PSOUND_FORWARD(PlaySound(sound, wait), FALSE);
}

BOOL PSoundChannel::PlayFile(const PFilePath& file, BOOL wait) {
  PSOUND_FORWARD(PlayFile(file, wait), FALSE);
}

// TRUE without a channel, as nothing can be playing; a loop polling for the end then stops.
BOOL PSoundChannel::HasPlayCompleted() {
  PSOUND_FORWARD(HasPlayCompleted(), TRUE);
}

BOOL PSoundChannel::WaitForPlayCompletion() {
  PSOUND_FORWARD(WaitForPlayCompletion(), TRUE);
}

BOOL PSoundChannel::RecordSound(PSound& sound) {
  PSOUND_FORWARD(RecordSound(sound), FALSE);
}

BOOL PSoundChannel::RecordFile(const PFilePath& file) {
  PSOUND_FORWARD(RecordFile(file), FALSE);
}

BOOL PSoundChannel::StartRecording() {
  PSOUND_FORWARD(StartRecording(), FALSE);
}

// FALSE without a channel, as no buffer can have filled.
BOOL PSoundChannel::IsRecordBufferFull() {
  PSOUND_FORWARD(IsRecordBufferFull(), FALSE);
}

BOOL PSoundChannel::AreAllRecordBuffersFull() {
  PSOUND_FORWARD(AreAllRecordBuffersFull(), FALSE);
}

BOOL PSoundChannel::WaitForRecordBufferFull() {
  PSOUND_FORWARD(WaitForRecordBufferFull(), FALSE);
}

BOOL PSoundChannel::WaitForAllRecordBuffersFull() {
  PSOUND_FORWARD(WaitForAllRecordBuffersFull(), FALSE);
}

#undef PSOUND_FORWARD
