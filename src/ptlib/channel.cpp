#include "ptlib/channel.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The poll time-out left of a wait that started when this was made: -1 waits for ever.
class PollDeadline {
public:
  explicit PollDeadline(PInt64 timeoutMs)
      : forever_(timeoutMs >= PMaxTimeInterval.GetMilliSeconds()),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  int Left() const {
    if (forever_)
      return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end_ - std::chrono::steady_clock::now())
                    .count();
    return left > 0 ? int(left) : 0;
  }

private:
  bool forever_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace

// Callers inside a descriptor's I/O, and the event that wakes them when the channel closes.
// A caller counts itself in and out with atomics, as the I/O of every packet does; the lock is
// taken only to make the event (once) and by a close, which waits until the count is back to 0.
// A caller counted in before a close sets `closing` is waited for, and its wait is ended by the
// event, which stays set until the close is through; one counted in after it sees `closing`, or
// the descriptor gone, and backs out.
struct PChannel::IoGate {
  static constexpr int kNotMade = -1, kCannotMake = -2;

  std::mutex mutex;
  std::condition_variable idle;
  std::atomic<unsigned> inProgress{0};
  std::atomic<int> wakeFd{kNotMade};  // eventfd, made on first use
  std::atomic<bool> closing{false};

  ~IoGate() {
    if (wakeFd >= 0)
      ::close(wakeFd);
  }
};

PChannel::PChannel()
    : readTimeoutMs(PMaxTimeInterval.GetMilliSeconds()),
      writeTimeoutMs(PMaxTimeInterval.GetMilliSeconds()), gate_(new IoGate) {
  for (int i = 0; i <= NumErrorGroups; ++i) {
    lastErrorCode[i] = NoError;
    lastErrorNumber[i] = 0;
  }
}

PChannel::~PChannel() {
  PXClose();
}

BOOL PChannel::Read(void* buf, PINDEX len) {
  lastReadCount = 0;
  int fd = PXBeginIo(LastReadError);
  if (fd < 0)
    return FALSE;
  BOOL ok = FALSE;
  for (;;) {
    if (!PXWaitIo(fd, ReadBlocked, readTimeoutMs, LastReadError))
      break;
    ssize_t n = ::read(fd, buf, size_t(len > 0 ? len : 0));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    if (ConvertOSError(int(n < 0 ? -1 : 0), LastReadError)) {
      lastReadCount = PINDEX(n);
      ok = n > 0;
    }
    break;
  }
  PXEndIo();
  return ok;
}

int PChannel::ReadChar() {
  unsigned char c;
  return Read(&c, 1) ? int(c) : -1;
}

BOOL PChannel::ReadBlock(void* buf, PINDEX len) {
  PINDEX done = 0;
  while (done < len) {
    if (!Read(static_cast<char*>(buf) + done, len - done)) {
      lastReadCount = done;
      return FALSE;
    }
    done += lastReadCount;
  }
  lastReadCount = done;
  return TRUE;
}

PString PChannel::ReadString(PINDEX len) {
  std::string s(size_t(len > 0 ? len : 0), '\0');
  ReadBlock(s.data(), len);
  s.resize(size_t(lastReadCount.load()));
  return PString(std::move(s));
}

BOOL PChannel::Write(const void* buf, PINDEX len) {
  return PXWriteAll(buf, len, [](int fd, const void* b, size_t n) { return ::write(fd, b, n); });
}

BOOL PChannel::WriteChar(int c) {
  unsigned char b = static_cast<unsigned char>(c);
  return Write(&b, 1);
}

BOOL PChannel::WriteString(const PString& str) {
  return Write(str.c_str(), str.GetLength());
}

BOOL PChannel::Close() {
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF);
  return PXClose();
}

BOOL PChannel::Shutdown(ShutdownValue) {
  return FALSE;
}

PChannel* PChannel::GetBaseReadChannel() const {
  return const_cast<PChannel*>(this);
}

PChannel* PChannel::GetBaseWriteChannel() const {
  return const_cast<PChannel*>(this);
}

PChannel::Errors PChannel::GetErrorCode(ErrorGroup group) const {
  return Errors(lastErrorCode[group < 0 || group > NumErrorGroups ? NumErrorGroups : group].load());
}

int PChannel::GetErrorNumber(ErrorGroup group) const {
  return lastErrorNumber[group < 0 || group > NumErrorGroups ? NumErrorGroups : group];
}

PString PChannel::GetErrorText(ErrorGroup group) const {
  return GetErrorText(GetErrorCode(group), GetErrorNumber(group));
}

