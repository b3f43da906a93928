#include "gui/main/failuretexts.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/translator.h"
#include "ptlibex/singleton.h"

namespace {

class FailureTextsTest : public ::testing::Test {
protected:
  void SetUp() override { SingletonBase::DeleteAll(); }
  void TearDown() override { SingletonBase::DeleteAll(); }

  RegistrationFailure about{"sip.example.net:5060", "alice", "/etc/talvox/machine.reg",
                            "/home/alice/.config/talvox/user.reg"};
};

// What a user reads for each cause: what happened and what to do, never the bare status name.
TEST_F(FailureTextsTest, RegistrationFailuresSayWhatHappenedAndWhatToDo) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {401, "The provider refused login 'alice' or its password."},
      {403, "The provider refused login 'alice' or its password."},
      {407, "The provider refused login 'alice' or its password."},
      {404, "The provider does not know login 'alice'. Check it."},
      {408, "Server sip.example.net:5060 does not answer. Trying again soon."},
      {503, "Server sip.example.net:5060 is not available now. Trying again soon."},
      {500, "Server sip.example.net:5060 failed (error 500). Trying again soon."},
      {606, "Server sip.example.net:5060 cannot be reached. Check the network."},
      // The name does not resolve: the name alone, not a status code.
      {703, "The server name sip.example.net could not be found. Trying again soon."},
      // The host has no route to the server: said as such, not as a server that is silent.
      {704, "This computer has no route to server sip.example.net:5060. Trying again soon."},
      {406, "Server sip.example.net:5060 refused the registration (error 406)."},
      {701, "Not registered: log in first."},
      {702, "No registrar address is set: the phone cannot register."},
      {0, ""},
      {200, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegistrationFailureText(c.code, about).str(), c.text) << c.code;
}

