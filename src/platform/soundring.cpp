/*
 * Keeps a looping byte buffer between a caller and a device's audio side. The caller works on a
 * staging copy between Lock and Unlock, while the audio side moves blocks with Consume or Produce
 * and advances the cursor. One mutex guards the ring's bytes and the notification offsets; the
 * cursor is atomic, so it can be read without that mutex. The lock state has no guard of its own,
 * so callers must take turns.
 */
#include "platform/soundring.h"

#include <algorithm>
#include <cstring>

namespace soundring {

const char* ErrorText(int code) {
  switch (code) {
    case Ok: return "No error";
    case NoDriver: return "Sound system not available";
    case NoDevice: return "No such sound device";
    case BadFormat: return "Sample format not supported by the device";
    case InvalidCall: return "Invalid sound buffer call";
    case BufferLost: return "Sound buffer lost";
    case DeviceFault: return "Sound device failed";
    case Disconnected: return "Sound device stopped or removed";
    default: return "Unknown sound device error";
  }
}

// Of several devices with the same description the first one listed wins. When none matches, id is
// left untouched.
int Backend::Find(const std::string& description, Direction dir, std::string* id, std::string*) {
  std::vector<DeviceInfo> devices;
  Enumerate(dir, &devices);
  for (const DeviceInfo& d : devices) {
    if (d.description == description) {
      *id = d.id;
      return Ok;
    }
  }
  return NoDevice;
}

// The modulo keeps the lead inside the ring, and the test before it avoids a division by zero for
// an empty ring. The staging buffer has the ring's full size, so any region fits.
MemoryRing::MemoryRing(Direction dir, const Format& format, unsigned bytes, unsigned lead)
    : direction_(dir), format_(format), lead_(bytes > 0 ? lead % bytes : 0),
      data_(bytes, format.SilenceByte()), staging_(bytes) {}

int MemoryRing::Lock(unsigned offset, unsigned bytes, void** piece1, unsigned* bytes1,
                     void** piece2, unsigned* bytes2) {
  const unsigned size = Size();
  if (locked_ || offset >= size || bytes == 0 || bytes > size)
    return InvalidCall;
  // The part up to the ring's end; the rest wraps to the start. With 1000 bytes, offset 900 and
  // 300 wanted, the pieces are 100 and 200 bytes.
  const unsigned first = std::min(bytes, size - offset);
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    std::memcpy(staging_.data(), data_.data() + offset, first);
    std::memcpy(staging_.data() + first, data_.data(), bytes - first);
  }
  locked_ = true;
  lockOffset_ = offset;
  lockBytes_ = bytes;
  *piece1 = staging_.data();
  *bytes1 = first;
  *piece2 = bytes > first ? staging_.data() + first : nullptr;
  *bytes2 = bytes - first;
  return Ok;
}

int MemoryRing::Unlock(void* piece1, unsigned bytes1, void* piece2, unsigned bytes2) {
  const unsigned size = Size();
  const unsigned first = std::min(lockBytes_, size - lockOffset_);
  // Fewer bytes than were locked may be handed back, and only those are stored; two zero counts
  // end the lock without a change. A refused call leaves the region locked.
  if (!locked_ || piece1 != staging_.data() || bytes1 > first ||
      (bytes2 > 0 && piece2 != staging_.data() + first) || bytes2 > lockBytes_ - first)
    return InvalidCall;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    std::memcpy(data_.data() + lockOffset_, staging_.data(), bytes1);
    std::memcpy(data_.data(), staging_.data() + first, bytes2);
  }
  locked_ = false;
  return Ok;
}

int MemoryRing::SetCurrentPosition(unsigned offset) {
  if (direction_ != Player || offset >= Size())
    return InvalidCall;
  cursor_.store(offset, std::memory_order_release);
  return Ok;
}

int MemoryRing::GetCurrentPosition(unsigned* cursor, unsigned* other) {
  const unsigned c = cursor_.load(std::memory_order_acquire);
  if (cursor != nullptr)
    *cursor = c;
  // The write cursor wraps like the play cursor: in a ring of 1000 bytes with a lead of 100, play
  // cursor 950 gives 50.
  if (other != nullptr)
    *other = direction_ == Player ? (c + lead_) % Size() : c;
  return Ok;
}

int MemoryRing::SetNotificationPositions(const std::vector<unsigned>& offsets,
                                         NotifyFunction notify) {
  if (direction_ != Player)
    return InvalidCall;
  // All offsets are checked before anything is replaced, so a refused call keeps the former set.
  for (unsigned o : offsets) {
    if (o >= Size())
      return InvalidCall;
  }
  std::lock_guard<std::mutex> lock(dataMutex_);
  offsets_ = offsets;
  notify_ = std::move(notify);
  return Ok;
}

unsigned MemoryRing::BytesToNotification() {
  const unsigned size = Size();
  std::lock_guard<std::mutex> lock(dataMutex_);
  if (!notify_ || offsets_.empty() || size == 0)
    return 0;
  const unsigned from = cursor_.load(std::memory_order_relaxed);
  unsigned nearest = size;
  // The + 1 matches the test in Consume, which reports an offset once the byte at it is taken: an
  // offset right at the cursor is 1 byte away.
  for (unsigned o : offsets_)
    nearest = std::min(nearest, (o + size - from) % size + 1);
  return nearest;
}

void MemoryRing::Consume(void* out, unsigned bytes) {
  const unsigned size = Size();
  bytes = std::min(bytes, size);
  std::lock_guard<std::mutex> lock(dataMutex_);
  const unsigned from = cursor_.load(std::memory_order_relaxed);
  const unsigned first = std::min(bytes, size - from);
  std::memcpy(out, data_.data() + from, first);
  std::memcpy(static_cast<uint8_t*>(out) + first, data_.data(), bytes - first);
  // Stored after the copy, with release order to pair with the acquire in GetCurrentPosition.
  cursor_.store((from + bytes) % size, std::memory_order_release);
  if (notify_) {
    for (size_t i = 0; i < offsets_.size(); ++i) {
      // Distance is counted cyclically from the old cursor. With size 1000, cursor 900 and 200
      // bytes, offset 50 is 150 away and reported; offset 100 is 200 away and waits for the next
      // block. The function runs with dataMutex_ held, so it must not call a method that takes it,
      // such as Lock or Unlock.
      if ((offsets_[i] + size - from) % size < bytes)
        notify_(int(i));
    }
  }
}

void MemoryRing::Fill(uint8_t value) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  std::fill(data_.begin(), data_.end(), value);
}

void MemoryRing::Produce(const void* in, unsigned bytes) {
  const unsigned size = Size();
  bytes = std::min(bytes, size);
  std::lock_guard<std::mutex> lock(dataMutex_);
  const unsigned from = cursor_.load(std::memory_order_relaxed);
  const unsigned first = std::min(bytes, size - from);
  std::memcpy(data_.data() + from, in, first);
  std::memcpy(data_.data(), static_cast<const uint8_t*>(in) + first, bytes - first);
  // Moving the cursor last means a reader that sees the new position also finds the bytes before
  // it complete.
  cursor_.store((from + bytes) % size, std::memory_order_release);
}

}  // namespace soundring