PString PChannel::GetErrorText(Errors lastError, int osError) {
  if (osError != 0) {
    char buf[256];
    return PString(strerror_r(osError, buf, sizeof buf));
  }
  static const char* const texts[NumNormalisedErrors] = {
      "No error",
      "File not found",
      "File already exists",
      "Disk full",
      "Access denied",
      "Device in use",
      "Invalid parameter",
      "Out of memory",
      "Channel not open",
      "Timed out",
      "Interrupted",
      "Data buffer too small",
      "Miscellaneous error",
      "Protocol failure",
  };
  if (lastError < 0 || lastError >= NumNormalisedErrors)
    return "High level protocol failure";
  return texts[lastError];
}

BOOL PChannel::SetErrorValues(Errors errorCode, int osError, ErrorGroup group) {
  if (group < 0 || group > NumErrorGroups)
    group = LastGeneralError;
  lastErrorCode[NumErrorGroups] = errorCode;
  lastErrorNumber[NumErrorGroups] = osError;
  lastErrorCode[group] = errorCode;
  lastErrorNumber[group] = osError;
  return errorCode == NoError;
}

PChannel::Errors PChannel::ErrorFromErrno(int osError) {
  switch (osError) {
    case 0: return NoError;
    case ENOENT:
    case ENOTDIR: return NotFound;
    case EEXIST: return FileExists;
    case ENOSPC:
    case EDQUOT: return DiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return AccessDenied;
    case EBUSY:
    case EADDRINUSE: return DeviceInUse;
    case EINVAL:
    case EFAULT:
    case EADDRNOTAVAIL: return BadParameter;
    case ENOMEM: return NoMemory;
    case EBADF:
    case ENOTCONN:
    case ENOTSOCK: return NotOpen;
    case EAGAIN:
    case ETIMEDOUT: return Timeout;
    case EINTR: return Interrupted;
    case EMSGSIZE: return BufferTooSmall;
    default: return Miscellaneous;
  }
}

BOOL PChannel::ConvertOSError(int status, ErrorGroup group) {
  if (status >= 0)
    return SetErrorValues(NoError, 0, group);
  int err = errno;
  return SetErrorValues(ErrorFromErrno(err), err, group);
}

int PChannel::PXBeginIo(ErrorGroup group) {
  IoGate& gate = *gate_;
  if (gate.wakeFd.load(std::memory_order_acquire) == IoGate::kNotMade) {
    // The first I/O makes the event before it counts itself in, under the lock a close holds
    // while it looks for the event: a close either sees it or comes before it.
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (gate.wakeFd.load(std::memory_order_relaxed) == IoGate::kNotMade) {
      const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      gate.wakeFd.store(made >= 0 ? made : IoGate::kCannotMake, std::memory_order_release);
    }
  }
  gate.inProgress.fetch_add(1);
  const int fd = os_handle;
  if (fd < 0 || gate.closing) {
    PXEndIo();
    SetErrorValues(NotOpen, EBADF, group);
    return -1;
  }
  return fd;
}

void PChannel::PXEndIo() {
  IoGate& gate = *gate_;
  if (gate.inProgress.fetch_sub(1) == 1 && gate.closing) {
    // Under the lock: the close looks at the count and waits under it, so it cannot miss this.
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.idle.notify_all();
  }
}

BOOL PChannel::PXWaitIo(int fd, IoBlock kind, PInt64 timeoutMs, ErrorGroup group) {
  int osError = 0;
  const Errors result = PXWaitReady(fd, kind, timeoutMs, -1, &osError);
  return result == NoError || SetErrorValues(result, osError, group);
}

PChannel::Errors PChannel::PXWaitReady(int fd, IoBlock kind, PInt64 timeoutMs, int alsoWake,
                                       int* osError) {
  auto failed = [osError](Errors error, int number) {
    if (osError != nullptr)
      *osError = number;
    return error;
  };
  // A close after this look sets the event, which ends the wait below.
  if (gate_->closing)
    return failed(Interrupted, EINTR);
  const int wakeFd = gate_->wakeFd.load(std::memory_order_acquire);
  const PollDeadline deadline(timeoutMs);
  pollfd fds[3] = {{fd, short(kind == WriteBlocked ? POLLOUT : POLLIN), 0},
                   {wakeFd, POLLIN, 0},
                   {alsoWake, POLLIN, 0}};
  for (;;) {
    int wait = deadline.Left();
    // A negative descriptor is left out by poll itself.
    int n = ::poll(fds, 3, wait);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return failed(ErrorFromErrno(errno), errno);
    }
    if ((fds[1].revents | fds[2].revents) & POLLIN)
      return failed(Interrupted, EINTR);
    if (n > 0 && fds[0].revents != 0)
      return NoError;  // ready, or an error the call will report
    if (n == 0)
      return failed(Timeout, ETIMEDOUT);
  }
}

