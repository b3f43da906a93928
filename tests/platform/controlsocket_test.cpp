#include "platform/controlsocket.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/own_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using talvox::platform::ControlNotification;
using talvox::platform::ControlSocketPath;
using talvox::platform::ControlSocketServer;
using talvox::platform::IsSoundDeviceEvent;
using talvox::platform::SendControlPacket;
using talvox::test::TempDir;
using talvox::test::WaitUntil;

// Only a process with the network's administrator rights may send a device event to another
// process (the device-event test fakes one): the program runs in a network of its own.
::testing::Environment* const ownNetwork =
    ::testing::AddGlobalTestEnvironment(new talvox::test::NetworkOfItsOwn());

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// A server on a thread of its own, writing down what it hears.
class Served {
public:
  explicit Served(const std::string& path, uid_t allowed = ::getuid())
      : server_(path, allowed,
                {[this](std::string_view bytes, std::size_t size) {
                   std::unique_lock<std::mutex> lock(mutex_);
                   packets_.emplace_back(bytes);
                   sizes_.push_back(size);
                   held_.wait(lock, [this] { return !hold_; });
                 },
                 [this] { ++deviceChanges_; },
                 [this](int level, const std::string& text) {
                   std::lock_guard<std::mutex> lock(mutex_);
                   reports_.push_back(std::to_string(level) + " " + text);
                 }}) {}
  ~Served() {
    Release();
    server_.Stop();
    if (thread_.joinable())
      thread_.join();
  }

  bool Open() {
    if (!server_.Open(error_))
      return false;
    thread_ = std::thread([this] { server_.Run(); });
    return true;
  }
  const std::string& Error() const { return error_; }
  ControlSocketServer& Server() { return server_; }

  std::vector<std::string> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  bool Reported(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& r : reports_)
      if (r.find(what) != std::string::npos)
        return true;
    return false;
  }
  bool WaitReported(const std::string& what) {
    return WaitUntil([&] { return Reported(what); });
  }
  int DeviceChanges() const { return deviceChanges_; }

  // Packets wait in the handler until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = false;
    }
    held_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable held_;
  bool hold_ = false;
  std::vector<std::string> packets_;
  std::vector<std::size_t> sizes_;
  std::vector<std::string> reports_;
  std::atomic<int> deviceChanges_{0};
  std::string error_;
  ControlSocketServer server_;
  std::thread thread_;
};

std::string Send(const std::string& path, const std::string& packet, std::string* error = nullptr) {
  std::string answer, why;
  SendControlPacket(path, packet, 5000, answer, why);
  if (error != nullptr)
    *error = why;
  return answer;
}

// A socket file whose server is gone, as a crashed instance leaves it.
void LeaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

class ControlSocketTest : public ::testing::Test {
protected:
  TempDir runtime_{"ctlsock"};
  std::string folder_ = runtime_.Path() + "/talvox";
  std::string path_ = folder_ + "/TalvoxApi";
};

TEST_F(ControlSocketTest, PathFollowsTheRuntimeFolder) {
  struct Case {
    const char* runtime;
    std::string path;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/talvox/TalvoxApi"},
      {"/run/user/1000/", "/run/user/1000/talvox/TalvoxApi"},
      {"relative/dir", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    talvox::test::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(ControlSocketPath(), c.path) << (c.runtime ? c.runtime : "(unset)");
  }
}

TEST_F(ControlSocketTest, OpensOnlyInAFolderOfTheUserClosedToOthers) {
  {
    Served served(path_);
    ASSERT_TRUE(served.Open()) << served.Error();
    EXPECT_EQ(ModeOf(folder_) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(ModeOf(path_)));
    EXPECT_EQ(ModeOf(path_) & 0777, 0600u);
  }
  EXPECT_EQ(ModeOf(path_), 0u) << "the socket goes with its server";

  // A folder open to others, a link in the folder's place, a file where the socket goes.
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  Served open(path_);
  EXPECT_FALSE(open.Open());
  EXPECT_NE(open.Error().find("0700"), std::string::npos) << open.Error();
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);

  TempDir elsewhere("ctlsock-other");
  const std::string linked = elsewhere.Path() + "/talvox";
  ASSERT_EQ(::symlink(folder_.c_str(), linked.c_str()), 0);
  Served throughLink(linked + "/TalvoxApi");
  EXPECT_FALSE(throughLink.Open());

  ASSERT_TRUE(talvox::test::WriteText(path_, "not a socket"));
  Served blocked(path_);
  EXPECT_FALSE(blocked.Open());
  EXPECT_EQ(talvox::test::ReadText(path_), "not a socket");

  Served nowhere("");
  EXPECT_FALSE(nowhere.Open());
}

