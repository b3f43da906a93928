#include "ptlib/resolver.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ptlib/ptime.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

namespace {

// Names are kept and compared without blanks around them and in lower case (RFC 4343).
std::string Key(const PString& name) {
  return name.Trim().ToLower().str();
}

// An address written as one, or "localhost" and the names below it, which always name the
// loopback address (RFC 6761 6.3): none of them is ever asked for.
bool AnswerOf(const std::string& key, PIPSocket::Address& address) {
  if (address.FromString(PString(key)))
    return true;
  constexpr std::string_view kLocal = "localhost";
  const std::string_view name(key);
  if (name == kLocal ||
      (name.size() > kLocal.size() + 1 && name.substr(name.size() - kLocal.size()) == kLocal &&
       name[name.size() - kLocal.size() - 1] == '.')) {
    address = PIPSocket::Address::GetLoopback();
    return true;
  }
  return false;
}

}  // namespace

struct PNameResolver::State {
  // One name being looked up (or waiting for a thread): who waits for its answer.
  struct Pending {
    std::vector<Callback> callbacks;
    bool done = false;
    Answer answer;
  };
  struct Kept {
    PIPSocket::Address address;
    PInt64 foundAt;
  };

  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::string, Kept> kept;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::deque<std::string> queue;  // names of pending waiting for a thread, in the order asked
  size_t threads = 0;             // look-up threads running

  // The kept answer for key, dropped when it is too old (under mutex).
  bool KeptAnswer(const std::string& key, PIPSocket::Address& address) {
    auto it = kept.find(key);
    if (it == kept.end())
      return false;
    if (PClock::TickMilliseconds() - it->second.foundAt >= PInt64(kMaxAgeSeconds) * 1000) {
      kept.erase(it);
      return false;
    }
    address = it->second.address;
    return true;
  }

  void Keep(const std::string& key, const PIPSocket::Address& address) {
    if (kept.find(key) == kept.end() && kept.size() >= kMaxNames) {
      auto oldest = kept.begin();
      for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->second.foundAt < oldest->second.foundAt)
          oldest = it;
      kept.erase(oldest);
    }
    kept[key] = Kept{address, PClock::TickMilliseconds()};
  }

  // The look-up of key, asked for now unless it is under way already (under mutex).
  std::shared_ptr<Pending> Ask(const std::string& key);

  // Find, or FindAfresh without `useKept`.
  Outcome Find(const PString& name, PIPSocket::Address& address, Callback done, bool useKept);
};

// Looks up the names of the queue one after the other until it is empty.
class PNameResolver::LookUpThread : public PThread {
  PCLASSINFO(LookUpThread, PThread);

public:
  explicit LookUpThread(PNameResolver::State& state)
      : PThread(65536, AutoDeleteThread, NormalPriority, "NameLookUp:%x"), state(state) {}

  void Main() override {
    for (;;) {
      std::string name;
      std::shared_ptr<PNameResolver::State::Pending> pending;
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.queue.empty()) {
          --state.threads;
          return;
        }
        name = state.queue.front();
        state.queue.pop_front();
        pending = state.pending[name];
      }
      PTRACE(4, "PTLib\tLooking up " << name);
      const PInt64 start = PClock::TickMilliseconds();
      Answer answer;
      answer.found = PIPSocket::GetHostAddress(PString(name), answer.address) != FALSE;
      const PInt64 took = PClock::TickMilliseconds() - start;
      if (answer.found)
        PTRACE(3, "PTLib\tName " << name << " is " << answer.address << " (" << took << " ms)");
      else
        PTRACE(2, "PTLib\tName " << name << " could not be found (" << took << " ms)");

      std::vector<Callback> callbacks;
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        pending->done = true;
        pending->answer = answer;
        callbacks.swap(pending->callbacks);
        auto it = state.pending.find(name);
        if (it != state.pending.end() && it->second == pending)
          state.pending.erase(it);
        if (answer.found)
          state.Keep(name, answer.address);
      }
      state.answered.notify_all();
      for (const Callback& done : callbacks)
        done(answer);
    }
  }

private:
  PNameResolver::State& state;
};

PNameResolver::PNameResolver() : state(new State) {}

PNameResolver::~PNameResolver() {
  delete state;
}

PNameResolver& PNameResolver::Instance() {
  static PNameResolver* const instance = new PNameResolver;
  return *instance;
}

std::shared_ptr<PNameResolver::State::Pending> PNameResolver::State::Ask(const std::string& key) {
  std::shared_ptr<Pending>& look = pending[key];
  if (!look) {
    look = std::make_shared<Pending>();
    queue.push_back(key);
    if (threads < kMaxLookUps) {
      ++threads;
      (new LookUpThread(*this))->Resume();
    }
  }
  return look;
}

PNameResolver::Outcome PNameResolver::State::Find(const PString& name, PIPSocket::Address& address,
                                                  Callback done, bool useKept) {
  const std::string key = Key(name);
  if (key.empty())
    return Unusable;
  if (AnswerOf(key, address))
    return Found;
  if (key[0] == '[')
    return Unusable;

  std::lock_guard<std::mutex> lock(mutex);
  if (useKept && KeptAnswer(key, address))
    return Found;
  std::shared_ptr<Pending> pending = Ask(key);
  if (done)
    pending->callbacks.push_back(std::move(done));
  return Asked;
}

PNameResolver::Outcome PNameResolver::Find(const PString& name, PIPSocket::Address& address,
                                           Callback done) {
  return state->Find(name, address, std::move(done), true);
}

PNameResolver::Outcome PNameResolver::FindAfresh(const PString& name, PIPSocket::Address& address,
                                                 Callback done) {
  return state->Find(name, address, std::move(done), false);
}

bool PNameResolver::Known(const PString& name, PIPSocket::Address& address) {
  const std::string key = Key(name);
  if (key.empty())
    return false;
  if (AnswerOf(key, address))
    return true;
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->KeptAnswer(key, address);
}

bool PNameResolver::Resolve(const PString& name, PIPSocket::Address& address) {
  const std::string key = Key(name);
  if (key.empty())
    return false;
  if (AnswerOf(key, address))
    return true;
  if (key[0] == '[')
    return false;

  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->KeptAnswer(key, address))
    return true;
  std::shared_ptr<State::Pending> pending = state->Ask(key);
  state->answered.wait(lock, [&] { return pending->done; });
  address = pending->answer.address;
  return pending->answer.found;
}

void PNameResolver::Forget(const PString& name) {
  const std::string key = Key(name);
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->kept.erase(key) > 0)
    PTRACE(3, "PTLib\tThe address found for " << key << " is not used any more");
}

void PNameResolver::ForgetAll() {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->kept.clear();
}
