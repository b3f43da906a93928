#include "interop/support/peer_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace interop {

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& logFile,
                        std::string& error) {
  Stop();
  if (argv.empty()) {
    error = "no program given";
    return false;
  }
  logPath = logFile;
  exitStatus = -1;

  // A pipe closed on exec tells the parent whether execvp worked.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }

  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t parent = getpid();
  // The kernel's signal on the parent's death comes when the thread that forked ends, not the
  // process: only a peer started from the test's main thread can have it.
  const bool fromMainThread = gettid() == parent;
  const pid_t child = fork();
  if (child < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(status_pipe[0]);
    close(status_pipe[1]);
    return false;
  }
  if (child == 0) {
    close(status_pipe[0]);
    setpgid(0, 0);
    // A peer ends with the test that started it, also one ended by Ctrl-C or a crash before its
    // destructors ran: in a process group of its own the terminal's signal does not reach it,
    // and a registrar or a phone left running would hold its ports on the machine.
    if (fromMainThread) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent)
        _exit(127);
    }
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      close(log);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0)
      dup2(null, STDIN_FILENO);
    execvp(args[0], args.data());
    const int err = errno;
    (void)!write(status_pipe[1], &err, sizeof err);
    _exit(127);
  }

  close(status_pipe[1]);
  int execErr = 0;
  const ssize_t n = read(status_pipe[0], &execErr, sizeof execErr);
  close(status_pipe[0]);
  pid = child;
  if (n == sizeof execErr) {
    Wait(std::chrono::milliseconds(1000));
    pid = -1;
    error = "cannot run " + argv[0] + ": " + std::strerror(execErr);
    return false;
  }

  // Give it a moment: a peer that dies at once (bad configuration, port in use) is a failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!IsRunning()) {
    error = argv[0] + " exited at once (status " + std::to_string(exitStatus) + "): " + ReadLog();
    return false;
  }
  return true;
}

bool PeerProcess::IsRunning() {
  if (pid <= 0)
    return false;
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == 0)
    return true;
  if (r == pid)
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid = -1;
  return false;
}

int PeerProcess::Wait(std::chrono::milliseconds timeout) {
  if (!talvox::test::WaitUntil([this] { return !IsRunning(); }, timeout))
    return -1;
  return exitStatus;
}

void PeerProcess::Stop(std::chrono::milliseconds grace) {
  if (!IsRunning())
    return;
  kill(-pid, SIGTERM);  // the whole process group: kamailio forks its workers
  kill(pid, SIGTERM);
  if (Wait(grace) < 0 && pid > 0) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    Wait(std::chrono::milliseconds(2000));
  }
  pid = -1;
}

std::string PeerProcess::ReadLog() const {
  return talvox::test::ReadText(logPath);
}

bool UdpProbe(unsigned port, const std::string& payload, std::chrono::milliseconds timeout,
              std::string* answer, const std::string& host) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = inet_addr(host.c_str());
  bool ok = false;
  if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      ssize_t(payload.size())) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) == 1) {
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        ok = true;
        if (answer)
          answer->assign(buf, size_t(n));
      }
    }
  }
  close(fd);
  return ok;
}

bool WaitForUdpPeer(unsigned port, const std::string& payload, std::chrono::milliseconds deadline,
                    const std::string& host) {
  return talvox::test::WaitUntil(
      [&] { return UdpProbe(port, payload, std::chrono::milliseconds(200), nullptr, host); },
      deadline, std::chrono::milliseconds(0));
}

std::string SipOptionsProbe(unsigned port, const std::string& host) {
  std::ostringstream m;
  m << "OPTIONS sip:" << host << ":" << port << " SIP/2.0\r\n"
    << "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK-probe-" << std::rand() << "\r\n"
    << "From: <sip:probe@127.0.0.1>;tag=probe\r\n"
    << "To: <sip:" << host << ":" << port << ">\r\n"
    << "Call-ID: probe-" << std::rand() << "@127.0.0.1\r\n"
    << "CSeq: 1 OPTIONS\r\n"
    << "Max-Forwards: 70\r\n"
    << "Content-Length: 0\r\n\r\n";
  return m.str();
}

}  // namespace interop