PChannel::Errors PChannel::PXWaitAny(PChannel* const channels[], const int fds[], BOOL ready[],
                                     size_t count, PInt64 timeoutMs, int alsoWake) {
  // Per channel: its descriptor, then its wake-up event, and the caller's own event last; on the
  // stack for the usual few (the RTP receive thread waits here for every packet).
  pollfd few[9];
  std::vector<pollfd> many;
  if (2 * count + 1 > std::size(few))
    many.resize(2 * count + 1);
  pollfd* const polled = many.empty() ? few : many.data();
  polled[2 * count] = {alsoWake, POLLIN, 0};  // a negative descriptor is left out by poll
  for (size_t i = 0; i < count; ++i) {
    ready[i] = FALSE;
    // As in PXWaitIo: a close after this look sets the event polled below.
    if (channels[i]->gate_->closing)
      return Interrupted;
    polled[2 * i] = {fds[i], POLLIN, 0};
    polled[2 * i + 1] = {channels[i]->gate_->wakeFd.load(std::memory_order_acquire), POLLIN, 0};
  }
  const PollDeadline deadline(timeoutMs);
  for (;;) {
    int n = ::poll(polled, nfds_t(2 * count + 1), deadline.Left());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return ErrorFromErrno(errno);
    }
    if (polled[2 * count].revents & POLLIN)
      return Interrupted;
    for (size_t i = 0; i < count; ++i)
      if (polled[2 * i + 1].revents & POLLIN)
        return Interrupted;
    BOOL any = FALSE;
    for (size_t i = 0; i < count; ++i) {
      ready[i] = polled[2 * i].revents != 0;  // ready, or an error the read will report
      any = any || ready[i];
    }
    if (any)
      return NoError;
    if (n == 0)
      return Timeout;
  }
}

PINDEX PChannel::WaitReadable(const std::vector<PChannel*>& channels, const PTimeInterval& timeout,
                              Errors& error) {
  std::vector<PChannel*> entered;
  std::vector<int> fds;
  std::vector<PINDEX> index;
  for (size_t i = 0; i < channels.size(); ++i) {
    int fd = channels[i] != nullptr ? channels[i]->PXBeginIo(LastReadError) : -1;
    if (fd < 0)
      continue;  // closed already: left out
    entered.push_back(channels[i]);
    fds.push_back(fd);
    index.push_back(PINDEX(i));
  }
  if (entered.empty()) {
    error = NotOpen;
    return P_MAX_INDEX;
  }
  std::vector<BOOL> ready(entered.size());
  error = PXWaitAny(entered.data(), fds.data(), ready.data(), entered.size(),
                    timeout.GetMilliSeconds());
  for (PChannel* channel : entered)
    channel->PXEndIo();
  for (size_t k = 0; error == NoError && k < entered.size(); ++k)
    if (ready[k])
      return index[k];
  return P_MAX_INDEX;
}

BOOL PChannel::PXWriteAll(const void* buf, PINDEX len,
                          ssize_t (*writeSome)(int fd, const void* buf, size_t n)) {
  lastWriteCount = 0;
  int fd = PXBeginIo(LastWriteError);
  if (fd < 0)
    return FALSE;
  PINDEX done = 0;
  BOOL ok = TRUE;
  while (done < len) {
    if (!PXWaitIo(fd, WriteBlocked, writeTimeoutMs, LastWriteError)) {
      ok = FALSE;
      break;
    }
    ssize_t n = writeSome(fd, static_cast<const char*>(buf) + done, size_t(len - done));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    if (!ConvertOSError(int(n < 0 ? -1 : 0), LastWriteError)) {
      ok = FALSE;
      break;
    }
    done += PINDEX(n);
  }
  lastWriteCount = done;
  PXEndIo();
  return ok;
}

BOOL PChannel::PXClose() {
  IoGate& gate = *gate_;
  int fd;
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    fd = os_handle.exchange(-1);
    if (fd < 0)
      return SetErrorValues(NotOpen, EBADF);
    gate.closing = true;
    const int wakeFd = gate.wakeFd.load(std::memory_order_relaxed);
    if (wakeFd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    gate.idle.wait(lock, [&gate] { return gate.inProgress == 0; });
    if (wakeFd >= 0) {
      uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);  // re-arm
    }
    gate.closing = false;
  }
  return ConvertOSError(::close(fd));
}
