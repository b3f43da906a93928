/*
 * Runs a control channel for one user over a Unix packet socket and watches the kernel's device
 * events for sound devices in the same loop. Open takes a lock, binds the socket and subscribes to
 * the events; Run then polls until Stop is signalled, and Close undoes what Open did. A packet
 * goes to the onPacket handler, and the sender gets the single character "0" once that returns.
 * SendControlPacket is the client's side: one connection, one packet, one answer.
 */
#include "platform/controlsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/userdirs.h"

namespace talvox::platform {

namespace {

constexpr int ListenBacklog = 32;
// A longer event arrives cut off and is dropped by ReadDeviceEvents.
constexpr std::size_t UeventBufferSize = 8192;

// Reads errno as it stands, so the text must be made before any clean-up call that could overwrite
// it.
std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Leaves -1 behind, which means "not open" throughout this class and lets Close run more than
// once.
void CloseFd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// A path that fills sun_path completely is refused too: the zeroed byte after the copy ends the
// string.
bool FillAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    error = "socket path \"" + path + "\" is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// The folder must be a real folder (not a link), the user's own, and closed to everyone else.
bool CheckFolder(const std::string& dir, std::string& error) {
  // Makes only the last folder of the path; its parent must exist. One that exists already is
  // accepted here and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = Errno(("cannot make " + dir).c_str());
    return false;
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    error = Errno(dir.c_str());
    return false;
  }
  // lstat doesn't follow a link, so a link fails the folder test. The mask takes in the setuid,
  // setgid and sticky bits, so a folder of mode 02700 is refused as well.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
    error = dir + " is not a folder of this user with mode 0700";
    return false;
  }
  return true;
}

}  // namespace

// "/run/user/1000/" gives "/run/user/1000/talvox/TalvoxApi". Without an absolute folder the result
// is empty, which Open turns into an error.
std::string ControlSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/')
    return std::string();
  std::string dir = runtime;
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir + (dir == "/" ? "" : "/") + "talvox/TalvoxApi";
}

std::string ControlNotification(const std::string& name) {
  // The leading zero byte is built by count, because a "\0" literal would be taken as an empty
  // string.
  return std::string(1, '\0') + name;
}

// A message is a row of texts divided by zero bytes, such as "add@/devices/x", "ACTION=add",
// "SUBSYSTEM=sound". Both fields must be there, in either order; "ACTION=change" doesn't count.
bool IsSoundDeviceEvent(std::string_view message) {
  // The kernel's own messages start with "ACTION@DEVPATH"; udev's re-broadcasts do not.
  const std::size_t headerEnd = message.find('\0');
  const std::string_view header = message.substr(0, headerEnd);
  if (header.find('@') == std::string_view::npos || headerEnd == std::string_view::npos)
    return false;
  bool sound = false;
  bool addOrRemove = false;
  std::size_t at = headerEnd + 1;
  while (at < message.size()) {
    std::size_t end = message.find('\0', at);
    if (end == std::string_view::npos)
      end = message.size();
    const std::string_view field = message.substr(at, end - at);
    if (field == "SUBSYSTEM=sound")
      sound = true;
    else if (field == "ACTION=add" || field == "ACTION=remove")
      addOrRemove = true;
    at = end + 1;
  }
  return sound && addOrRemove;
}

ControlSocketServer::ControlSocketServer(std::string path, uid_t allowedUid, Handlers handlers)
    : path_(std::move(path)), allowedUid_(allowedUid), handlers_(std::move(handlers)) {
  // Made here and not in Open, so that a Stop that comes before Run isn't lost. Open reports it if
  // this failed.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ControlSocketServer::~ControlSocketServer() {
  Close();
  CloseFd(stopFd_);
}

void ControlSocketServer::Report(int level, const std::string& text) const {
  if (handlers_.onReport)
    handlers_.onReport(level, text);
}

