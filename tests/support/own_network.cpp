#include "support/own_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvox::test {

namespace {

std::string Failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

bool IsDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string EnterNetworkOfItsOwn() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0) {
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return Failed("mapping the user to root of the new user namespace");
  } else {
    const std::string userError = Failed("user, network and mount namespaces");
    if (uid != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      return userError + " (are user namespaces allowed? kernel.unprivileged_userns_clone, "
                         "user.max_user_namespaces)";
  }

  // Mounts made from here on stay in this process's view of the file system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Failed("making the mounts private");

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Failed("socket");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags |= IFF_UP;
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  std::string error = up ? std::string() : Failed("loopback device up");
  ::close(fd);
  return error;
}

std::string PrivateNetnsFolder() {
  if (IsDirectory("/run/netns")) {
    if (::mount("tmpfs", "/run/netns", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return Failed("tmpfs on /run/netns");
    return std::string();
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return Failed("tmpfs on /run");
  if (::mkdir("/run/netns", 0755) != 0)
    return Failed("/run/netns");
  return std::string();
}

}  // namespace talvox::test
