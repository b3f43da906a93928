// A SIP endpoint for tests that keeps what it is told about registrations as lines of text
// ("registered <host> <user> <wasRegistering>", "failed <host> <user> <code> <wasRegistering>"),
// each with the time it came. A test's own endpoint adds further hooks with Add.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "opal/manager.h"
#include "sip/sipep.h"

namespace siptest {

class RecordingEndPoint : public SIPEndPoint {
public:
  struct Event {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  explicit RecordingEndPoint(OpalManager& manager) : SIPEndPoint(manager) {}

  void OnRegistrationFailed(const PString& host, const PString& user, SIP_PDU::StatusCodes reason,
                            BOOL wasRegistering) override {
    Add("failed " + host.str() + " " + user.str() + " " + std::to_string(reason) + " " +
        std::to_string(wasRegistering));
  }
  void OnRegistered(const PString& host, const PString& user, BOOL wasRegistering) override {
    Add("registered " + host.str() + " " + user.str() + " " + std::to_string(wasRegistering));
  }

  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const Event& e : TimedEvents())
      out.push_back(e.text);
    return out;
  }
  std::vector<Event> TimedEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // The keep-alive timer at another period (the endpoint starts it at construction).
  void RunNATBindingEvery(const PTimeInterval& period) {
    SetNATBindingTimeout(period);
    natBindingTimer.RunContinuous(period);
  }

protected:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({text, std::chrono::steady_clock::now()});
  }

private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace siptest
