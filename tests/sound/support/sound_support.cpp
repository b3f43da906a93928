#include "sound/support/sound_support.h"

#include <gtest/gtest.h>

#include "ptlib/wavfile.h"
#include "support/wait.h"

namespace talvox::test {

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, unsigned sampleRate,
              unsigned channels) {
  PWAVFile file(path, PFile::WriteOnly, PFile::ModeDefault,
                channels == 2 ? PWAVFile::fmt_PCMStereo : PWAVFile::fmt_PCM);
  if (!file.IsOpen() || !file.SetSampleRate(sampleRate) || !file.SetChannels(channels))
    return false;
  std::vector<uint8_t> bytes = Bytes(samples);
  return (bytes.empty() || file.Write(bytes.data(), PINDEX(bytes.size()))) && file.Close();
}

std::vector<int16_t> ReadWav(const std::string& path) {
  PWAVFile file(path, PFile::ReadOnly);
  if (!file.IsOpen())
    return {};
  std::vector<uint8_t> bytes(size_t(file.GetLength()));
  if (!bytes.empty() && !file.ReadBlock(bytes.data(), PINDEX(bytes.size())))
    return {};
  return Samples(bytes.data(), bytes.size());
}

std::vector<int16_t> Ramp(size_t n, int16_t first) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = int16_t((first + i) & 0x7FFF);
  return s;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    b[2 * i] = uint8_t(uint16_t(samples[i]) & 0xFF);
    b[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
  }
  return b;
}

std::vector<int16_t> Samples(const uint8_t* bytes, size_t n) {
  std::vector<int16_t> s(n / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = int16_t(uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return s;
}

Pump::Pump(PSoundChannel& channel, PSoundChannel::Directions dir, size_t block, size_t limit,
           std::function<std::vector<uint8_t>(size_t)> source)
    : channel_(channel), dir_(dir), block_(block), limit_(limit), source_(std::move(source)) {
  thread_ = std::thread([this] { Run(); });
}

Pump::~Pump() {
  // A test that stops early must not wait for ever on a call that waits for the clock.
  if (thread_.joinable() && !done_)
    channel_.Close();
  Join();
}

void Pump::Join() {
  if (thread_.joinable())
    thread_.join();
}

void Pump::Run() {
  std::vector<uint8_t> buffer(block_);
  for (size_t n = 0; moved_ < limit_; ++n) {
    ++calls_;
    bool ok;
    if (dir_ == PSoundChannel::Player) {
      if (source_)
        buffer = source_(n);
      ok = channel_.Write(buffer.data(), PINDEX(buffer.size()));
      if (ok)
        moved_ += size_t(channel_.GetLastWriteCount());
    } else {
      ok = channel_.Read(buffer.data(), PINDEX(buffer.size()));
      if (ok) {
        received_.insert(received_.end(), buffer.begin(),
                         buffer.begin() + channel_.GetLastReadCount());
        moved_ += size_t(channel_.GetLastReadCount());
      }
    }
    if (!ok) {
      failed_ = true;
      break;
    }
  }
  done_ = true;
}

void Settle(const std::vector<Waiter>& waiters) {
  PFakeSoundCatchUp();
  for (const Waiter& w : waiters) {
    ASSERT_TRUE(WaitUntil([&] {
      const bool callerWaits = w.pump == nullptr || w.pump->Done() ||
                               w.channel->GetWaitingUntil() > PClock::TickMilliseconds();
      return callerWaits && w.channel->GetWatchdogWakeCount() == w.channel->GetNotificationCount();
    })) << "a channel did not settle";
  }
}

void Step(ManualClock& clock, PInt64 ms, const std::vector<Waiter>& waiters) {
  Settle(waiters);
  for (PInt64 t = 0; t < ms; t += 10) {
    clock.Advance(10);
    Settle(waiters);
  }
}

}  // namespace talvox::test
