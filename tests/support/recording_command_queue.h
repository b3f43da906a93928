// The engine's command queue as a sender of commands sees it, without an engine: each call
// command is written down as "<command type>:<token or number>" (CallMsg's numbering) and freed.
// A gate, when closed, holds the posting thread inside PostMsg until it is opened again.
//
// Header-only: the test support library is linked before the engine into every test.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/opalmessages.h"
#include "ptlibex/msgqueue.h"

namespace talvox::test {

class RecordingCommandQueue : public PMsgQueueProcessor {
public:
  RecordingCommandQueue() : PMsgQueueProcessor(nullptr) {}

  bool PostMsg(PMessage* message) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    gate_.wait(lock, [this] { return open_; });
    if (auto* call = dynamic_cast<CallMsg*>(message))
      commands_.push_back(std::to_string(call->GetType()) + ":" + call->GetTokenOrNumber().str());
    else
      commands_.push_back(message->GetName().str());
    delete message;
    return true;
  }

  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
  }

  // Holds posters from now on; Entered tells when one is held.
  void CloseGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    entered_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  bool Entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

private:
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = true;
  bool entered_ = false;
  std::vector<std::string> commands_;
};

}  // namespace talvox::test
