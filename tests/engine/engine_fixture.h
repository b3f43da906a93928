// An engine for a test: settings hives of the test's own (written raw, as an administrator
// would), a per-user state folder of its own, the recording window, and the engine on top.
// EngineUnderTest is one engine with its window; a test may run several side by side (they share
// the settings).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/myopalmanager.h"
#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "ptlib/config.h"
#include "support/machine_lock.h"
#include "support/recording_window.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace enginetest {

class EngineUnderTest {
public:
  EngineUnderTest() = default;
  ~EngineUnderTest() { engine_.reset(); }  // before the window it posts to
  EngineUnderTest(const EngineUnderTest&) = delete;
  EngineUnderTest& operator=(const EngineUnderTest&) = delete;

  MyOpalManager& Engine() {
    if (!engine_)
      engine_ = std::make_unique<MyOpalManager>(&window_.Bridge());
    return *engine_;
  }
  void Post(PMessage* command) { Engine().GetCommandProcessor()->PostMsg(command); }
  // Starts the engine and waits for it to say so. Start and stop open and close the sound
  // devices, which can take long where the sound system's plug-ins look for their servers (and
  // longer under a sanitizer on a loaded machine): the limit only bounds a failing test.
  void Initialize() {
    size_t before = window_.Count("InitializeCompletedMessage");
    Post(new InitializeMsg);
    ASSERT_TRUE(window_.WaitForCount("InitializeCompletedMessage", before + 1, kStartLimit));
  }
  void Uninitialize() {
    size_t before = window_.Count("UnInitializeCompletedMessage");
    Post(new UnInitializeMsg);
    ASSERT_TRUE(window_.WaitForCount("UnInitializeCompletedMessage", before + 1, kStartLimit));
  }
  static constexpr std::chrono::milliseconds kStartLimit{60000};
  // The registration states the window has seen ("state/code"), once there are `count` of them
  // (or the limit has passed).
  std::vector<std::string>
  States(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    window_.WaitForCount("GuiRegistrationStateMessage", count, limit);
    EXPECT_TRUE(talvox::test::WaitForEngine(Engine()));
    window_.Flush();
    return window_.RegistrationStates();
  }
  // The call states the window has seen so far, in order.
  std::vector<int> States() {
    EXPECT_TRUE(talvox::test::WaitForEngine(Engine()));
    window_.Flush();
    std::vector<int> out;
    for (const std::string& e : window_.Events("GuiCallStateMessage ")) {
      size_t from = e.find(' ', sizeof("GuiCallStateMessage")) + 1;
      out.push_back(std::stoi(e.substr(from, e.find(' ', from) - from)));
    }
    return out;
  }
  // The call states of a call we placed, without its outgoing state (4): a callee that rings at
  // once may have its 180 handled before the call has been placed, and the engine then goes
  // straight to ringing.
  std::vector<int> StatesFromRinging() {
    std::vector<int> states = States();
    if (!states.empty() && states.front() == 4)
      states.erase(states.begin());
    return states;
  }
  // Whether the last call state seen becomes `state` within the limit.
  bool WaitForState(int state, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    return talvox::test::WaitUntil(
        [&] {
          std::vector<int> s = States();
          return !s.empty() && s.back() == state;
        },
        limit);
  }
  // Posts a call command as the window does and waits until the engine has handled it.
  void Command(int type, const PString& text = PString()) {
    Post(new CallMsg(type, text));
    ASSERT_TRUE(talvox::test::WaitForEngine(Engine()));
  }
  // The UDP port of the SIP listener (0 without one).
  WORD ListenerPort() {
    PSafePtr<MySipEndPoint> endpoint = Engine().GetSipEndPoint();
    if (endpoint.IsNULL() || endpoint->GetListenerCount() == 0)
      return 0;
    PIPSocket::Address ip;
    WORD port = 0;
    endpoint->GetListener(0)->GetLocalAddress().GetIpAndPort(ip, port);
    return port;
  }

  talvox::test::RecordingWindow window_;
  std::unique_ptr<MyOpalManager> engine_;
};

// The engine with a record of the keys it receives, whatever their form (INFO bodies, RFC 2833
// events). A test puts it in place with `engine_ = std::make_unique<KeyRecordingManager>(...)`
// before the engine is first used.
class KeyRecordingManager : public MyOpalManager {
public:
  using MyOpalManager::MyOpalManager;
  void OnUserInputString(OpalConnection& connection, const PString& value) override {
    Add(value.str());
    MyOpalManager::OnUserInputString(connection, value);
  }
  void OnUserInputTone(OpalConnection& connection, char tone, int duration) override {
    Add(std::string(1, tone));
    MyOpalManager::OnUserInputTone(connection, tone, duration);
  }
  std::string Keys() const {
    std::lock_guard<std::mutex> lock(keysMutex);
    return keys;
  }

private:
  void Add(const std::string& key) {
    std::lock_guard<std::mutex> lock(keysMutex);
    keys += key;
  }
  mutable std::mutex keysMutex;
  std::string keys;
};

class EngineFixture : public ::testing::Test, public EngineUnderTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(portRange_.Held()) << "another test run kept the SIP port range";
    SingletonBase::DeleteAll();
    // Quick SIP timings for answers on loopback.
    SetInt("SIP", "RetryTimeoutMin", 50);
    SetInt("SIP", "RetryTimeoutMax", 200);
    SetInt("SIP", "NonInviteTimeout", 1000);
    SetInt("SIP", "PduCleanUpTimeout", 100);
    // Headless: calls and tones go to a fake device that plays into nothing.
    SetText("Audio", "SoundPlayDevice", "Fake:null");
    SetText("Audio", "SoundRecordDevice", "Fake:null");
  }
  void TearDown() override {
    engine_.reset();
    SingletonBase::DeleteAll();
  }

  static PConfig Raw() { return PConfig(PConfig::Application, "Corrib", "Talvox"); }
  static void SetInt(const char* section, const char* key, int value) {
    ASSERT_TRUE(Raw().SetInteger(section, key, value));
  }
  static void SetText(const char* section, const char* key, const PString& value) {
    ASSERT_TRUE(Raw().SetString(section, key, value));
  }
  static Settings& Store() { return *Settings::Instance(); }
  // The account the engine registers with at start-up.
  static void SetAccount(const PString& registrars, const PString& login, const PString& password) {
    SetText("SIP", "SIPRegistrarAddress", registrars);
    Store().SetSipRegistrarLogin(login);
    Store().SetSipRegistrarPassword(password);
  }

  // The engine listens in 5060-7060, as the engines of other test runs on this machine do.
  talvox::test::MachineLock portRange_{"udp-5060-7060"};
  talvox::test::TempDir dir_{"engine"};
  talvox::test::ScopedEnv registryDir_{"TALVOX_REGISTRY_DIR", dir_.Path().c_str()};
  talvox::test::ScopedEnv stateDir_{"XDG_STATE_HOME", dir_.File("state").c_str()};
};

}  // namespace enginetest
