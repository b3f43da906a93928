// The control socket: how other programs of the same user reach the running phone, in place of
// a hidden window that takes text messages and system-wide notifications.
//
// Protocol, one request per packet:
// - An AF_UNIX SOCK_SEQPACKET socket at $XDG_RUNTIME_DIR/talvox/TalvoxApi; the folder is the
//   user's own with mode 0700, the socket has mode 0600. Without an absolute XDG_RUNTIME_DIR,
//   or with a folder that is not the user's or not 0700, there is no socket.
// - Each connection's peer is checked with SO_PEERCRED: only the one allowed user id is
//   served (root is not special); any other connection is closed at once.
// - A sender connects, sends packets and reads one answer packet "0" for each, once the packet
//   has been handled. A packet whose first byte is NUL is a notification: its name follows the
//   NUL. Any other packet is a text command. The receiver learns each packet's true size, also
//   of one longer than it reads.
// - At most 16 connections are served at a time; more are closed when they arrive.
// - One server per user: a lock file beside the socket, held for the server's life, tells a
//   live server from a socket file that a dead one left behind (which is then replaced).
//
// The same loop hears the kernel's device events (NETLINK_KOBJECT_UEVENT) and reports the sound
// devices that are added or removed. Only messages from the kernel itself count.
//
// Stopping goes through an eventfd of the server's own, which no other process can reach.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvox::platform {

// "$XDG_RUNTIME_DIR/talvox/TalvoxApi"; "" when XDG_RUNTIME_DIR is unset or not absolute.
std::string ControlSocketPath();

// A notification packet: NUL followed by the name.
std::string ControlNotification(const std::string& name);

// True for a kernel device event ("ACTION@DEVPATH" then NUL-separated KEY=VALUE fields) that
// adds or removes a device of the subsystem "sound".
bool IsSoundDeviceEvent(std::string_view message);

class ControlSocketServer {
public:
  static constexpr std::size_t MaxConnections = 16;
  // Bytes read of one packet; a longer one is cut (its true size is still reported).
  static constexpr std::size_t ReadSize = 1025;

  struct Handlers {
    // One packet: at most ReadSize of its bytes, and its true size.
    std::function<void(std::string_view bytes, std::size_t size)> onPacket;
    // A sound device was added or removed.
    std::function<void()> onSoundDeviceChange;
    // What happened that the owner may want to trace (1 = most important).
    std::function<void(int level, const std::string& text)> onReport;
  };

  ControlSocketServer(std::string path, uid_t allowedUid, Handlers handlers);
  // Closes whatever is open (Run must have returned).
  ~ControlSocketServer();
  ControlSocketServer(const ControlSocketServer&) = delete;
  ControlSocketServer& operator=(const ControlSocketServer&) = delete;

  // Makes the folder, takes the lock and listens. False, with the reason, when there is no
  // socket: no usable folder, another live server, or a system error.
  bool Open(std::string& error);

  // Serves connections and device events on the calling thread until Stop.
  void Run();

  // From any thread, also before Run: Run returns promptly (or at once).
  void Stop();

  // Removes the socket file (while it is still ours), releases the lock, closes everything.
  void Close();

  // The netlink port of the device-event socket (0 without one).
  unsigned DeviceEventPort() const { return ueventPort_; }

private:
  void AcceptConnections();
  // False when the connection is to be closed.
  bool ServeConnection(int fd, short revents);
  void ReadDeviceEvents();
  void Report(int level, const std::string& text) const;

  std::string path_;
  uid_t allowedUid_;
  Handlers handlers_;
  int stopFd_ = -1;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int ueventFd_ = -1;
  unsigned ueventPort_ = 0;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  std::vector<int> connections_;
};

// Connects to the socket at path, sends one packet and waits up to timeoutMs for the answer.
// True with the answer's bytes; false with the reason.
bool SendControlPacket(const std::string& path, std::string_view packet, int timeoutMs,
                       std::string& answer, std::string& error);

}  // namespace talvox::platform