// Calling it on an open server changes nothing. The lock comes before anything at the socket's
// path is touched, since only its holder may remove a socket found there.
bool ControlSocketServer::Open(std::string& error) {
  if (listenFd_ >= 0)
    return true;
  if (stopFd_ < 0) {
    error = Errno("eventfd");
    return false;
  }
  if (path_.empty()) {
    error = "XDG_RUNTIME_DIR is not set to an absolute folder";
    return false;
  }
  sockaddr_un address;
  if (!FillAddress(path_, address, error) || !CheckFolder(ParentDirectory(path_), error))
    return false;

  // The lock lives as long as this server: whoever else holds it is a live server.
  const std::string lockPath = path_ + ".lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    error = Errno(("cannot open " + lockPath).c_str());
    return false;
  }
  // The kernel drops this lock when its holder exits, even after a crash, so a lock file left on
  // disk doesn't block the next start.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another instance serves " + path_
                                 : Errno(("cannot lock " + lockPath).c_str());
    CloseFd(lockFd_);
    return false;
  }

  // With the lock ours, a socket left at the path belongs to a server that is gone.
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      error = path_ + " is in the way and is not a socket";
      // Nothing is listening yet, so this only gives the lock back and leaves the foreign file
      // where it is.
      Close();
      return false;
    }
    Report(3, "replacing the stale socket " + path_);
    ::unlink(path_.c_str());
  }

  listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    error = Errno(("cannot bind " + path_).c_str());
    Close();
    return false;
  }
  // The folder is closed to others already; the socket's own mode says so too.
  if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &info) != 0 ||
      ::listen(listenFd_, ListenBacklog) != 0) {
    // The text is made first, because the unlink and Close after it may change errno.
    error = Errno(("cannot listen on " + path_).c_str());
    ::unlink(path_.c_str());
    Close();
    return false;
  }
  // Remembers which file is ours, from the lstat after the bind, so that Close can tell it from a
  // later one at the same path.
  socketDevice_ = info.st_dev;
  socketInode_ = info.st_ino;

  // Device events are an extra: if they can't be had, that is reported, ueventFd_ stays -1 and the
  // server opens all the same.
  ueventFd_ =
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = 1;  // the kernel's own broadcasts
  socklen_t length = sizeof(local);
  if (ueventFd_ < 0 || ::bind(ueventFd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::getsockname(ueventFd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    Report(2, Errno("no sound device events"));
    CloseFd(ueventFd_);
  } else {
    // The bind left the port at 0, so the kernel chose one, and getsockname has read it back.
    ueventPort_ = local.nl_pid;
  }
  return true;
}

// Run never reads this counter, so the signal stays: a Stop before Run counts too, and a later Run
// on this object returns at once.
void ControlSocketServer::Stop() {
  const uint64_t one = 1;
  if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof(one)) < 0)
    Report(1, Errno("cannot signal the control socket's stop"));
}

// The socket file is removed while the lock is still held, and the lock is let go last, so a new
// server can't come in between.
void ControlSocketServer::Close() {
  for (int& fd : connections_)
    CloseFd(fd);
  connections_.clear();
  if (listenFd_ >= 0) {
    // Only our own socket: another server may have replaced it meanwhile.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
        info.st_ino == socketInode_)
      ::unlink(path_.c_str());
  }
  CloseFd(listenFd_);
  CloseFd(ueventFd_);
  ueventPort_ = 0;
  CloseFd(lockFd_);  // the lock file stays: removing it would race with the next server
}

void ControlSocketServer::Run() {
  if (listenFd_ < 0)
    return;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    // The loop below relies on this order: stop, listener and device events at 0 to 2, connections
    // from 3 on.
    fds.push_back({stopFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({ueventFd_, POLLIN, 0});  // a negative descriptor is skipped
    for (int fd : connections_)
      fds.push_back({fd, POLLIN | POLLRDHUP, 0});

    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      Report(1, Errno("control socket poll failed"));
      return;
    }
    if (fds[0].revents != 0)
      return;

    std::vector<int> keep;
    // Connections are served before new ones are accepted, so those that end in this round have
    // freed their places when AcceptConnections counts. One packet is read from each per round;
    // poll reports the rest again, and a busy client can't hold up the others.
    for (std::size_t i = 3; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || ServeConnection(fds[i].fd, fds[i].revents))
        keep.push_back(fds[i].fd);
      else
        ::close(fds[i].fd);
    }
    connections_ = std::move(keep);

    if (fds[1].revents != 0)
      AcceptConnections();
    if (fds[2].revents != 0)
      ReadDeviceEvents();
  }
}

