// The engine's window as tests see it: a window of the window stand-in, on a message loop of its
// own, behind the engine-to-window bridge (message WM_USER+100). Its procedure writes each event
// down by class and fields, on the window's thread, then hands it to the bridge with no window
// object as target, which runs the event (a trace line) and deletes it.
//
// Events read as one line each, the class name and the fields in order, blank-separated:
//   "GuiRegistrationStateMessage 1 1 200" (a failure with its server: "... 0 1 403 host:port"),
//   "GuiBalanceMessage 12.5 USD",
//   "GuiCallStateMessage <token> 7 <remote party> <reason> <sip code> <sip text>".
//
// Header-only: the test support library is linked before the engine into every test.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/guimessages.h"
#include "engine/myopalmanager.h"
#include "platform/window.h"
#include "platform/window_loop.h"
#include "ptlibex/msgqueue.h"
#include "support/wait.h"

namespace talvox::test {

class RecordingWindow {
public:
  static constexpr UINT kBridgeMessage = WM_USER + 100;

  RecordingWindow()
      : window_(loop_.CreateWindow([this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
          if (message != kBridgeMessage)
            return;
          Record(reinterpret_cast<PMessage*>(wParam));
          bridge_.ProcessMessage(wParam, lParam, nullptr);
        })),
        bridge_(window_, kBridgeMessage) {}

  ~RecordingWindow() {
    bridge_.SetWindow(nullptr);
    DestroyMessageWindow(window_);  // events still queued are deleted unprocessed
    // An event the loop's thread is writing down right now finishes before the members go.
    loop_.Flush();
  }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  PMsgQueueToMFC& Bridge() { return bridge_; }

  // Every event so far, or those whose line starts with `prefix` (a class name, or more).
  std::vector<std::string> Events(const std::string& prefix = std::string()) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& e : events_)
      if (e.rfind(prefix, 0) == 0)
        out.push_back(e);
    return out;
  }
  size_t Count(const std::string& prefix) const { return Events(prefix).size(); }
  // The registration states as "state/code", in order.
  std::vector<std::string> RegistrationStates() const {
    std::vector<std::string> out;
    for (const std::string& e : Events("GuiRegistrationStateMessage ")) {
      std::istringstream in(e.substr(28));
      int state = 0, useRegistrar = 0, code = 0;
      in >> state >> useRegistrar >> code;
      out.push_back(std::to_string(state) + "/" + std::to_string(code));
    }
    return out;
  }
  // The disconnected states heard of, each as its reason, SIP code and text ("19 703 host").
  std::vector<std::string> CallEnds() const {
    // Class, token, state, remote party, reason, SIP code and text, one blank apart: the remote
    // party may be empty or hold blanks (a caller's display name), the text may be empty.
    static const std::regex kState(R"(^\S+ \S+ (\d+) (.*?) (\d+) (\d+)(?: (.*))?$)");
    std::vector<std::string> ends;
    for (const std::string& e : Events("GuiCallStateMessage ")) {
      std::smatch m;
      if (std::regex_match(e, m, kState) && m[1] == std::to_string(MyOpalManager::CallDisconnected))
        ends.push_back(m[3].str() + " " + m[4].str() +
                       (m[5].length() == 0 ? "" : " " + m[5].str()));
    }
    return ends;
  }
  bool WaitForCount(const std::string& prefix, size_t count,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    return WaitUntil([&] { return Count(prefix) >= count; }, limit);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Returns once every event posted before the call has been written down.
  void Flush() { loop_.Flush(); }

  static std::string Describe(const PMessage& message) {
    std::ostringstream line;
    line << message.GetName();
    if (auto* m = dynamic_cast<const GuiCallStateMessage*>(&message))
      line << ' ' << m->token << ' ' << m->state << ' ' << m->remoteParty << ' ' << m->reason << ' '
           << m->sipCode << ' ' << m->sipText;
    else if (auto* m = dynamic_cast<const GuiRegistrationStateMessage*>(&message)) {
      line << ' ' << m->state << ' ' << m->useRegistrar << ' ' << m->code;
      if (!m->server.IsEmpty())
        line << ' ' << m->server;
    } else if (auto* m = dynamic_cast<const GuiBalanceMessage*>(&message))
      line << ' ' << m->balance << ' ' << m->prefix;
    else if (auto* m = dynamic_cast<const GuiCreditTimeMessage*>(&message))
      line << ' ' << m->seconds << ' ' << m->valid;
    else if (auto* m = dynamic_cast<const GuiRateMessage*>(&message))
      line << ' ' << m->rate << ' ' << m->valid;
    else if (auto* m = dynamic_cast<const GuiErrorMessage*>(&message))
      line << ' ' << m->code;
    else if (auto* m = dynamic_cast<const GuiSaveRemotePartyNumberMessage*>(&message))
      line << ' ' << m->number;
    else if (auto* m = dynamic_cast<const MakeCallMessage*>(&message))
      line << ' ' << m->number;
    else if (auto* m = dynamic_cast<const GuiNonceMessage*>(&message))
      line << ' ' << m->nonce;
    else if (auto* m = dynamic_cast<const GuiNoticeMessage*>(&message))
      line << ' ' << m->text;
    else if (auto* m = dynamic_cast<const GuiSoundDeviceMessage*>(&message))
      line << ' ' << (m->recording ? "recording" : "playing") << " '" << m->device << "' "
           << m->error;
    return line.str();
  }

private:
  void Record(const PMessage* message) {
    if (message == nullptr)
      return;
    std::string line = Describe(*message);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(line);
  }

  WindowMessageLoop loop_;
  HWND window_;
  PMsgQueueToMFC bridge_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Returns once the engine's command thread has run every command posted before the call.
inline bool WaitForEngine(MyOpalManager& engine,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  class Barrier : public PMessage {
  public:
    explicit Barrier(std::shared_ptr<std::atomic<bool>> done)
        : PMessage("Barrier"), done_(std::move(done)) {}
    void Process(PObject*) override { *done_ = true; }

  private:
    std::shared_ptr<std::atomic<bool>> done_;
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!engine.GetCommandProcessor()->PostMsg(new Barrier(done)))
    return false;
  return WaitUntil([&] { return done->load(); }, limit);
}

}  // namespace talvox::test
