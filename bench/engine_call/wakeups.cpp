#include "wakeups.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

namespace bench {

namespace {

// The processor time a thread has had, in nanoseconds (the first figure of its schedstat).
long long CpuNs(const std::string& schedstatPath) {
  std::ifstream schedstat(schedstatPath);
  long long ns = 0;
  schedstat >> ns;
  return ns;
}

}  // namespace

ThreadSwitches ThreadSwitches::Read(int pid) {
  ThreadSwitches reading;
  reading.when = std::chrono::steady_clock::now();
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return reading;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    Thread thread;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0)
        thread.name = line.substr(line.find_first_not_of(" \t", 5));
      else if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
               line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        thread.switches += std::stoll(line.substr(line.find(':') + 1));
    }
    thread.cpuNs = CpuNs(tasks + "/" + entry->d_name + "/schedstat");
    reading.threads[std::stoi(entry->d_name)] = thread;
  }
  ::closedir(dir);
  return reading;
}

double ThreadSwitches::Seconds(const ThreadSwitches& earlier) const {
  return std::max(std::chrono::duration<double>(when - earlier.when).count(), 1e-3);
}

long long ThreadSwitches::Since(int tid, const Thread& thread,
                                const ThreadSwitches& earlier) const {
  auto was = earlier.threads.find(tid);
  return thread.switches - (was == earlier.threads.end() ? 0 : was->second.switches);
}

double ThreadSwitches::RatePerSecond(const ThreadSwitches& earlier) const {
  long long total = 0;
  for (const auto& [tid, thread] : threads)
    total += Since(tid, thread, earlier);
  return double(total) / Seconds(earlier);
}

std::string ThreadSwitches::Describe(const ThreadSwitches& earlier) const {
  std::vector<std::pair<double, std::string>> woke;
  for (const auto& [tid, thread] : threads) {
    const long long n = Since(tid, thread, earlier);
    if (n > 0)
      woke.emplace_back(double(n) / Seconds(earlier), thread.name + "/" + std::to_string(tid));
  }
  std::sort(woke.rbegin(), woke.rend());
  std::string text =
      "load average " + LoadAverage() + "; threads " + std::to_string(threads.size()) + "; woke";
  char rate[32];
  for (const auto& [perSecond, name] : woke) {
    std::snprintf(rate, sizeof rate, " %.2f/s", perSecond);
    text += " " + name + rate;
  }
  return text;
}

bool ThreadSwitches::Named(const std::string& name, const ThreadSwitches& earlier,
                           double& cpuSeconds, double& perSecond) const {
  long long ns = 0, switches = 0;
  bool found = false;
  for (const auto& [tid, thread] : threads) {
    auto was = earlier.threads.find(tid);
    if (thread.name != name || was == earlier.threads.end())
      continue;
    found = true;
    ns += thread.cpuNs - was->second.cpuNs;
    switches += thread.switches - was->second.switches;
  }
  cpuSeconds = double(ns) / 1e9;
  perSecond = double(switches) / Seconds(earlier);
  return found;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
