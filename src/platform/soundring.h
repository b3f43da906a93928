// Sound rings: looping byte rings of a sound device, the operations the sound channel's driver
// logic is written against (the shape of a DirectSound secondary or capture buffer).
//
// A ring is one device direction. A player ring is played from its play cursor onwards while
// it plays, looping at its end; the caller may write anywhere except between the play cursor and
// the write cursor (the bytes the device has already taken). A recorder ring is filled at its
// capture cursor; every byte before the read cursor, taken cyclically, is complete.
//
// Regions are locked as up to two pieces (the second at the start of the ring when the region
// wraps) and unlocked to hand them back; the pieces are the caller's until then, so the device's
// audio thread never sees a half-written piece. Notification offsets report each time the play
// cursor passes them, on the device's audio thread, through a function that must not block.
//
// Back ends: PortAudio here; the paced fake device of the tools layer derives from MemoryRing.
// Every operation answers 0 or an error number of its back end (Error below, or the back end's
// own numbers above them), which Backend::ErrorText turns into text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace soundring {

enum Direction { Recorder = 0, Player = 1 };

enum Error {
  Ok = 0,
  NoDriver = 1,      // the back end could not be started
  NoDevice = 2,      // no such device (any more)
  BadFormat = 3,     // the device does not take this sample format
  InvalidCall = 4,   // out of range, or not in the state for it
  BufferLost = 5,    // the player lost its device for now; Restore brings it back
  DeviceFault = 6,   // the device failed the operation
  Disconnected = 7,  // the device stopped on its own (removed)
};

// The text of an Error value.
const char* ErrorText(int code);

struct Format {
  unsigned channels = 1;
  unsigned sampleRate = 8000;
  unsigned bitsPerSample = 16;

  unsigned BlockAlign() const { return channels * bitsPerSample / 8; }
  unsigned BytesPerSecond() const { return sampleRate * BlockAlign(); }
  // 0x80 for 8-bit samples, 0 otherwise.
  uint8_t SilenceByte() const { return bitsPerSample == 8 ? 0x80 : 0; }
  bool operator==(const Format& o) const {
    return channels == o.channels && sampleRate == o.sampleRate && bitsPerSample == o.bitsPerSample;
  }
};

// Status bits.
constexpr unsigned StatusPlaying = 1;
constexpr unsigned StatusLost = 2;

// Called with the index of the offset passed; on the audio thread, so it must not block.
using NotifyFunction = std::function<void(int index)>;

class Ring {
public:
  virtual ~Ring() = default;

  virtual unsigned Size() const = 0;
  virtual int Lock(unsigned offset, unsigned bytes, void** piece1, unsigned* bytes1, void** piece2,
                   unsigned* bytes2) = 0;
  virtual int Unlock(void* piece1, unsigned bytes1, void* piece2, unsigned bytes2) = 0;
  // Player: where playing goes on from.
  virtual int SetCurrentPosition(unsigned offset) = 0;
  // Starts looping play or capture; Stop ends it.
  virtual int Play() = 0;
  virtual int Stop() = 0;
  virtual int GetStatus(unsigned* status) = 0;
  // Brings a lost player back (its bytes are then undefined); BufferLost while it cannot.
  virtual int Restore() = 0;
  // Player: play and write cursor. Recorder: capture and read cursor.
  virtual int GetCurrentPosition(unsigned* cursor, unsigned* other) = 0;
  // Player: replaces the notification offsets (each below Size()).
  virtual int SetNotificationPositions(const std::vector<unsigned>& offsets,
                                       NotifyFunction notify) = 0;
};

// An opened device, from which its ring is made.
class Device {
public:
  virtual ~Device() = default;
  virtual int CreateRing(const Format& format, unsigned bytes, std::unique_ptr<Ring>* ring) = 0;
};

struct DeviceInfo {
  std::string id;           // how CreateDevice finds it again
  std::string description;  // the name shown and looked up
};

class Backend {
public:
  virtual ~Backend() = default;

  virtual void Enumerate(Direction dir, std::vector<DeviceInfo>* devices) = 0;
  // The device whose description is exactly `description`. NoDevice (with `why` when the back
  // end can say more) when there is none.
  virtual int Find(const std::string& description, Direction dir, std::string* id,
                   std::string* why);
  // `why` may carry a text better than ErrorText for the failure.
  virtual int CreateDevice(const std::string& id, Direction dir, std::unique_ptr<Device>* device,
                           std::string* why) = 0;
  // The system's default device of a direction, "" when there is none.
  virtual std::string DefaultDevice(Direction) { return std::string(); }
  virtual std::string ErrorText(int code) const { return soundring::ErrorText(code); }
};

// The ring memory and cursor rules that every back end shares. The back end's audio side calls
// Consume (player) or Produce (recorder) with each block the device takes or gives; the cursor
// moves on after the bytes and the player's notifications passed on the way are reported.
class MemoryRing : public Ring {
public:
  // `lead` is how far the write cursor runs ahead of the play cursor (the device's block).
  MemoryRing(Direction dir, const Format& format, unsigned bytes, unsigned lead);

  unsigned Size() const override { return unsigned(data_.size()); }
  int Lock(unsigned offset, unsigned bytes, void** piece1, unsigned* bytes1, void** piece2,
           unsigned* bytes2) override;
  int Unlock(void* piece1, unsigned bytes1, void* piece2, unsigned bytes2) override;
  int SetCurrentPosition(unsigned offset) override;
  int GetCurrentPosition(unsigned* cursor, unsigned* other) override;
  int SetNotificationPositions(const std::vector<unsigned>& offsets,
                               NotifyFunction notify) override;

  Direction GetDirection() const { return direction_; }
  const Format& GetFormat() const { return format_; }
  // Player: the bytes the play cursor has still to move before it passes the next notification
  // offset; 0 without notifications.
  unsigned BytesToNotification();

protected:
  void Consume(void* out, unsigned bytes);
  void Produce(const void* in, unsigned bytes);
  // Every byte of the ring set to `value` (a restored ring whose bytes are undefined).
  void Fill(uint8_t value);

private:
  const Direction direction_;
  const Format format_;
  const unsigned lead_;
  std::mutex dataMutex_;  // the bytes and the notifications; the audio side holds it briefly
  std::vector<uint8_t> data_;
  std::vector<unsigned> offsets_;
  NotifyFunction notify_;
  std::atomic<unsigned> cursor_{0};
  // The caller's side of a lock (one at a time; callers serialise themselves).
  std::vector<uint8_t> staging_;
  bool locked_ = false;
  unsigned lockOffset_ = 0;
  unsigned lockBytes_ = 0;
};

// PortAudio over the default host API (ALSA on Debian): a callback stream per ring, one block
// of 10 ms per callback.
Backend& PortAudio();

// Where the messages of the libraries under PortAudio (ALSA, JACK) go instead of standard
// error; nowhere while no handler is set. Set before the first use of PortAudio.
void SetMessageHandler(void (*handler)(const char* text));

}  // namespace soundring