TEST_F(ControlSocketTest, StaleSocketIsReplacedLiveOneKept) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  LeaveStaleSocket(path_);
  Served first(path_);
  ASSERT_TRUE(first.Open()) << first.Error();
  EXPECT_TRUE(first.Reported("stale"));
  EXPECT_EQ(Send(path_, "SHOW"), "0");

  Served second(path_);
  EXPECT_FALSE(second.Open());
  EXPECT_NE(second.Error().find("another instance"), std::string::npos) << second.Error();
  EXPECT_EQ(Send(path_, "SHOW"), "0") << "the live socket still serves";
  EXPECT_EQ(first.Packets().size(), 2u);
}

TEST_F(ControlSocketTest, EveryPacketIsAnsweredWithItsTrueSize) {
  Served served(path_);
  ASSERT_TRUE(served.Open()) << served.Error();
  const std::string sent[] = {
      "CALL 0123",
      std::string(1024, 'a'),
      std::string(1025, 'b'),
      std::string(65536, 'c'),
      std::string("CALL 01\0"
                  "23",
                  10),
      ControlNotification("Corrib_Close"),
      "\xff\xfe non-UTF-8",
      "",
  };
  for (const std::string& packet : sent)
    EXPECT_EQ(Send(path_, packet), "0") << packet.size();

  const std::vector<std::size_t> sizes = served.Sizes();
  const std::vector<std::string> packets = served.Packets();
  ASSERT_EQ(sizes.size(), std::size(sent));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], sent[i].size());
    EXPECT_EQ(packets[i], sent[i].substr(0, ControlSocketServer::ReadSize));
  }
}

TEST_F(ControlSocketTest, AnotherUserIsRefused) {
  // The server allows a user id that is not ours, so our own connection stands for a stranger's.
  Served served(path_, ::getuid() + 1);
  ASSERT_TRUE(served.Open()) << served.Error();
  std::string error;
  EXPECT_EQ(Send(path_, "SHOW", &error), "");
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(
      served.WaitReported("2 refused a connection of user id " + std::to_string(::getuid())));
  EXPECT_TRUE(served.Packets().empty());
}

