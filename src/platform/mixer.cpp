/*
 * Opens a volume control for a named sound device and lets a watcher sleep until the volume
 * changes. Open asks the registered back ends in turn, then falls back to ALSA: AlsaMixerName
 * turns the device name into a mixer name and AlsaControl looks for a usable element there. Get,
 * Set and WaitForChange share one ALSA handle without a lock and so belong to one thread, while
 * Interrupt touches only an atomic flag and an event descriptor. The back-end list is shared by
 * the whole process under its own mutex.
 */
#include "platform/mixer.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace talvox::platform::mixer {

namespace {

struct Backends {
  std::mutex mutex;
  std::vector<std::pair<std::string, Opener>> list;
};

Backends& TheBackends() {
  static Backends backends;
  return backends;
}

// Some plugins (PulseAudio's) have events pending without waking the poll: a wait takes a fresh
// look this often however long it may last, and a device that cannot be polled (unplugged) is
// looked at again no sooner than this.
constexpr int kAlsaRecheckMs = 5000;

// Holds the handle, the element found in it and the range, which is read once at opening. The
// element belongs to the handle and is not freed on its own.
class AlsaControl : public Control {
public:
  ~AlsaControl() override {
    if (handle != nullptr)
      snd_mixer_close(handle);
    if (wakeFd >= 0)
      ::close(wakeFd);
  }

  static std::unique_ptr<Control> Open(const std::string& name, Side side, std::string* why) {
    auto control = std::unique_ptr<AlsaControl>(new AlsaControl);
    control->speaker = side == Side::Speaker;
    control->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (control->wakeFd < 0) {
      if (why != nullptr)
        *why = "ALSA mixer " + name + ": no event descriptor: " + std::strerror(errno);
      return nullptr;
    }
    // The order matters: attach names the device, register adds the simple-element layer, and load
    // fills in the elements that the search below needs. The first failure skips the rest, and its
    // code goes into the message.
    int err = snd_mixer_open(&control->handle, 0);
    if (err >= 0)
      err = snd_mixer_attach(control->handle, name.c_str());
    if (err >= 0)
      err = snd_mixer_selem_register(control->handle, nullptr, nullptr);
    if (err >= 0)
      err = snd_mixer_load(control->handle);
    if (err < 0) {
      if (why != nullptr)
        *why = "ALSA mixer " + name + ": " + snd_strerror(err);
      return nullptr;
    }
    const char* const names[2][2] = {{"Master", "PCM"}, {"Capture", "Mic"}};
    for (const char* element : names[control->speaker ? 0 : 1]) {
      snd_mixer_selem_id_t* id = nullptr;
      snd_mixer_selem_id_alloca(&id);
      snd_mixer_selem_id_set_name(id, element);
      snd_mixer_elem_t* elem = snd_mixer_find_selem(control->handle, id);
      if (elem == nullptr)
        continue;
      const bool has = control->speaker ? snd_mixer_selem_has_playback_volume(elem)
                                        : snd_mixer_selem_has_capture_volume(elem);
      if (!has)
        continue;
      long low = 0, high = 0;
      if (control->speaker)
        snd_mixer_selem_get_playback_volume_range(elem, &low, &high);
      else
        snd_mixer_selem_get_capture_volume_range(elem, &low, &high);
      control->elem = elem;
      control->low = unsigned(std::max(low, 0L));
      control->high = unsigned(std::max(high, 0L));
      // WaitForChange compares with this value, so the first wait does not report the volume that
      // was already there.
      control->Get(&control->last);
      return control;
    }
    if (why != nullptr)
      *why = "ALSA mixer " + name + " has no " + (control->speaker ? "playback" : "capture") +
             " volume element";
    return nullptr;
  }

  unsigned Minimum() const override { return low; }
  unsigned Maximum() const override { return high; }

  bool Get(unsigned* value) override {
    // The element keeps the value last seen: take in what others changed since.
    if (snd_mixer_handle_events(handle) < 0)
      return false;
    // The first channel the element has stands for all of them; when none can be read, *value
    // keeps what it held.
    for (int ch = 0; ch <= SND_MIXER_SCHN_LAST; ++ch) {
      auto channel = snd_mixer_selem_channel_id_t(ch);
      long v = 0;
      int err;
      if (speaker) {
        if (!snd_mixer_selem_has_playback_channel(elem, channel))
          continue;
        err = snd_mixer_selem_get_playback_volume(elem, channel, &v);
      } else {
        if (!snd_mixer_selem_has_capture_channel(elem, channel))
          continue;
        err = snd_mixer_selem_get_capture_volume(elem, channel, &v);
      }
      if (err < 0)
        return false;
      *value = unsigned(std::max(v, 0L));
      return true;
    }
    return false;
  }

  bool Set(unsigned value) override {
    // Clamped, so 300 in a range of 0 to 255 sets 255. last stays as it was, so a later
    // WaitForChange on this same control reports the program's own change too.
    const long v = long(std::clamp(value, low, high));
    const int err = speaker ? snd_mixer_selem_set_playback_volume_all(elem, v)
                            : snd_mixer_selem_set_capture_volume_all(elem, v);
    return err >= 0;
  }