TEST_F(FailureTextsTest, CallFailuresSayWhatHappenedAndWhatToDo) {
  struct Case {
    int code;
    const char* sipText;
    const char* text;
  };
  const Case cases[] = {
      {404, "Not Found", "bob was not found. Check the number."},
      {604, "", "bob was not found. Check the number."},
      {486, "Busy Here", "bob is busy. Try again later."},
      {600, "", "bob is busy. Try again later."},
      {480, "", "bob cannot take calls now. Try again later."},
      {408, "Request Timeout", "bob did not answer in time. Try again later."},
      {603, "Decline", "bob declined the call."},
      {488, "Not Acceptable Here", "bob has no sound format in common with this phone."},
      {606, "Not Acceptable", "bob has no sound format in common with this phone."},
      {403, "Forbidden", "The provider does not allow calls to bob."},
      {502, "Bad Gateway", "The provider could not connect bob (error 502)."},
      {700, "", "A call is in progress already: hang it up first."},
      // The engine's own: the name of where the call goes was not found, not the number.
      {703, "sip.partner.example", "The server name sip.partner.example could not be found."},
      {704, "192.0.2.1", "This computer has no route to 192.0.2.1. Check the network."},
      {499, "Odd", "The call to bob failed: 499 Odd."},
      {499, "", "The call to bob failed: 499."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallFailureText(c.code, "bob", c.sipText).str(), c.text) << c.code;
}

// Every status a registrar or a far end may answer, and the engine's own codes, reads as a
// sentence of its own: no "Fail: ..." status name, no placeholder left over.
TEST_F(FailureTextsTest, NoCodeFallsBackToAStatusName) {
  for (int code = 300; code <= 704; ++code) {
    for (const PString& text :
         {RegistrationFailureText(code, about), CallFailureText(code, "bob", "Reason Phrase")}) {
      EXPECT_FALSE(text.IsEmpty()) << code;
      EXPECT_NE(text.Left(5), "Fail:") << code;
      EXPECT_EQ(text.Find('{'), P_MAX_INDEX) << code << ": " << text;
      EXPECT_EQ(text.Right(1), ".") << code << ": " << text;
    }
  }
}

// Sound devices name the device and the reason, both devices when neither opens; a translation
// replaces the sentence.
TEST_F(FailureTextsTest, SoundDevicesNameTheDeviceAndTheReason) {
  EXPECT_EQ(SoundDeviceFailureText(true, "PortAudio:USB", "Device unavailable").str(),
            "The microphone 'PortAudio:USB' could not be opened: Device unavailable");
  EXPECT_EQ(SoundDeviceFailureText(false, "PortAudio:USB", "Device unavailable").str(),
            "The speaker 'PortAudio:USB' could not be opened: Device unavailable");
  EXPECT_EQ(SoundDeviceFailureText(true, "", "No sound driver").str(),
            "No microphone was found on this computer.");
  EXPECT_EQ(SoundDeviceFailureText(false, "", "No sound driver").str(),
            "No speaker was found on this computer.");
  EXPECT_EQ(SoundDeviceFailureText(true, "PortAudio:USB", "").str(), "");

  // The sound layer's reasons name the device as well, whole or as its driver knows it: the
  // sentence names it once.
  struct Named {
    const char* device;
    const char* error;
    const char* reason;
  };
  const Named named[] = {
      {"PortAudio:USB Headset", "No sound device \"USB Headset\" for recording",
       "No sound device for recording"},
      {"Foo:bar", "No sound driver \"Foo\" for \"Foo:bar\"", "No sound driver \"Foo\""},
      {"Fake:wav,/tmp/a:b.wav", "Fake sound device \"wav,/tmp/a:b.wav\": no such file",
       "Fake sound device: no such file"},
      {"PortAudio:USB", "No sound device \"USB 2\" for recording",
       "No sound device \"USB 2\" for recording"},
  };
  for (const Named& row : named)
    EXPECT_EQ(SoundDeviceFailureText(true, row.device, row.error).str(),
              std::string("The microphone '") + row.device +
                  "' could not be opened: " + row.reason);

  // Both devices at once: each named, whatever fails.
  struct Both {
    SoundDeviceFault microphone, speaker;
    const char* text;
  };
  const Both both[] = {
      {{"", "none"}, {"", "none"}, "No microphone and no speaker were found on this computer."},
      {{"PortAudio:USB", "gone for recording"},
       {"PortAudio:USB", "gone for playing"},
       "The microphone and the speaker 'PortAudio:USB' could not be opened: gone for recording; "
       "gone for playing"},
      {{"A", "busy"},
       {"B", "busy"},
       "The microphone 'A' and the speaker 'B' could not be opened: busy"},
      {{"", "none"},
       {"B", "busy"},
       "No microphone was found on this computer.\nThe speaker 'B' could not be opened: busy"},
      {{"A", ""}, {"B", "busy"}, "The speaker 'B' could not be opened: busy"},
      {{"A", ""}, {"B", ""}, ""},
      {{"PortAudio:A", "No sound device \"A\" for recording"},
       {"PortAudio:B", "No sound device \"B\" for playing"},
       "The microphone 'PortAudio:A' and the speaker 'PortAudio:B' could not be opened: No sound "
       "device for recording; No sound device for playing"},
  };
  for (const Both& row : both)
    EXPECT_EQ(SoundDevicesFailureText(row.microphone, row.speaker).str(), row.text);

  Translator::Instance()->AddText("Sound::Failure",
                                  "The speaker '{DEVICE}' could not be opened: {REASON}",
                                  "Lautsprecher {DEVICE}: {REASON}");
  EXPECT_EQ(SoundDeviceFailureText(false, "X", "busy").str(), "Lautsprecher X: busy");
}

// The notice for a missing registrar names the setting and both settings files.
TEST_F(FailureTextsTest, TheNoRegistrarNoticeSaysWhereTheAddressGoes) {
  const std::string notice = NoRegistrarNotice(about).str();
  EXPECT_NE(notice.find("SIPRegistrarAddress"), std::string::npos) << notice;
  EXPECT_NE(notice.find("section SIP"), std::string::npos) << notice;
  EXPECT_NE(notice.find("/etc/talvox/machine.reg"), std::string::npos) << notice;
  EXPECT_NE(notice.find("/home/alice/.config/talvox/user.reg"), std::string::npos) << notice;
  EXPECT_EQ(notice.find("\\n"), std::string::npos) << notice;
  EXPECT_NE(notice.find("register.\n\nThe"), std::string::npos) << notice;
}

}  // namespace