TEST_F(ControlSocketTest, BadPeersDoNotStopTheServer) {
  Served served(path_);
  ASSERT_TRUE(served.Open()) << served.Error();

  // A silent peer keeps its connection; others are served meanwhile.
  int silent = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(Send(path_, "one"), "0");

  // A peer that leaves before its answer.
  served.Hold();
  int leaving = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(::connect(leaving, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::send(leaving, "two", 3, 0), 3);
  ASSERT_TRUE(WaitUntil([&] { return served.Packets().size() == 2; }));
  ::close(leaving);
  served.Release();
  EXPECT_TRUE(served.WaitReported("left before its answer"));

  // A crowd larger than the server serves at once.
  std::vector<std::future<std::string>> crowd;
  for (int i = 0; i < 100; ++i)
    crowd.push_back(std::async(std::launch::async, [&] { return Send(path_, "crowd"); }));
  int answered = 0;
  for (auto& f : crowd)
    answered += f.get() == "0";
  EXPECT_GT(answered, 0);
  ::close(silent);

  EXPECT_EQ(Send(path_, "after"), "0");
  EXPECT_EQ(served.Packets().back(), "after");
}

// Sixteen connections are served at once; one more is closed as soon as it comes, and once one
// of the sixteen has gone a new connection is served again.
TEST_F(ControlSocketTest, SixteenConnectionsAtOnceAndAFurtherOneClosedAtOnce) {
  Served served(path_);
  ASSERT_TRUE(served.Open()) << served.Error();
  auto connect = [&] {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    timeval limit{5, 0};  // only bounds a failing test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // What a connection reads next: the answer, or "" once the server has closed it.
  auto answer = [](int fd) {
    char buffer[16];
    const ssize_t size = ::recv(fd, buffer, sizeof(buffer), 0);
    return size > 0 ? std::string(buffer, size_t(size)) : std::string();
  };

  std::vector<int> open;
  for (std::size_t i = 0; i < ControlSocketServer::MaxConnections; ++i) {
    const int fd = connect();
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    ASSERT_EQ(::send(fd, "SHOW", 4, 0), 4);
    EXPECT_EQ(answer(fd), "0") << "connection " << i + 1;
  }
  const int further = connect();
  ASSERT_GE(further, 0);
  EXPECT_EQ(answer(further), "");
  EXPECT_TRUE(served.WaitReported("2 refused a connection: 16 are open"));
  ::close(further);

  ::close(open.front());
  open.erase(open.begin());
  // The server notices the close on its next turn: until then a new connection is refused.
  EXPECT_TRUE(WaitUntil([&] { return Send(path_, "again") == "0"; }));
  for (int fd : open)
    ::close(fd);
}

TEST_F(ControlSocketTest, StopEndsTheLoopAlsoBeforeItRuns) {
  ControlSocketServer server(path_, ::getuid(), {});
  std::string error;
  ASSERT_TRUE(server.Open(error)) << error;
  server.Stop();
  server.Run();  // returns at once
  server.Close();
  EXPECT_EQ(ModeOf(path_), 0u);
}

// A kernel device event: its fields joined by NUL bytes, as the kernel sends them.
std::string Uevent(std::initializer_list<std::string> fields, bool closingNul = true) {
  std::string message;
  for (const std::string& field : fields)
    message += field + '\0';
  if (!closingNul && !message.empty())
    message.pop_back();
  return message;
}

TEST(SoundDeviceEvents, OnlyAddedOrRemovedSoundDevicesCount) {
  struct Case {
    std::string message;
    bool sound;
  } cases[] = {
      {Uevent({"add@/devices/pci0000:00/sound/card1", "ACTION=add", "DEVPATH=/devices/x",
               "SUBSYSTEM=sound", "SEQNUM=12"}),
       true},
      {Uevent({"remove@/devices/sound/card1", "ACTION=remove", "SUBSYSTEM=sound"}), true},
      {Uevent({"add@/x", "SUBSYSTEM=sound", "ACTION=add"}, false), true},
      {Uevent({"change@/devices/sound/card1", "ACTION=change", "SUBSYSTEM=sound"}), false},
      {Uevent({"add@/devices/usb1/1-1", "ACTION=add", "SUBSYSTEM=usb"}), false},
      // udev's re-broadcast of the same event, not the kernel's own form.
      {Uevent({"libudev", "ACTION=add", "SUBSYSTEM=sound"}), false},
      {Uevent({"add@/x", "SUBSYSTEM=sound2", "ACTION=add"}), false},
      {Uevent({"add@/x", "ACTION=add"}), false},
      {"add@/devices/sound/card1", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSoundDeviceEvent(c.message), c.sound) << c.message;
}

TEST_F(ControlSocketTest, DeviceEventFromAProcessIsIgnored) {
  Served served(path_);
  ASSERT_TRUE(served.Open()) << served.Error();
  const unsigned port = served.Server().DeviceEventPort();
  ASSERT_NE(port, 0u) << "no device-event socket";

  int fake = ::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(fake, 0);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  const std::string event = Uevent({"add@/devices/sound/card9", "ACTION=add", "SUBSYSTEM=sound"});
  ASSERT_EQ(
      ::sendto(fake, event.data(), event.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
      ssize_t(event.size()));
  ::close(fake);
  EXPECT_TRUE(served.WaitReported("did not come from the kernel"));
  EXPECT_EQ(served.DeviceChanges(), 0);
}

}  // namespace
