// What the engine names and prints: the state and status texts (through the translator), the
// print-outs of the commands and the events in the queue traces, the events' behaviour without a
// window, and the reading of billing figures from header values.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "engine/billing.h"
#include "engine/guimessages.h"
#include "engine/opalmessages.h"
#include "engine/statustexts.h"
#include "engine/translator.h"
#include "support/trace_capture.h"

namespace {

// Streams through the base reference, so the text comes from the message's own print-out although
// this helper knows nothing of its class.
std::string Printed(const PObject& object) {
  std::ostringstream out;
  out << object;
  return out.str();
}

// The print-out with the object's address (always last) cut off.
std::string WithoutAddress(const PObject& object) {
  std::string text = Printed(object);
  std::ostringstream address;
  address << static_cast<const void*>(&object);
  // The last match is taken, because a text inside the message could hold the same digits earlier
  // on.
  size_t at = text.rfind(address.str());
  // EXPECT and not ASSERT, since GoogleTest's ASSERT macros can't be used in a function that
  // returns a value. The test therefore goes on after a miss, and the npos case needs its own
  // branch below: erase at npos would throw std::out_of_range. On a hit just the address goes and
  // what follows it stays, such as the closing bracket of PMessage[InitializeMsg:].
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? text : text.erase(at, address.str().size());
}

// Deleting the singletons after each test drops the texts it gave the translator. Without that,
// "Angemeldet" could turn up in a later test that expects the English "Registered".
class EngineTextsTest : public ::testing::Test {
protected:
  void TearDown() override { SingletonBase::DeleteAll(); }
};

TEST_F(EngineTextsTest, StateNamesAndStatusTexts) {
  // State 7 is a gap between named states, 9 is the first value past them and UINT_MAX the largest
  // possible one. All three must give the fallback name and not read outside a table.
  struct CallCase {
    unsigned state;
    const char* name;
  } callCases[] = {{0, "Idle"},          {1, "Incoming call"},       {2, "Answering call"},
                   {3, "Proceding"},     {4, "Outgoing call"},       {5, "Ringing"},
                   {6, "Connected"},     {7, "Unknown state"},       {8, "Disconnected"},
                   {9, "Unknown state"}, {UINT_MAX, "Unknown state"}};
  for (const CallCase& c : callCases)
    EXPECT_EQ(GetCallStateName(c.state), c.name) << c.state;

  struct RegCase {
    unsigned state;
    const char* text;
  } regCases[] = {{0, "Not registered"},
                  {1, "Registering"},
                  {2, "Unregistering"},
                  {3, "Registered"},
                  {4, "Unknown state"}};
  for (const RegCase& c : regCases)
    EXPECT_EQ(GetRegistrationStateText(c.state), c.text) << c.state;

  // Codes 0 and 200 give an empty text, and 100 gives one without the "Fail:" prefix. 406 and 606
  // share a text, while 605 shows that an unlisted neighbour gets the general one. 700 and 701 lie
  // above the SIP range, which ends at 699, and still have texts of their own. The comparison is
  // exact, spelling included.
  struct CodeCase {
    int code;
    const char* text;
  } codeCases[] = {
      {0, ""},
      {200, ""},
      {100, "Trying"},
      {401, "Fail: UnAuthorised"},
      {406, "Fail: Not Acceptable"},
      {606, "Fail: Not Acceptable"},
      {408, "Fail: Request Timeout Expired"},
      {699, "Fail: Max Status Code"},
      {700, "Fail: All ports is use. Hangup first."},
      {701, "Fail: Login on server first"},
      {412, "Fail: Unknown error"},
      {422, "Fail: Unknown error"},
      {490, "Fail: Unknown error"},
      {599, "Fail: Unknown error"},
      {605, "Fail: Unknown error"},
      {-1, "Fail: Unknown error"},
  };
  // The code is streamed into the failure message to tell which row failed; EXPECT lets the
  // remaining rows run.
  for (const CodeCase& c : codeCases)
    EXPECT_EQ(GetSipStatusText(c.code), c.text) << c.code;
}

TEST_F(EngineTextsTest, TranslatedTextsComeFromTheirOwnSections) {
  // A translation is found by its section together with the English text, so rewording an English
  // text also cuts it off from its translations. The last two entries are decoys: "Registered"
  // under the errors and "Connected" under the registrar states must not show up in the results
  // below.
  Translator& translator = *Translator::Instance();
  translator.AddText("SIP::RegistrarState", "Registered", "Angemeldet");
  translator.AddText("SIP::Errors", "Fail: Forbidden", "Fehler: Verboten \xe2\x9c\x97");
  translator.AddText("SIP::Errors", "Registered", "wrong section");
  translator.AddText("SIP::RegistrarState", "Connected", "wrong function");

  EXPECT_EQ(GetRegistrationStateText(3), "Angemeldet");
  EXPECT_EQ(GetSipStatusText(403), "Fehler: Verboten \xe2\x9c\x97");
  // State 1 has no entry here, so the English text itself comes back.
  EXPECT_EQ(GetRegistrationStateText(1), "Registering");
  EXPECT_EQ(GetCallStateName(6), "Connected") << "call-state names are never translated";
  // The print-out goes through the translator as well. rfind with position 0 can match at the
  // start alone, so the result 0 means "begins with", and the address at the end doesn't matter.
  EXPECT_EQ(Printed(GuiRegistrationStateMessage(3, TRUE, 200))
                .rfind("GuiRegistrationState(Angemeldet):", 0),
            0u);
}

TEST_F(EngineTextsTest, CommandPrintOuts) {
  struct Case {
    std::unique_ptr<PMessage> message;
    std::string printed;  // without the address at the end
  };
  // Type 4 drops its text, and types outside 0 to 4 print as unsigned hex, so -1 becomes
  // 0xffffffff. A key is shown as one star, whichever it was. The password is shown as four stars
  // whether it is empty, 7 characters or 303 long, so not even its length can be read. The longest
  // one ends in the same characters that close the print-out, which must not upset the masking.
  Case cases[] = {
      {std::make_unique<CallMsg>(0, "tok-1"), "AnswerCall(tok-1):"},
      {std::make_unique<CallMsg>(1, "tok-1"), "RejectCall(tok-1):"},
      {std::make_unique<CallMsg>(2, "5551234"), "MakeCall(5551234):"},
      {std::make_unique<CallMsg>(3, "tok-2"), "HangupCall(tok-2):"},
      {std::make_unique<CallMsg>(4, "ignored"), "ClearAllCalls:"},
      {std::make_unique<CallMsg>(-1, ""), "Unknown(0xffffffff):"},
      {std::make_unique<CallMsg>(5, ""), "Unknown(0x5):"},
      {std::make_unique<SendDTMFMsg>('7'), "SendDTMF(*):"},
      {std::make_unique<SendDTMFMsg>('#'), "SendDTMF(*):"},
      {std::make_unique<SIPRegisterMsg>("a.example;b.example", "alice", "alice-auth", "s3cr3t!",
                                        "realm", 5070),
       "SipRegister('a.example;b.example', 'alice', 'alice-auth', '****', 'realm'):"},
      {std::make_unique<SIPRegisterMsg>("h", "u", "u", "", "", 0),
       "SipRegister('h', 'u', 'u', '****', ''):"},
      {std::make_unique<SIPRegisterMsg>("h", "u", "u", std::string(300, 'p') + "'):", "", 0),
       "SipRegister('h', 'u', 'u', '****', ''):"},
      {std::make_unique<SIPUnRegisterMsg>("h.example", "bob", 5070),
       "SipUnregister(h.example, bob):"},
      {std::make_unique<SIPSetStunMsg>("stun1;stun2:3479"), "SIPSetStunMsg(stun1;stun2:3479):"},
      {std::make_unique<SIPSetStunMsg>(""), "SIPSetStunMsg():"},
      {std::make_unique<InitializeMsg>(), "PMessage[InitializeMsg:]"},
      {std::make_unique<UnInitializeMsg>(), "PMessage[UnInitializeMsg:]"},
  };
  // The rows are taken by reference because a unique_ptr can't be copied.
  for (const Case& c : cases) {
    // The object's address is cut off first: its hex digits may spell anything.
    const std::string text = WithoutAddress(*c.message);
    EXPECT_EQ(text, c.printed);
    // These searches overlap with the comparison above, but they don't depend on the table: if
    // someone updates an expected text to one that shows a password or the port, they still fail.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("pppp"), std::string::npos);
    EXPECT_EQ(text.find("5070"), std::string::npos) << "the port is not printed";
  }
}

// A command whose target is not the engine reports a null pointer and does nothing.
TEST_F(EngineTextsTest, CommandsWithoutAnEngineOnlyReport) {
  // Collects the assertion reports so that the test can count them: four commands with a wrong
  // target, four reports.
  PAssertCapture asserts;
  PObject notAnEngine;
  CallMsg(4, "").Process(nullptr);
  // This target is not null but has the wrong type, so a plain null check in the command would not
  // be enough.
  SIPRegisterMsg("h", "u", "u", "p", "", 0).Process(&notAnEngine);
  InitializeMsg().Process(nullptr);
  SendDTMFMsg('1').Process(nullptr);
  // ASSERT stops the test on a wrong count, so Text(0) is not asked for when there is no report.
  ASSERT_EQ(asserts.Count(), 4u);
  EXPECT_NE(asserts.Text(0).find("opalmessages.cpp"), std::string::npos) << asserts.Text(0);
}

TEST_F(EngineTextsTest, EventPrintOutsAndNoWindow) {
  struct Case {
    std::unique_ptr<PMessage> message;
    std::string printed;
    std::string noWindowTrace;
  };
  // The rows also fix what a print-out leaves out. A call state shows its name and the remote
  // party, but not the token, reason, SIP code or SIP text. A credit time drops its valid flag,
  // while a rate spells it out. The currency stands directly before the amount, as in USD12.5, and
  // a line break in a notice is printed as it is.
  Case cases[] = {
      {std::make_unique<GuiCallStateMessage>("tok", 5, "5551234", 26, 0, ""),
       "GuiCallState(Ringing remoteParty=5551234):", "[GuiCallStateMessage::Process]"},
      {std::make_unique<GuiCallStateMessage>("tok", 7, "", 0, 486, "Busy Here"),
       "GuiCallState(Unknown state remoteParty=):", "[GuiCallStateMessage::Process]"},
      {std::make_unique<GuiRegistrationStateMessage>(0, TRUE, 701),
       "GuiRegistrationState(Not registered):", "[GuiRegistrationStateMessage::Process]"},
      {std::make_unique<GuiBalanceMessage>(12.5, "USD"),
       "GuiBalanceMessage(USD12.5):", "[GuiBalanceMessage::Process]"},
      {std::make_unique<GuiBalanceMessage>(-3, ""),
       "GuiBalanceMessage(-3):", "[GuiBalanceMessage::Process]"},
      {std::make_unique<GuiCreditTimeMessage>(90, true),
       "GuiCreditTimeMessage(90):", "[GuiCreditTimeMessage::Process]"},
      {std::make_unique<GuiRateMessage>(0.25, true),
       "GuiRateMessage(0.25) VALID :", "[GuiRateMessage::Process]"},
      {std::make_unique<GuiRateMessage>(0, false),
       "GuiRateMessage(0) INVALID :", "[GuiRateMessage::Process]"},
      {std::make_unique<GuiErrorMessage>(700),
       "GuiError(Fail: All ports is use. Hangup first.):", "[GuiErrorMessage::Process]"},
      {std::make_unique<GuiErrorMessage>(200), "GuiError():", "[GuiErrorMessage::Process]"},
      {std::make_unique<InitializeCompletedMessage>(), "PMessage[InitializeCompletedMessage:]",
       "[InitializeCompleted::Process]"},
      {std::make_unique<UnInitializeCompletedMessage>(), "PMessage[UnInitializeCompletedMessage:]",
       "[UnInitializeCompleted::Process]"},
      {std::make_unique<GuiSaveRemotePartyNumberMessage>("+49 30 1"),
       "GuiSaveRemotePartyNumberMessage(+49 30 1):", "[GuiSaveRemotePartyNumberMessage::Process]"},
      {std::make_unique<MakeCallMessage>("0123"), "PMessage[MakeCallMessage:]",
       "[MakeCallMessage::Process]"},
      {std::make_unique<NewVersionAvailableMessage>("2.5.1", "https://example.org/t", ""),
       "PMessage[NewVersionAvailableMessage:]", "[NewVersionAvailableMessage::Process]"},
      {std::make_unique<GuiNonceMessage>("9f86d0"),
       "GuiNonceMessage(9f86d0):", "[GuiNonceMessage::Process]"},
      {std::make_unique<GuiNoticeMessage>("line 1\nline 2"),
       "GuiNoticeMessage(line 1\nline 2):", "[GuiNoticeMessage::Process]"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(WithoutAddress(*c.message), c.printed);
    // A new capture for each row keeps the lines of earlier rows out. The whole trace is compared,
    // so a second line would fail the test just as a missing one would.
    talvox::test::TraceCapture trace(0);
    c.message->Process(nullptr);
    trace.Stop();
    EXPECT_EQ(trace.Text(), "GuiMessages\t" + c.noWindowTrace + " CTalvox dialog is NULL\n")
        << c.printed;
  }
}

TEST_F(EngineTextsTest, BillingFigures) {
  // Reading skips leading blanks and stops at the first character that doesn't fit: "1,5" gives 1
  // and "0x10" gives 0. Anything that isn't finite becomes 0, be it spelled out as "nan" or "inf"
  // or reached by overflow as in "1e999".
  struct AmountCase {
    const char* value;
    double amount;
  } amounts[] = {
      {"12.50", 12.5},  {" 7", 7},    {"\t-3.25xyz", -3.25},
      {"+4", 4},        {"abc", 0},   {"", 0},
      {"1,5", 1},       {"nan", 0},   {"inf", 0},
      {"-infinity", 0}, {"1e999", 0}, {"1e-999", 0},
      {"2.5e2", 250},   {"0x10", 0},
  };
  for (const AmountCase& c : amounts) {
    double read = ReadBillingAmount(c.value);
    EXPECT_TRUE(std::isfinite(read)) << c.value;
    EXPECT_DOUBLE_EQ(read, c.amount) << c.value;
  }

  // A fraction is cut off, not rounded, so "90.5" gives 90. Values beyond the range of int are
  // held at its limits instead of wrapping round, and a negative value within it is kept.
  struct SecondsCase {
    const char* value;
    int seconds;
  } seconds[] = {{"90", 90},
                 {"90.5", 90},
                 {" 60s", 60},
                 {"x", 0},
                 {"-5", -5},
                 {"99999999999", INT_MAX},
                 {"-99999999999", INT_MIN}};
  for (const SecondsCase& c : seconds)
    EXPECT_EQ(ReadCreditTimeSeconds(c.value), c.seconds) << c.value;

  // The funds key decides whether anything is reported, and its case matters. With the key there
  // but no readable number, the result is still true with amount 0. The currency runs to the end
  // of the value, so in the second row it takes in the funds part that follows it.
  struct PortaCase {
    const char* value;
    bool reported;
    double amount;
    const char* currency;
  } porta[] = {
      {"available-funds:12.50 currency:USD", true, 12.5, "USD"},
      {"currency:USD available-funds:12.50", true, 12.5, "USD available-funds:12.50"},
      {"available-funds: 7", true, 7, ""},
      {"available-funds:abc currency:EUR", true, 0, "EUR"},
      {"available-funds:nan currency:EUR", true, 0, "EUR"},
      {"currency:USD", false, 0, ""},
      {"Available-Funds:5", false, 0, ""},
      {"available-funds:", true, 0, ""},
      {"available-funds:1 currency:", true, 1, ""},
  };
  for (const PortaCase& c : porta) {
    // Neither start value appears in the table, so a reported row whose amount or currency was
    // never written fails.
    double amount = -1;
    PString currency = "unset";
    EXPECT_EQ(ParsePortaBilling(c.value, amount, currency), c.reported) << c.value;
    // With a false result the two outputs are not checked; a caller shouldn't rely on them then.
    if (c.reported) {
      EXPECT_DOUBLE_EQ(amount, c.amount) << c.value;
      EXPECT_EQ(currency, c.currency) << c.value;
    }
  }

  // Begins after the tables, whose "nan" and "inf" rows could otherwise supply the line looked
  // for. A rejected amount must leave a trace, since its 0 looks like a real balance.
  talvox::test::TraceCapture trace(2);
  ReadBillingAmount("inf");
  EXPECT_TRUE(trace.Contains("not a finite number")) << trace.Text();
}

}  // namespace