void ControlSocketServer::AcceptConnections() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // EAGAIN means that the queue is empty and ends the loop quietly. An interrupted call or a
      // client that gave up while waiting is passed over, and the next one is tried.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        Report(2, Errno("control socket accept failed"));
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return;
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The kernel recorded the peer's user id when it connected, so the client can't simply claim
    // another.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != allowedUid_) {
      Report(2, "refused a connection of user id " + std::to_string(peer.uid) + " (process " +
                    std::to_string(peer.pid) + ")");
      ::close(fd);
      continue;
    }
    if (connections_.size() >= MaxConnections) {
      Report(2, "refused a connection: " + std::to_string(MaxConnections) + " are open");
      ::close(fd);
      continue;
    }
    connections_.push_back(fd);
  }
}

// False tells Run to close the descriptor; this method doesn't close it itself.
bool ControlSocketServer::ServeConnection(int fd, short revents) {
  if ((revents & POLLIN) == 0)
    return false;  // hung up or failed, nothing left to read

  char buffer[ReadSize];
  // With MSG_TRUNC the packet's full length is returned even when it doesn't fit. A packet of
  // ReadSize + 10 bytes gives the handler a view of ReadSize bytes and a size of ReadSize + 10,
  // from which it can see the cut.
  const ssize_t size = ::recv(fd, buffer, sizeof(buffer), MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return true;
    Report(3, Errno("control connection read failed"));
    return false;
  }
  // An empty read is the end of the connection once the peer has shut down; otherwise it is an
  // empty packet.
  if (size == 0 && (revents & (POLLRDHUP | POLLHUP)) != 0)
    return false;

  if (handlers_.onPacket)
    handlers_.onPacket(std::string_view(buffer, std::min(std::size_t(size), sizeof(buffer))),
                       std::size_t(size));

  // Sent after the handler has returned, whatever it made of the packet. MSG_NOSIGNAL turns a
  // departed peer into an error here, where SIGPIPE could end the process.
  if (::send(fd, "0", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
    Report(3, Errno("control connection left before its answer"));
    return false;
  }
  return true;
}

void ControlSocketServer::ReadDeviceEvents() {
  std::string buffer(UeventBufferSize, '\0');
  for (;;) {
    sockaddr_nl sender{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t size = ::recvmsg(ueventFd_, &message, MSG_DONTWAIT);
    if (size < 0) {
      // The kernel ran out of room and dropped events. One of them may have been a sound device,
      // so a change is assumed, and reading goes on with what is still queued.
      if (errno == ENOBUFS) {
        Report(3, "device events were lost; taking it as a sound device change");
        if (handlers_.onSoundDeviceChange)
          handlers_.onSoundDeviceChange();
        continue;
      }
      return;
    }
    // Messages from the kernel carry port 0; another process's socket has a port of its own.
    if (sender.nl_pid != 0) {
      Report(3, "ignored a device event that did not come from the kernel (port " +
                    std::to_string(sender.nl_pid) + ")");
      continue;
    }
    if ((message.msg_flags & MSG_TRUNC) == 0 &&
        IsSoundDeviceEvent(std::string_view(buffer.data(), std::size_t(size))) &&
        handlers_.onSoundDeviceChange)
      handlers_.onSoundDeviceChange();
  }
}

// The time limit holds for each step by itself, so connecting, sending and waiting together may
// take longer than timeoutMs. A limit of 1500 ms becomes 1 s and 500000 µs.
bool SendControlPacket(const std::string& path, std::string_view packet, int timeoutMs,
                       std::string& answer, std::string& error) {
  answer.clear();
  sockaddr_un address;
  if (!FillAddress(path, address, error))
    return false;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Errno("socket");
    return false;
  }
  // A connect to a full backlog blocks for the send time-out.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    error = Errno(("cannot connect to " + path).c_str());
  } else if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != ssize_t(packet.size())) {
    error = Errno("send");
  } else {
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, timeoutMs);
    char buffer[64];
    const ssize_t size = ready > 0 ? ::recv(fd, buffer, sizeof(buffer), 0) : -1;
    // Tested before size, which is -1 here as well: after a time-out errno says nothing about the
    // cause.
    if (ready == 0)
      error = "no answer in time";
    else if (size <= 0)
      error = size == 0 ? "closed without an answer" : Errno("recv");
    else {
      answer.assign(buffer, std::size_t(size));
      ok = true;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace talvox::platform