  bool WaitForChange(int timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int slice = kAlsaRecheckMs;
      if (timeoutMs >= 0) {
        // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. A
        // timeout of 12000 ms is waited in slices of about 5000, 5000 and 2000.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        slice = int(std::clamp<long long>(left.count(), 0, kAlsaRecheckMs));
      }
      const bool polled = Poll(slice);
      if (interrupted.load())
        return false;
      unsigned now = 0;
      if (!polled || !Get(&now)) {
        // The device is gone: wait out the slice on the wake-up alone instead of spinning.
        pollfd wake{wakeFd, POLLIN, 0};
        ::poll(&wake, 1, slice);
        return false;
      }
      // An event can concern another element or leave the volume as it was, so only a different
      // number ends the wait. A change undone between two looks goes unnoticed.
      if (now != last) {
        last = now;
        return true;
      }
      if (timeoutMs >= 0 && Clock::now() >= deadline)
        return false;
    }
  }

  void Interrupt() override {
    // The flag is set before the write, since a waiter woken by the descriptor must already find
    // it set. The counter is not read back, so the descriptor stays readable and later polls
    // return at once.
    interrupted = true;
    const std::uint64_t one = 1;
    // The counter only goes up and nobody reads it: the write can fail only on overflow, by
    // which time the descriptor has long been readable.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
  }

private:
  AlsaControl() = default;

  // Waits up to ms on the mixer's descriptors and the wake-up descriptor; false when the mixer
  // cannot be polled.
  bool Poll(int ms) {
    const int count = snd_mixer_poll_descriptors_count(handle);
    if (count < 0)
      return false;
    // One slot more than ALSA asks for; the wake-up descriptor goes last, so that the first count
    // entries can be handed back to ALSA as they are.
    std::vector<pollfd> fds(size_t(count) + 1);
    if (count > 0 && snd_mixer_poll_descriptors(handle, fds.data(), unsigned(count)) < 0)
      return false;
    fds[size_t(count)] = pollfd{wakeFd, POLLIN, 0};
    const int ready = ::poll(fds.data(), fds.size(), ms);
    if (ready < 0)
      return errno == EINTR;
    // A timeout also answers true, which makes the caller read the value: this is how the periodic
    // recheck works.
    if (ready == 0 || count == 0 || interrupted.load())
      return true;
    unsigned short revents = 0;
    if (snd_mixer_poll_descriptors_revents(handle, fds.data(), unsigned(count), &revents) < 0)
      return false;
    return (revents & (POLLERR | POLLNVAL | POLLHUP)) == 0;
  }

  snd_mixer_t* handle = nullptr;
  snd_mixer_elem_t* elem = nullptr;
  bool speaker = true;
  unsigned low = 0, high = 0, last = 0;
  int wakeFd = -1;
  std::atomic<bool> interrupted{false};
};

}  // namespace

void AddBackend(const std::string& name, Opener opener) {
  Backends& backends = TheBackends();
  std::lock_guard<std::mutex> lock(backends.mutex);
  // A name already present keeps its place: with a and b added, adding a again still has a asked
  // first.
  for (auto& entry : backends.list)
    if (entry.first == name) {
      entry.second = std::move(opener);
      return;
    }
  backends.list.emplace_back(name, std::move(opener));
}

void RemoveBackend(const std::string& name) {
  Backends& backends = TheBackends();
  std::lock_guard<std::mutex> lock(backends.mutex);
  std::erase_if(backends.list, [&](const auto& entry) { return entry.first == name; });
}

std::string AlsaMixerName(const std::string& device) {
  for (const char* name : {"default", "pulse", "pipewire", "sysdefault"})
    if (device == name)
      return device;
  // A card's own device ends in "(hw:<card>,<device>)", maybe followed by white space.
  std::string_view name(device);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    name.remove_suffix(1);
  const size_t open = name.rfind("(hw:");
  if (open == std::string_view::npos || name.back() != ')')
    return std::string();
  // In "USB Audio (hw:1,0)" open is 10 and the size 18, so 3 characters from 14 on are taken:
  // "1,0", which gives "hw:1". The check for ')' above keeps the length from going below 0.
  const std::string_view inside = name.substr(open + 4, name.size() - open - 5);
  const size_t comma = inside.find(',');
  const auto allDigits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (comma == std::string_view::npos || !allDigits(inside.substr(0, comma)) ||
      !allDigits(inside.substr(comma + 1)))
    return std::string();
  return "hw:" + std::string(inside.substr(0, comma));
}

std::unique_ptr<Control> Open(const std::string& device, Side side, std::string* why) {
  // Copied so that the openers run without the lock; one that called AddBackend or RemoveBackend
  // would otherwise block on a mutex its own thread holds.
  std::vector<Opener> openers;
  {
    Backends& backends = TheBackends();
    std::lock_guard<std::mutex> lock(backends.mutex);
    for (const auto& entry : backends.list)
      openers.push_back(entry.second);
  }
  for (const Opener& opener : openers)
    if (auto control = opener(device, side))
      return control;
  const std::string alsa = AlsaMixerName(device);
  if (alsa.empty()) {
    if (why != nullptr)
      *why = "no mixer known for device '" + device + "'";
    return nullptr;
  }
  return AlsaControl::Open(alsa, side, why);
}

}  // namespace talvox::platform::mixer
