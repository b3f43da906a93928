// The settings pages on a started main window with a recording engine: what each page shows,
// which values it refuses, what it stores in the hive and what it asks of the engine, in order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <functional>

#include "engine/settings.h"
#include "engine/translator.h"
#include "gui/setup/setuppages.h"
#include "gui/skin/builtinfiles.h"
#include "gui/skin/customcontrols.h"
#include "gui/skin/hyperlink.h"
#include "gui/support/dialog_fixture.h"
#include "ptlib/config.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::DialogFixture;
using talvox::test::EventLog;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;

// The raw hive value, "(none)" when the key is not there.
std::string Hive(const char* section, const char* key) {
  // The section is opened afresh on each call, so the answer is what the store holds now, not what
  // a Settings getter says. A key that is there but blank gives "", which is different from
  // "(none)"; tests use that difference to tell a cleared value from one that was not written.
  PConfig config(section, PConfig::Application, "Corrib", "Talvox");
  return config.HasKey(key) ? config.GetString(key).str() : "(none)";
}

QString Text(const char* text) {
  return QString::fromUtf8(text);
}

// Fixture for the page tests. SetUp starts the main window with the recording engine; a test then
// sets the engine's state, opens a page, edits its widgets, clears the log, calls Apply, and
// compares the log and the hive with what it expects. The log must be cleared after the edits, or
// entries from loading would mix with those from saving.
class SetupPagesTest : public DialogFixture {
protected:
  void SetUp() override {
    // The base part must come first, because Start and everything below work on the window, engine
    // and log it prepares.
    DialogFixture::SetUp();
    Start();
    // Written straight to the hive, so the registrar that tests expect in their targets is
    // "reg.example".
    PConfig("SIP", PConfig::Application, "Corrib", "Talvox")
        .SetString("SIPRegistrarAddress", "reg.example");
    // Starting the window logs calls of its own; without this they would stand in front of what a
    // page does.
    log.clear();
    engine->traceApplied = 0;  // the window's own start
  }
  // Loads the page as an opening of the sheet does.
  template <typename Page>
  std::unique_ptr<Page> Open() {
    // The caller owns the page. As a local of the test body it is gone before TearDown runs, so it
    // does not outlive the dialog it was given.
    auto page = std::make_unique<Page>(dialog.get());
    page->OnInitDialog();
    return page;
  }
  // Checks, then saves as Apply does; the refusal's text, or "" when saved.
  std::string Apply(CSetupPage& page) {
    // A refusal ends here, before SaveValues, so a refused page must leave hive and engine
    // untouched. A save that fails is reported by the EXPECT below and still returns "", so the
    // result tells only refused from not refused.
    if (auto problem = page.Validate())
      return problem->text.str();
    PString reason;
    EXPECT_TRUE(page.SaveValues(reason)) << reason;
    return "";
  }
  // The log without the mixers' and other window chatter: only the engine's calls and posts.
  EventLog EngineCalls() const {
    // rfind with position 0 matches only at the start of an entry, so it is a prefix test. Entries
    // of other kinds stay in, and a new kind of log entry would therefore show up as a mismatch in
    // tests that compare the whole list.
    EventLog calls;
    for (const std::string& entry : log)
      if (entry.rfind("AskYesNo", 0) != 0 && entry.rfind("ShowNotice", 0) != 0)
        calls.push_back(entry);
    return calls;
  }

  // As a member this is set before SetUp starts the window, and it lasts until the fixture is
  // destroyed. The order matters: "Fake:null,fault=short" stands before "Fake:null", so a search
  // that took the first entry beginning with "Fake:null" would pick the wrong one. The last name
  // holds a UTF-8 letter, to check names beyond ASCII.
  ScopedEnv devices{
      "TALVOX_FAKE_SOUND_DEVICES",
      "Fake:null,fault=short\nFake:null\nFake:wav,path=/x\nFake:wav,path=/tmp/m\xc3\xbc.wav"};
};

// ---- Settings page

struct SettingsRow {
  // Shown by SCOPED_TRACE, so a failure names its row.
  const char* name;
  // Runs after the common reset and before the page is opened, so what it sets is what the page
  // loads.
  std::function<void(talvox::test::FakeEngine&)> before;
  // Runs on the loaded page before the log is cleared; anything it causes is not counted among the
  // calls.
  std::function<void(CLightSetupPage&)> change;
  // Compared as a whole with EngineCalls, so a missing, extra or reordered call fails the row.
  EventLog calls;
  // Checks of what was stored; may be null when the calls say enough.
  std::function<void()> after;
  EventLog targets = {};  // where registrations go, when the row says
};

TEST_F(SetupPagesTest, SettingsPageStoresAndApplies) {
  // An endpoint with one live registration: the page has to decide whether the change calls for a
  // new one.
  auto registered = [](talvox::test::FakeEngine& e) {
    e.sipEndPoint = true;
    e.registrations = 1;
  };
  // The registration count stays at the 0 the loop has just set.
  auto unregistered = [](talvox::test::FakeEngine& e) { e.sipEndPoint = true; };
  // The three numbers are echo on or off, the smaller buffer and the larger one; the row with echo
  // off and a window of 100 to 160 shows the order.
  const char* echo = "SetEchoCancelParams 1 0 0";
  // The reset stores no STUN list, so turning NAT on sends the built-in one.
  const char* stun = TALVOX_DEFAULT_STUN_SERVERS;
  // SetProxy lists the address in quotes, then login and password. With one registration in place,
  // an unchanged page posts nothing. A change of login or NAT leads to an unregister with the old
  // login followed by a register with the new one: for " bob " the targets are "unregister
  // reg.example alice", then "register reg.example bob".
  const std::vector<SettingsRow> rows = {
      {"unchanged, registered: nothing posted, proxy and echo set again",
       registered,
       [](CLightSetupPage&) {},
       {"SetProxy '' alice secret", echo},
       [] { EXPECT_EQ(Settings::Instance()->GetLogin().str(), "alice"); }},
      {"unchanged, unregistered: registers",
       unregistered,
       [](CLightSetupPage&) {},
       {"SetProxy '' alice secret", "SIPRegisterMsg alice alice 0", echo},
       nullptr},
      {"NAT on while registered: STUN, unregister with the old login, register",
       registered,
       [](CLightSetupPage& p) { p.nat->setChecked(true); },
       {std::string("SIPSetStunMsg '") + stun + "'", "SetProxy '' alice secret", "SIPUnRegisterMsg",
        "SIPRegisterMsg alice alice 0", echo},
       [] { EXPECT_EQ(Hive("Main", "NatSupport"), "1"); },
       {"unregister reg.example alice", "register reg.example alice"}},
      {"login typed with blanks: stored and sent trimmed",
       registered,
       [](CLightSetupPage& p) { p.login->setText(" bob "); },
       {"SetProxy '' bob secret", "SIPUnRegisterMsg", "SIPRegisterMsg bob bob 0", echo},
       [] {
         // This page has one login field, and its trimmed text serves the registrar and the proxy
         // alike.
         EXPECT_EQ(Settings::Instance()->GetLogin().str(), "bob");
         EXPECT_EQ(Settings::Instance()->GetSipProxyLogin().str(), "bob");
       },
       {"unregister reg.example alice", "register reg.example bob"}},
      {"remember unticked: hive credentials blank",
       registered,
       [](CLightSetupPage& p) { p.remember->setChecked(false); },
       {"SetProxy '' alice secret", echo},
       [] {
         // The run goes on with alice and secret, as the SetProxy call of this row shows; just the
         // stored copy has to go. Either a blank value or a missing key counts as gone.
         EXPECT_EQ(Hive("Main", "RememberAccount"), "0");
         EXPECT_TRUE(Hive("SIP", "SipRegistrarLogin") == "" ||
                     Hive("SIP", "SipRegistrarLogin") == "(none)");
       }},
      {"two registrar addresses: proxy untouched",
       [&](talvox::test::FakeEngine& e) {
         // Replaces the single address the loop has written. With a list of two registrars the
         // page makes no SetProxy call, and as a registration exists it posts nothing either.
         registered(e);
         PConfig("SIP", PConfig::Application, "Corrib", "Talvox")
             .SetString("SIPRegistrarAddress", "a.example;b.example");
       },
       [](CLightSetupPage&) {},
       {echo},
       nullptr},
      {"echo off with a stored window",
       registered,
       [](CLightSetupPage& p) {
         // The two buffer values are changed behind the loaded page, which has no fields for them
         // in this test. The expected call carries 100 and 160, not the 0 and 0 that were set at
         // loading, so saving must read them from Settings at that moment.
         p.echo->setChecked(false);
         Settings::Instance()->SetMinEchoBuffer(100);
         Settings::Instance()->SetMaxEchoBuffer(160);
       },
       {"SetProxy '' alice secret", "SetEchoCancelParams 0 100 160"},
       [] { EXPECT_EQ(Hive("Audio", "EchoCancelation"), "0"); }},
      {"no SIP endpoint: stored, nothing applied but echo",
       [](talvox::test::FakeEngine&) {},
       [](CLightSetupPage& p) {
         // The same two edits that would register again if there were an endpoint; here they must
         // reach the settings and go no further.
         p.login->setText("carol");
         p.nat->setChecked(true);
       },
       {echo},
       [] {
         EXPECT_EQ(Settings::Instance()->GetLogin().str(), "carol");
         EXPECT_EQ(Hive("Main", "NatSupport"), "1");
       }},
  };
  // The rows share one hive and one engine, so the reset below has to cover whatever an earlier
  // row can have changed: NAT left on, remember unticked, echo off or a buffer window of 100 to
  // 160.
  for (const SettingsRow& row : rows) {
    SCOPED_TRACE(row.name);
    Settings& settings = *Settings::Instance();
    ASSERT_TRUE(settings.SetRememberAccount(true));
    ASSERT_TRUE(settings.SetLogin("alice"));
    ASSERT_TRUE(settings.SetPassword("secret"));
    ASSERT_TRUE(settings.SetNatSupport(0));
    ASSERT_TRUE(settings.SetEchoCancelation(true));
    ASSERT_TRUE(settings.SetMinEchoBuffer(0));
    ASSERT_TRUE(settings.SetMaxEchoBuffer(0));
    PConfig("SIP", PConfig::Application, "Corrib", "Talvox")
        .SetString("SIPRegistrarAddress", "reg.example");
    // Back to no endpoint and no registration before the row's own setup; a row with an empty
    // setup relies on this.
    engine->sipEndPoint = false;
    engine->registrations = 0;
    row.before(*engine);
    auto page = Open<CLightSetupPage>();
    row.change(*page);
    // Last step before Apply, for both records: from here on the log and the targets hold what
    // saving does and nothing else.
    log.clear();
    engine->targets.clear();
    EXPECT_EQ(Apply(*page), "");
    EXPECT_EQ(EngineCalls(), row.calls);
    if (row.after)
      row.after();
    // An empty list means the row makes no statement about targets, not that none are expected.
    if (!row.targets.empty()) {
      EXPECT_EQ(engine->targets, row.targets);
    }
  }
}

// A changed login is registered once: the next Apply finds nothing changed.
TEST_F(SetupPagesTest, SettingsPageRegistersATrimmedLoginOnce) {
  ASSERT_TRUE(Settings::Instance()->SetPassword("secret"));
  PConfig("SIP", PConfig::Application, "Corrib", "Talvox")
      .SetString("SIPRegistrarAddress", "reg.example");
  engine->sipEndPoint = true;
  engine->registrations = 1;
  auto page = Open<CLightSetupPage>();
  // The field keeps its blanks after the first Apply, since the page is not loaded again.
  // Comparing the raw " bob " with the stored "bob" would find a change on each Apply and register
  // every time; the comparison must use the trimmed text.
  page->login->setText(" bob ");
  EXPECT_EQ(Apply(*page), "");
  log.clear();
  EXPECT_EQ(Apply(*page), "");
  // With nothing changed the proxy and echo are set again, but no unregister or register may
  // follow.
  EXPECT_EQ(EngineCalls(), (EventLog{"SetProxy '' bob secret", "SetEchoCancelParams 1 0 0"}));
}

TEST_F(SetupPagesTest, SettingsPageKeepsAHiddenPassword) {
  // Must be stored before the page is opened, because the page decides on loading whether to hide
  // the field.
  PConfig("Main", PConfig::Application, "Corrib", "Talvox").SetBoolean("ShowSipPassword", false);
  ASSERT_TRUE(Settings::Instance()->SetPassword("secret"));
  engine->sipEndPoint = true;
  auto page = Open<CLightSetupPage>();
  EXPECT_TRUE(page->password->isHidden());
  EXPECT_EQ(Apply(*page), "");
  // A field the user cannot see must not blank or replace the stored password when the page is
  // saved.
  EXPECT_EQ(Settings::Instance()->GetPassword().str(), "secret");
}

TEST_F(SetupPagesTest, SettingsPageRefusesControlCharacters) {
  engine->sipEndPoint = true;
  for (const char* field : {"login", "password"}) {
    SCOPED_TRACE(field);
    auto page = Open<CLightSetupPage>();
    // The fields are looked up by object name, so renaming a widget makes findChild return null
    // here. The text holds a line break: in a SIP message, where a line break ends a header, the
    // rest would read as a header line of its own.
    page->findChild<QLineEdit*>(field)->setText(Text("a\nVia: x"));
    EXPECT_NE(Apply(*page), "");
    EXPECT_EQ(Settings::Instance()->GetLogin().str(), "alice");
    // A refusal comes before any work, so the engine hears nothing even though it has an endpoint.
    EXPECT_TRUE(log.empty());
  }
}

// One stored device against the device in use: what the box selects, and what a save without any
// edit leaves in the hive.
struct DeviceRow {
  const char* name;
  const char* stored;
  const char* current;  // the device the engine uses now
  const char* shown;    // the entry selected; "" for none
  const char* storedAfter;
};

// The stored device is selected only while the engine uses it; the equal entry comes before
// one that merely begins with it, and a device that is not there shows as what is stored.
TEST_F(SetupPagesTest, SettingsPageSelectsAndStoresDevices) {
  // "Fake:wav" equals no entry, so the first one beginning with it, "Fake:wav,path=/x", is
  // selected and its full name is stored. "FAKE:NULL" equals "Fake:null" but for case, and the
  // entry's own spelling is stored. When the engine uses "Fake:other", the default entry is shown
  // and saving blanks the stored name.
  const std::vector<DeviceRow> rows = {
      {"equal", "Fake:null", "Fake:null", "Fake:null", "Fake:null"},
      {"exact beside a longer name, case-blind", "FAKE:NULL", "FAKE:NULL", "Fake:null",
       "Fake:null"},
      {"prefix only", "Fake:wav", "Fake:wav", "Fake:wav,path=/x", "Fake:wav,path=/x"},
      {"not the engine's device", "Fake:null", "Fake:other", "Default Audio Device", ""},
      // Not there (unplugged): shown by its stored name, marked, and kept.
      {"no entry begins with it", "Gone:mic", "Gone:mic", "Not found: Gone:mic", "Gone:mic"},
  };
  engine->soundEndPoint = true;
  for (const DeviceRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Settings::Instance()->SetSoundPlayDevice(row.stored));
    // Set before the page is opened: the selection depends on stored and current device together.
    engine->playDevice = row.current;
    auto page = Open<CLightSetupPage>();
    EXPECT_EQ(page->playDevice->currentText().toStdString(), row.shown);
    EXPECT_EQ(Apply(*page), "");
    // The "Not found: " mark belongs to the display. If it were saved with the name, the device
    // would not be recognised once it is plugged in again.
    EXPECT_EQ(Hive("Audio", "SoundPlayDevice"), row.storedAfter);
  }
}

// ---- SIP page

TEST_F(SetupPagesTest, SipPageMapsDtmfModes) {
  engine->sipEndPoint = true;
  // Pairs of stored value and value after a save: 1 and 2 come back as they are, while 3 and 7
  // both end as 5. Loading and saving untouched can therefore change what is stored.
  const int rows[][2] = {{1, 1}, {2, 2}, {3, 5}, {7, 5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    ASSERT_TRUE(Settings::Instance()->SetDTMFInputType(row[0]));
    auto page = Open<CSipSetupPage>();
    log.clear();
    EXPECT_EQ(Apply(*page), "");
    EXPECT_EQ(Hive("SIP", "DTMFInputType"), std::to_string(row[1]));
    // front() on an empty log would be undefined, so the test stops here instead.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "SetSendUserInputMode " + std::to_string(row[1]));
  }
}

// One combination of registration state and edits on the SIP page, with the engine calls it must
// lead to.
struct SipRow {
  const char* name;
  // Number of registrations the engine reports while the page is loaded and saved; zero means not
  // registered.
  unsigned registrations;
  std::function<void(CSipSetupPage&)> change;
  EventLog calls;  // after SetSendUserInputMode
  EventLog targets = {};
};

TEST_F(SetupPagesTest, SipPageDecidesRegistration) {
  // Unticking the registrar unregisters when a registration exists; without one it just sets a
  // registration state. A changed proxy or address while registered gives unregister, then
  // register, with the unregister going to the old address. Clearing the proxy shows as SetProxy
  // with empty address, login and password, hence the two blanks at the end of that entry.
  const std::vector<SipRow> rows = {
      {"registered, registrar unticked: unregister only",
       1,
       [](CSipSetupPage& p) { p.useRegistrar->setChecked(false); },
       {"SetProxy '' pal ppw", "SIPUnRegisterMsg"},
       {"unregister reg.example alice"}},
      {"registered, unchanged: proxy set again, nothing posted",
       1,
       [](CSipSetupPage&) {},
       {"SetProxy '' pal ppw"}},
      {"not registered, ticked: register",
       0,
       [](CSipSetupPage&) {},
       {"SetProxy '' pal ppw", "SIPRegisterMsg alice alice 0"}},
      {"not registered, unticked: not registered at once",
       0,
       [](CSipSetupPage& p) { p.useRegistrar->setChecked(false); },
       {"SetRegistrationState 0 200", "SetProxy '' pal ppw"}},
      {"proxy unticked while registered: cleared, registered again",
       1,
       [](CSipSetupPage& p) { p.useProxy->setChecked(false); },
       {"SetProxy ''  ", "SIPUnRegisterMsg", "SIPRegisterMsg alice alice 0"}},
      {"proxy login changed while registered",
       1,
       [](CSipSetupPage& p) { p.proxyLogin->setText(" pal2 "); },
       {"SetProxy '' pal2 ppw", "SIPUnRegisterMsg", "SIPRegisterMsg alice alice 0"}},
      {"address changed while registered: old unregistered, new registered",
       1,
       [](CSipSetupPage& p) { p.registrarAddress->setText("new.example:5070"); },
       {"SetProxy '' pal ppw", "SIPUnRegisterMsg", "SIPRegisterMsg alice alice 0"},
       {"unregister reg.example alice", "register new.example:5070 alice"}},
      {"proxy with a password full of separators",
       0,
       [](CSipSetupPage& p) {
         // The password holds "@", ":" and ";", which separate parts in addresses and lists; it
         // has to arrive at the engine unsplit and unescaped. The loop does not reset the proxy
         // address, so a row added after this one may start with proxy.example already set.
         p.proxyAddress->setText("proxy.example");
         p.proxyPassword->setText("p@ss:w;rd");
       },
       {"SetProxy 'proxy.example' pal p@ss:w;rd", "SIPRegisterMsg alice alice 0"}},
  };
  engine->sipEndPoint = true;
  for (const SipRow& row : rows) {
    SCOPED_TRACE(row.name);
    Settings& settings = *Settings::Instance();
    PConfig("SIP", PConfig::Application, "Corrib", "Talvox")
        .SetString("SIPRegistrarAddress", "reg.example");
    ASSERT_TRUE(settings.SetRememberAccount(true));
    ASSERT_TRUE(settings.SetLogin("alice"));
    ASSERT_TRUE(settings.SetPassword("secret"));
    // Rows untick the proxy or change its login, so both proxy credentials are put back for the
    // next row.
    ASSERT_TRUE(settings.SetSipProxyLogin("pal"));
    ASSERT_TRUE(settings.SetSipProxyPassword("ppw"));
    engine->registrations = row.registrations;
    auto page = Open<CSipSetupPage>();
    row.change(*page);
    log.clear();
    engine->targets.clear();
    EXPECT_EQ(Apply(*page), "");
    // Guards the begin() + 1 below, which would run past the end of an empty log.
    ASSERT_FALSE(log.empty());
    // The first entry is the SetSendUserInputMode call, which has its own test; the row's list
    // begins after it.
    EXPECT_EQ(EventLog(log.begin() + 1, log.end()), row.calls);
    if (!row.targets.empty()) {
      EXPECT_EQ(engine->targets, row.targets);
    }
    // Also holds for the row that types new.example:5070: the engine registers there, yet the hive
    // keeps reg.example. A typed address must not be written to this key by Apply.
    EXPECT_EQ(Hive("SIP", "SIPRegistrarAddress"), "reg.example") << "no stored form";
  }
}

TEST_F(SetupPagesTest, SipPageStoresWithoutEndpointAndTrimmed) {
  // No endpoint is set up here, so the page has to store its values without any engine call.
  auto page = Open<CSipSetupPage>();
  page->registrarLogin->setText(" bob ");
  // Passwords are trimmed at both ends like logins.
  page->proxyPassword->setText(" pw ");
  page->dtmf->setCurrentIndex(1);
  EXPECT_EQ(Apply(*page), "");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(Settings::Instance()->GetSipRegistrarLogin().str(), "bob");
  EXPECT_EQ(Settings::Instance()->GetSipProxyPassword().str(), "pw");
  EXPECT_EQ(Hive("SIP", "DTMFInputType"), "1");
}

// One bad entry each; the page must refuse the whole save because of it.
struct RefusedRow {
  const char* name;
  std::function<void(CSipSetupPage&)> change;
};

TEST_F(SetupPagesTest, SipPageRefusesBadEntries) {
  // The limits probed: a list with no real entry, ports just outside 1 to 65535, a blank inside
  // the second name of a list whose first is good, an IPv4 part above 255, a name beginning with a
  // hyphen, and control characters in a login and in a password.
  const std::vector<RefusedRow> rows = {
      {"empty registrar list", [](CSipSetupPage& p) { p.registrarAddress->setText(" ; "); }},
      {"port 0", [](CSipSetupPage& p) { p.registrarAddress->setText("reg.example:0"); }},
      {"port too high", [](CSipSetupPage& p) { p.registrarAddress->setText("a.example:65536"); }},
      {"bad second entry", [](CSipSetupPage& p) { p.registrarAddress->setText("a.example;b c"); }},
      {"bad IPv4", [](CSipSetupPage& p) { p.registrarAddress->setText("10.0.0.256"); }},
      {"bad proxy", [](CSipSetupPage& p) { p.proxyAddress->setText("-x.example"); }},
      {"login with a line break", [](CSipSetupPage& p) { p.registrarLogin->setText("a\r\nb"); }},
      {"proxy password with a tab", [](CSipSetupPage& p) { p.proxyPassword->setText("a\tb"); }},
  };
  engine->sipEndPoint = true;
  // With a live registration a change that slipped through would post an unregister and a
  // register, which the empty log below rules out.
  engine->registrations = 1;
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.name);
    PConfig("SIP", PConfig::Application, "Corrib", "Talvox")
        .SetString("SIPRegistrarAddress", "reg.example");
    ASSERT_TRUE(Settings::Instance()->SetSipRegistrarLogin("alice"));
    auto page = Open<CSipSetupPage>();
    // A good change made beside the bad one. If the page stored field by field and stopped at the
    // first bad entry, "carol" could already be in the settings; "alice" afterwards shows that
    // checking is finished before storing starts.
    page->registrarLogin->setText("carol");
    row.change(*page);
    log.clear();
    EXPECT_NE(Apply(*page), "");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(Settings::Instance()->GetSipRegistrarLogin().str(), "alice") << "nothing stored";
  }
  // Good entries pass: names, IPv4 with ports, a list with blanks and empty entries.
  auto page = Open<CSipSetupPage>();
  // Two blank-padded entries with an empty one between them, then two more without blanks; the
  // empty entry is skipped, unlike a list made of nothing else.
  page->registrarAddress->setText(" a.example:5060 ; ;10.0.0.1:5070;sip-1.example.org ");
  page->proxyAddress->setText("127.0.0.1:5060");
  // Only the check is run, so these addresses are neither stored nor sent.
  EXPECT_EQ(page->Validate().has_value(), false);
}

// ---- Network page

struct NetworkRow {
  // Network page rows vary four things: NAT before, the stored list, the registration and the
  // edit.
  const char* name;
  int natBefore;
  const char* listBefore;  // nullptr: none stored
  unsigned registrations;
  std::function<void(CNetworkSetupPage&)> change;
  // The list expected in the hive, which can differ from the list sent: with NAT off the sent list
  // is empty.
  const char* listAfter;
  // Compared with the raw log, so no other entry of any kind may appear.
  EventLog calls;
};

TEST_F(SetupPagesTest, NetworkPageStoresAndSendsTheStunList) {
  const std::string builtIn = TALVOX_DEFAULT_STUN_SERVERS;
  // The message as logged with NAT on and no own list.
  const std::string sendBuiltIn = "SIPSetStunMsg '" + builtIn + "'";
  const char* unreg = "SIPUnRegisterMsg";
  const char* reg = "SIPRegisterMsg alice alice 0";
  // The list is written to the hive in each of these rows, even when NAT is off. The engine gets a
  // STUN message in each as well, empty while NAT is off. Unregister and register follow only if a
  // registration exists, NAT is on after the save, and NAT or the list has changed. So a.example
  // to b.example with NAT off sends just the empty list.
  const std::vector<NetworkRow> rows = {
      {"NAT off, unchanged: list written, empty list sent",
       0,
       nullptr,
       1,
       [](CNetworkSetupPage&) {},
       TALVOX_DEFAULT_STUN_SERVERS,
       {"SIPSetStunMsg ''"}},
      {"NAT on while registered: STUN, unregister, register",
       0,
       nullptr,
       1,
       [](CNetworkSetupPage& p) { p.nat->setChecked(true); },
       TALVOX_DEFAULT_STUN_SERVERS,
       {sendBuiltIn, unreg, reg}},
      {"NAT on, not registered: STUN only",
       0,
       nullptr,
       0,
       [](CNetworkSetupPage& p) { p.nat->setChecked(true); },
       TALVOX_DEFAULT_STUN_SERVERS,
       {sendBuiltIn}},
      {"own list changed while registered with NAT on",
       1,
       nullptr,
       1,
       [](CNetworkSetupPage& p) {
         // With no list stored the page opens on the default choice, so the own one has to be
         // picked before the text counts. Rows starting from "a.example" skip this step, as a
         // differing stored list opens on the own choice.
         p.ownServer->setChecked(true);
         p.stunText->setText("127.0.0.1:3478");
       },
       "127.0.0.1:3478",
       {"SIPSetStunMsg '127.0.0.1:3478'", unreg, reg}},
      {"own list changed with NAT off: no re-registration",
       0,
       "a.example",
       1,
       [](CNetworkSetupPage& p) { p.stunText->setText("b.example"); },
       "b.example",
       {"SIPSetStunMsg ''"}},
      {"empty own list becomes the built-in one",
       1,
       "a.example",
       1,
       [](CNetworkSetupPage& p) { p.stunText->setText(" "); },
       TALVOX_DEFAULT_STUN_SERVERS,
       {sendBuiltIn, unreg, reg}},
      {"registered, NAT on, nothing changed: STUN only",
       1,
       "a.example",
       1,
       [](CNetworkSetupPage&) {},
       "a.example",
       {"SIPSetStunMsg 'a.example'"}},
  };
  engine->sipEndPoint = true;
  for (const NetworkRow& row : rows) {
    SCOPED_TRACE(row.name);
    Settings& settings = *Settings::Instance();
    ASSERT_TRUE(settings.SetLogin("alice"));
    ASSERT_TRUE(settings.SetPassword("secret"));
    ASSERT_TRUE(settings.SetNatSupport(row.natBefore));
    PConfig main("Main", PConfig::Application, "Corrib", "Talvox");
    // Earlier rows leave a list behind, since saving writes one. A row that wants none must have
    // the key deleted, or the page would load that leftover.
    if (row.listBefore != nullptr)
      ASSERT_TRUE(main.SetString("STUNServer", row.listBefore));
    else
      main.DeleteKey("STUNServer");
    engine->registrations = row.registrations;
    auto page = Open<CNetworkSetupPage>();
    row.change(*page);
    log.clear();
    EXPECT_EQ(Apply(*page), "");
    EXPECT_EQ(Hive("Main", "STUNServer"), row.listAfter);
    // The order matters too: the STUN message comes before the unregister and register pair.
    EXPECT_EQ(log, row.calls);
  }
}

// The own list's field keeps its text across openings; a list equal to the built-in one shows
// as the default at the next opening.
TEST_F(SetupPagesTest, NetworkPageKeepsTheOwnListForTheRun) {
  engine->sipEndPoint = true;
  auto page = Open<CNetworkSetupPage>();
  EXPECT_TRUE(page->defaultServer->isChecked());
  // With no list stored, the built-in servers are in use but are not copied into the own field.
  EXPECT_EQ(page->stunText->text().toStdString(), "");
  page->nat->setChecked(true);
  page->ownServer->setChecked(true);
  EXPECT_TRUE(page->stunText->isEnabled());
  page->stunText->setText("stun.example:3478");
  // Going back to the default disables the field without emptying it, so the save stores the
  // built-in list while the typed text remains.
  page->defaultServer->setChecked(true);
  EXPECT_FALSE(page->stunText->isEnabled());
  EXPECT_EQ(Apply(*page), "");
  EXPECT_EQ(Hive("Main", "STUNServer"), TALVOX_DEFAULT_STUN_SERVERS);
  // Loads the same page again. The hive now holds the built-in list, so "stun.example:3478" cannot
  // come from there; it has to be remembered by the program for the run.
  page->OnInitDialog();
  EXPECT_TRUE(page->defaultServer->isChecked());
  EXPECT_EQ(page->stunText->text().toStdString(), "stun.example:3478");

  page->ownServer->setChecked(true);
  // Now the built-in list itself is typed as an own one. Saved, the two cannot be told apart in
  // the hive, so the next loading has to show the default choice.
  page->stunText->setText(TALVOX_DEFAULT_STUN_SERVERS);
  EXPECT_EQ(Apply(*page), "");
  page->OnInitDialog();
  EXPECT_TRUE(page->defaultServer->isChecked());
}

TEST_F(SetupPagesTest, NetworkPageRefusesBadServersAndStoresWithoutEndpoint) {
  auto page = Open<CNetworkSetupPage>();
  page->nat->setChecked(true);
  page->ownServer->setChecked(true);
  page->stunText->setText("good.example;bad_host!");
  const std::string problem = Apply(*page);
  // The message must quote the entry at fault, so that the user can find it in a longer list.
  EXPECT_NE(problem.find("bad_host!"), std::string::npos) << problem;
  // NAT itself was a valid change, but one bad server holds back the whole page.
  EXPECT_EQ(Hive("Main", "NatSupport"), "(none)");
  page->stunText->setText("good.example");
  EXPECT_EQ(Apply(*page), "");
  EXPECT_TRUE(log.empty()) << "no endpoint: nothing sent";
  EXPECT_EQ(Hive("Main", "NatSupport"), "1");
  EXPECT_EQ(Hive("Main", "STUNServer"), "good.example");
}

// ---- Audio page

struct WindowRow {
  // Texts typed into the two fields, kept as strings so that entries such as "x" can be tried.
  const char* min;
  const char* max;
  bool refused;
  // Expected values after the save; not looked at when the row is refused.
  const char* storedMin;
  const char* storedMax;
};

TEST_F(SetupPagesTest, AudioPageStoresOnlyWindowsTheCancellerTakes) {
  // A larger value not above the smaller one is raised to 60 over it: 100 with 50 and 100 with 100
  // both become 100 to 160. Two zeros are taken as they are, but a zero on one side alone is
  // refused, as are 1001 with 1200, text and negative numbers.
  const std::vector<WindowRow> rows = {
      {"100", "50", false, "100", "160"}, {"100", "100", false, "100", "160"},
      {"0", "0", false, "0", "0"},        {"80", "200", false, "80", "200"},
      {"0", "50", true, "", ""},          {"100", "0", true, "", ""},
      {"1001", "1200", true, "", ""},     {"x", "100", true, "", ""},
      {"-5", "100", true, "", ""},
  };
  engine->soundEndPoint = true;
  for (const WindowRow& row : rows) {
    SCOPED_TRACE(std::string(row.min) + "," + row.max);
    PConfig audio("Audio", PConfig::Application, "Corrib", "Talvox");
    // Both keys are removed so that "(none)" after a refusal proves nothing was written, rather
    // than showing a value from the row before.
    audio.DeleteKey("MinEchoBuffer");
    audio.DeleteKey("MaxEchoBuffer");
    auto page = Open<CAudioSetupPage>();
    page->minBuffer->setText(row.min);
    page->maxBuffer->setText(row.max);
    log.clear();
    const std::string problem = Apply(*page);
    if (row.refused) {
      EXPECT_NE(problem, "");
      EXPECT_EQ(Hive("Audio", "MinEchoBuffer"), "(none)");
      EXPECT_TRUE(log.empty());
      continue;
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(Hive("Audio", "MinEchoBuffer"), row.storedMin);
    EXPECT_EQ(Hive("Audio", "MaxEchoBuffer"), row.storedMax);
    // back() needs at least one entry. The last one is checked because the echo call closes the
    // save; device calls may come before it.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              std::string("SetEchoCancelParams 1 ") + row.storedMin + " " + row.storedMax);
  }
}

TEST_F(SetupPagesTest, AudioPageSwitchesDevicesAndEcho) {
  engine->soundEndPoint = true;
  auto page = Open<CAudioSetupPage>();
  EXPECT_EQ(page->playDevice->currentIndex(), 0);
  // findText compares whole texts by default, so it does not stop at "Fake:null,fault=short". It
  // gives -1 when nothing matches; requiring more than 0 rules out that and the default entry at
  // index 0.
  const int index = page->playDevice->findText("Fake:null");
  ASSERT_GT(index, 0);
  page->playDevice->setCurrentIndex(index);
  page->echo->setChecked(false);
  EXPECT_EQ(Apply(*page), "");
  EXPECT_EQ(Hive("Audio", "SoundPlayDevice"), "Fake:null");
  EXPECT_EQ(engine->playDevice.str(), "Fake:null");
  EXPECT_EQ(log.back(), "SetEchoCancelParams 0 0 0");
  // Loading again shows the device as selected because the engine now uses it too; the stored name
  // alone would not be enough.
  page->OnInitDialog();
  EXPECT_EQ(page->playDevice->currentText().toStdString(), "Fake:null");

  // A name beyond ASCII goes through as the driver gives it.
  const char* utf8 = "Fake:wav,path=/tmp/m\xc3\xbc.wav";
  // The text is turned from UTF-8 into a QString for the search; hive and engine must then both
  // hold the very same bytes as the driver's name.
  page->recordDevice->setCurrentIndex(page->recordDevice->findText(QString::fromUtf8(utf8)));
  ASSERT_GT(page->recordDevice->currentIndex(), 0);
  EXPECT_EQ(Apply(*page), "");
  EXPECT_EQ(Hive("Audio", "SoundRecordDevice"), utf8);
  EXPECT_EQ(engine->recordDevice.str(), utf8);
  page->OnInitDialog();
  EXPECT_EQ(page->recordDevice->currentText(), QString::fromUtf8(utf8));

  // Without a sound-card endpoint nothing shows and nothing is stored.
  engine->soundEndPoint = false;
  // Reloads the page with the endpoint gone: the device list is empty, so there is no selection to
  // save.
  page->OnInitDialog();
  EXPECT_EQ(page->playDevice->count(), 0);
  log.clear();
  EXPECT_EQ(Apply(*page), "");
  EXPECT_TRUE(log.empty());
  // An empty box must not be taken for the default device and wipe the name stored before; the
  // device has to come back once an endpoint exists.
  EXPECT_EQ(Hive("Audio", "SoundPlayDevice"), "Fake:null");
}

// ---- Trace page

class TracePageTest : public SetupPagesTest {
protected:
  // Trace level and options belong to the whole process, so they are noted here and put back in
  // TearDown. Otherwise a test that changes them would affect those run after it.
  void SetUp() override {
    SetupPagesTest::SetUp();
    level = PTrace::GetLevel();
    options = PTrace::GetOptions();
  }
  void TearDown() override {
    PTrace::SetLevel(level);
    // SetOptions adds to the options already on, so they are cleared first; without this an option
    // a test has turned on would stay on.
    PTrace::ClearOptions(~0u);
    PTrace::SetOptions(options);
    SetupPagesTest::TearDown();
  }
  unsigned level = 0;
  unsigned options = 0;
  TempDir folder{"trace"};
  // Must be declared after the folder, whose path it uses. Members are destroyed in reverse, so
  // the variable is restored before the folder goes away.
  ScopedEnv state{"XDG_STATE_HOME", folder.Path().c_str()};
};

// The page shows the running trace; off, only "Enable Tracing" can be changed.
TEST_F(TracePageTest, LoadMirrorsTheRunningTrace) {
  PTrace::SetLevel(4);
  PTrace::ClearOptions(~0u);
  // Three options are turned on: two of them have a box in the page's option list, the third shows
  // in the separate append box.
  PTrace::SetOptions(PTrace::Blocks | PTrace::ThreadAddress | PTrace::AppendToFile);
  ASSERT_TRUE(Settings::Instance()->SetTraceEnable(true));
  auto page = Open<CTraceSetupPage>();
  // Tracing is stored as enabled two lines above, but no trace file is open. The box follows the
  // file.
  EXPECT_FALSE(page->enable->isChecked()) << "no open file: off, whatever the hive holds";
  EXPECT_EQ(page->level->text().toStdString(), "4");
  std::vector<bool> shown;
  for (QCheckBox* option : page->options)
    shown.push_back(option->isChecked());
  // Seven boxes, of which just the first and the last are ticked for the two options set above; a
  // box wired to the wrong option would show here.
  EXPECT_EQ(shown, (std::vector<bool>{true, false, false, false, false, false, true}));
  EXPECT_TRUE(page->append->isChecked());
  EXPECT_FALSE(page->level->isEnabled());
  EXPECT_FALSE(page->file->isEnabled());
  EXPECT_FALSE(page->options[0]->isEnabled());
  EXPECT_TRUE(page->enable->isEnabled());
  // A click, as a user makes it: the level, file and option widgets must become usable at once,
  // without a save.
  page->enable->click();
  EXPECT_TRUE(page->level->isEnabled());
  EXPECT_TRUE(page->options[6]->isEnabled());

  // The name of the file the engine says it is tracing to. With one present the page loads as
  // enabled and shows that path.
  engine->traceFile = folder.File("running.txt").c_str();
  page->OnInitDialog();
  EXPECT_TRUE(page->enable->isChecked());
  EXPECT_EQ(page->file->text().toStdString(), folder.File("running.txt"));
}

TEST_F(TracePageTest, SaveWritesTheSectionAndApplies) {
  auto page = Open<CTraceSetupPage>();
  // Set before the other widgets, which cannot be changed by a user while tracing is off.
  page->enable->setChecked(true);
  page->level->setText("3");
  page->file->setText(QString::fromStdString(folder.File("t.txt")));
  page->append->setChecked(true);
  for (int i = 0; i < 7; ++i)
    page->options[i]->setChecked(i % 2 == 0);
  EXPECT_EQ(Apply(*page), "");
  // Of the seven option boxes those at 0, 2, 4 and 6 are ticked, so four option keys must be 1 and
  // three 0. The keys have to match the stored names letter by letter, including the three s at
  // the end of "TraceThreadAddresss".
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"TraceEnable", "1"},         {"TraceFile", folder.File("t.txt")},
      {"TraceLevel", "3"},          {"TraceAppendToFile", "1"},
      {"TraceBlocks", "1"},         {"TraceDateAndTime", "0"},
      {"TraceTimestamp", "1"},      {"TraceThreads", "0"},
      {"TraceThreadAddresss", "1"}, {"TraceLevelDisplay", "1"},
      {"TraceFileAndLine", "0"},
  };
  for (const auto& [key, value] : expected)
    EXPECT_EQ(Hive("Trace", key), value) << key;
  EXPECT_TRUE(log.empty());
  // Applying the trace is counted apart from the log. The fixture set the count to 0 after the
  // window's start, so 1 means that this one save applied it once.
  EXPECT_EQ(engine->traceApplied, 1);
}

TEST_F(TracePageTest, RefusesLevelsAndFilesTheTraceCannotUse) {
  // Opening a FIFO for writing normally blocks until a reader comes, so a page that tried the file
  // by opening it could hang the test; it has to look at the kind of file first.
  const std::string fifo = folder.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(Settings::Instance()->SetLogin("alice"));  // the hive file exists
  // Two levels that are no number, then with a good level: no name, a folder, a device, the FIFO,
  // the program's own settings file, and a path whose folder does not exist.
  const struct {
    const char* level;
    std::string file;
  } rows[] = {
      {"", folder.File("t.txt")},
      {"x", folder.File("t.txt")},
      {"3", ""},
      {"3", folder.Path()},
      {"3", "/dev/null"},
      {"3", fifo},
      {"3", hive.File("user.reg")},
      {"3", folder.File("missing/t.txt")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.level) + " " + row.file);
    auto page = Open<CTraceSetupPage>();
    page->enable->setChecked(true);
    page->level->setText(row.level);
    page->file->setText(QString::fromStdString(row.file));
    EXPECT_NE(Apply(*page), "");
    // The level "3" is good in most rows, so a missing key shows that the bad file name kept the
    // whole section from being written.
    EXPECT_EQ(Hive("Trace", "TraceLevel"), "(none)");
    EXPECT_EQ(engine->traceApplied, 0);
  }
  // Off, the file is not looked at.
  auto page = Open<CTraceSetupPage>();
  // The same path was refused above with tracing on; here the box is left as loaded, which is off,
  // so the save goes through.
  page->file->setText("/dev/null");
  EXPECT_EQ(Apply(*page), "");
}

// ---- Other page

struct ExitRow {
  // The two stored switches before, the choice made, and the two switches after. Three radio
  // buttons are mapped on these two booleans.
  bool warnBefore;
  bool minimizeBefore;
  const char* choose;  // the radio button's name
  const char* warnAfter;
  const char* minimizeAfter;
};

TEST_F(SetupPagesTest, OtherPageStoresTheExitChoice) {
  // Asking sets the first switch and leaves the second alone, so the last row ends as 1 and 1 and
  // the first as 1 and 0. The other two choices clear the first switch and write the second: 1 for
  // minimizing, 0 for closing.
  const std::vector<ExitRow> rows = {
      {true, false, "exitAsk", "1", "0"},   {true, false, "exitMinimize", "0", "1"},
      {false, true, "exitClose", "0", "0"}, {false, false, "exitAsk", "1", "0"},
      {false, true, "exitAsk", "1", "1"},
  };
  for (const ExitRow& row : rows) {
    SCOPED_TRACE(row.choose);
    ASSERT_TRUE(Settings::Instance()->SetWarnAboutMinimize(row.warnBefore));
    ASSERT_TRUE(Settings::Instance()->SetMinimizeInsteadClosing(row.minimizeBefore));
    auto page = Open<COtherSetupPage>();
    // Works out which button should be ticked on loading. Asking wins whenever its switch is on;
    // the minimize switch matters only without it.
    const char* shown = row.warnBefore       ? "exitAsk"
                        : row.minimizeBefore ? "exitMinimize"
                                             : "exitClose";
    EXPECT_TRUE(page->findChild<QRadioButton*>(shown)->isChecked());
    page->findChild<QRadioButton*>(row.choose)->setChecked(true);
    EXPECT_EQ(Apply(*page), "");
    EXPECT_EQ(Hive("Main", "WarnAboutMinimize"), row.warnAfter);
    EXPECT_EQ(Hive("Main", "MinimizeInsteadClosing"), row.minimizeAfter);
  }
}

TEST_F(SetupPagesTest, OtherPageOffersOnlyWhatApplies) {
  PConfig codecs("Codecs", PConfig::Application, "Corrib", "Talvox");
  auto page = Open<COtherSetupPage>();
  // isHidden tells whether the widget itself was hidden on purpose. The page is not shown in this
  // test, so a check of isVisible would fail for widgets on offer as well.
  EXPECT_TRUE(page->checkForUpdate->isHidden()) << "no update address";
  EXPECT_FALSE(page->codecGroup->isHidden());
  // The hive key is about low bandwidth, so choosing high stores 0.
  page->highBandwidth->setChecked(true);
  EXPECT_EQ(Apply(*page), "");
  EXPECT_EQ(Hive("Codecs", "UseLowBandwidthCodec"), "0");
  EXPECT_EQ(Hive("Main", "CheckForUpdate"), "1") << "the hidden box keeps its loaded value";
  EXPECT_EQ(log, EventLog{"ApplyCodecSettings"});

  // Both orders are now the same, so choosing between them would make no difference and the group
  // is hidden.
  ASSERT_TRUE(codecs.SetString("CodecsOrderLowBandwidth", "G.711*"));
  ASSERT_TRUE(codecs.SetString("CodecsOrderHighBandwidth", "G.711*"));
  // Removes the 0 stored by the first save; if the key is still missing after the next one, the
  // hidden group has stored nothing, and the empty log shows that no codecs were applied either.
  codecs.DeleteKey("UseLowBandwidthCodec");
  page->OnInitDialog();
  EXPECT_TRUE(page->codecGroup->isHidden());
  log.clear();
  EXPECT_EQ(Apply(*page), "");
  EXPECT_EQ(Hive("Codecs", "UseLowBandwidthCodec"), "(none)");
  EXPECT_TRUE(log.empty());

  PConfig("Main", PConfig::Application, "Corrib", "Talvox")
      .SetString("CheckForUpdateUrl", "https://updates.example/");
  // The address is looked up on loading, so the box appears when the same page is opened again.
  page->OnInitDialog();
  EXPECT_FALSE(page->checkForUpdate->isHidden());
}

// The log-in entry: written when missing, an existing one left alone, removed when unticked;
// a folder that cannot be written is reported and the switch stored all the same.
TEST_F(SetupPagesTest, OtherPageKeepsTheLogInEntryInLine) {
  TempDir config{"xdg"};
  // Sends the entry to a temporary folder, so the test does not touch the log-in entries of the
  // account it runs under.
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.Path().c_str()};
  // The entry is named after the running program, which is the test binary here; a fixed name
  // would not match.
  const std::string name = PProcess::Current().GetFile().GetTitle().str();
  const std::string entry = config.File("autostart/" + name + ".desktop");
  auto page = Open<COtherSetupPage>();
  page->autoStart->setChecked(true);
  EXPECT_EQ(Apply(*page), "");
  struct stat info {};
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  EXPECT_EQ(Hive("Main", "AutoStart"), "1");

  // Stands for an entry changed by the user or belonging to another copy. The box is still ticked,
  // so the second save meets an existing file and has to leave its text as it is.
  talvox::test::WriteText(entry, "[Desktop Entry]\nExec=/other/copy\n");
  EXPECT_EQ(Apply(*page), "");
  EXPECT_EQ(talvox::test::ReadText(entry), "[Desktop Entry]\nExec=/other/copy\n");

  page->autoStart->setChecked(false);
  EXPECT_EQ(Apply(*page), "");
  // Unticking removes the entry even though its text is not the program's own.
  EXPECT_NE(::stat(entry.c_str(), &info), 0);
  EXPECT_TRUE(prompts.lastText.IsEmpty());

  // The autostart folder is a file: nothing can be written there.
  talvox::test::WriteText(config.File("autostart-file"), "x");
  // Making a folder below a regular file fails for any user, while a folder without write
  // permission would not stop root. This second setting covers the first until the end of the test
  // and is undone before it.
  ScopedEnv blocked{"XDG_CONFIG_HOME", config.File("autostart-file").c_str()};
  page->autoStart->setChecked(true);
  // The failed entry does not count as a refusal: Apply gives "", the switch is stored as 1, and
  // the user learns of the failure through a notice alone.
  EXPECT_EQ(Apply(*page), "");
  EXPECT_EQ(Hive("Main", "AutoStart"), "1");
  EXPECT_NE(prompts.lastText.Find("start at log-in"), P_MAX_INDEX) << prompts.lastText;
}

// ---- About page

// A left click on the contact address, as the pointer gives it.
void ClickLink(CHyperLink& link) {
  // The page is not shown, so its layout may not have given the link a size; with 200 by 20 the
  // point at 5,5 surely lies inside.
  link.resize(200, 20);
  // The link acts on the release. The left button is named as the one that caused the event, while
  // the list of buttons still held is empty, as it is after a real click.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  // sendEvent handles the event before it returns, so the caller can check the log at once, and
  // the event may live on the stack.
  QApplication::sendEvent(&link, &release);
}

TEST_F(SetupPagesTest, AboutPageShowsTheBrandAndOpensTheContact) {
  PConfig brand("Main", PConfig::Application, "Corrib", "Talvox");
  auto page = Open<CAboutSetupPage>();
  // Company, program name and version joined by blanks, with no brand stored.
  EXPECT_EQ(page->title->text().toStdString(), "Marbeck Ambrel 2.4.476");
  EXPECT_EQ(page->details->text().toStdString(), "Visit our web-site for details.");
  // The fuzz tree builds no pictures in: the icon area then stays empty.
  EXPECT_EQ(page->icon->HasPicture(), FindBuiltInFile("icons/128.png") != nullptr);
  ClickLink(*page->link);
  EXPECT_EQ(log, EventLog{"OpenUrl https://www.marbeck.example/"});

  // Names are translated, the address never; an empty company still leaves its blank.
  ASSERT_TRUE(brand.SetString("CompanyName", ""));
  ASSERT_TRUE(brand.SetString("ContactUrl", "www.example.org/a&b"));
  // The title's name is to become "AMBREL" after the change of language. The next line offers a
  // translation for the address too; if the page looked it up, the link would read "wrong".
  Singleton<Translator>::Instance()->AddText("Settings::About", "Ambrel", "AMBREL");
  Singleton<Translator>::Instance()->AddText("Settings::About", "www.example.org/a&b", "wrong");
  page->OnLanguageChanged();
  // The leading blank is what remains of the empty company name.
  EXPECT_EQ(page->title->text().toStdString(), " AMBREL 2.4.476");
  EXPECT_EQ(page->link->text().toStdString(), "www.example.org/a&b");
  log.clear();
  ClickLink(*page->link);
  EXPECT_EQ(log, EventLog{"OpenUrl http://www.example.org/a&b"});

  ASSERT_TRUE(brand.SetString("ContactUrl", ""));
  page->OnLanguageChanged();
  log.clear();
  ClickLink(*page->link);
  // Without a contact address a click must not ask the system to open an empty link.
  EXPECT_TRUE(log.empty());
  PString reason;
  // The page has nothing to store, so saving must succeed and leave it unmodified.
  EXPECT_TRUE(page->SaveValues(reason));
  EXPECT_FALSE(page->IsModified());
}

// Whatever the brand, the page says what the licence asks an interactive program to say: the
// program's name and copyright, no warranty, the licence it may be passed on under, and where
// that is to be read; a click on the licence's address opens it.
TEST_F(SetupPagesTest, AboutPageShowsTheLicenceNotices) {
  PConfig brand("Main", PConfig::Application, "Corrib", "Talvox");
  // A brand with its own name: the notice below still has to say "Talvox 2.4.476", so the licence
  // text must not take its name from this key.
  ASSERT_TRUE(brand.SetString("AppName", "Phone of Example Telecom"));
  auto page = Open<CAboutSetupPage>();
  auto* licence = page->findChild<QLabel*>("licence");
  auto* address = page->findChild<CHyperLink*>("licenceLink");
  ASSERT_NE(licence, nullptr);
  ASSERT_NE(address, nullptr);
  const std::string text = licence->text().toStdString();
  for (const char* notice :
       {"Talvox 2.4.476", "Copyright (C) 2026 the Talvox developers", "ABSOLUTELY NO WARRANTY",
        "GNU General Public License, version 3 or (at your option) any later version",
        "/usr/share/common-licenses/GPL-3"})
    EXPECT_NE(text.find(notice), std::string::npos) << notice << " in: " << text;
  // Plain text keeps Qt from guessing at markup, so the notice is shown character for character.
  EXPECT_EQ(licence->textFormat(), Qt::PlainText);
  log.clear();
  ClickLink(*address);
  EXPECT_EQ(log, EventLog{"OpenUrl https://www.gnu.org/licenses/gpl-3.0.html"});
}

// ---- Skin and Language pages

class SkinPageTest : public SetupPagesTest {
protected:
  void SetUp() override {
    SetupPagesTest::SetUp();
    // The page looks for "skins" under the current folder, so the test moves into its own one. The
    // current folder belongs to the whole process and is noted first, to go back to it afterwards.
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(folder.Path().c_str()), 0);
  }
  void TearDown() override {
    // Goes back before the temporary folder is removed, which happens when the members are
    // destroyed after TearDown.
    EXPECT_EQ(::chdir(before), 0);
    SetupPagesTest::TearDown();
  }
  // The result of mkdir is ignored on purpose of repeated calls: from the second skin on the
  // folder already exists. If it could not be made, writing the file fails and reports it.
  void AddSkin(const char* name) {
    ::mkdir(folder.File("skins").c_str(), 0700);
    ASSERT_TRUE(talvox::test::WriteText(folder.File(std::string("skins/") + name), "x"));
  }
  TempDir folder{"skins"};
  char before[4096] = {};
};

TEST_F(SkinPageTest, NoSkinsFolderStoresNothing) {
  auto page = Open<CSkinSetupPage>();
  EXPECT_EQ(page->list->count(), 0);
  EXPECT_EQ(Apply(*page), "");
  // Saving with nothing selected must not write an empty skin name.
  EXPECT_EQ(Hive("Main", "Skin"), "(none)");
}

// A stored skin, a choice from the list, and what is then selected and stored.
struct SkinRow {
  const char* stored;
  int choose;  // row to select, -1 to keep the loaded selection
  const char* selected;
  const char* storedAfter;
};

TEST_F(SkinPageTest, ListsSkinsSortedAndStoresAChange) {
  // Two of these may be listed. The ending is matched without regard to case, so "Blue.SMF"
  // counts; the others have a different ending, a name that is not valid UTF-8, or, as made below,
  // are a folder.
  for (const char* name : {"Blue.SMF", "alpha.smf", "notes.txt", "gamma.smf.bak", "m\xff.smf"})
    AddSkin(name);
  ::mkdir(folder.File("skins/dir.smf").c_str(), 0700);
  const std::vector<SkinRow> rows = {
      {"blue", -1, "Blue", "Blue"},  // a change of case alone is stored
      {"Blue", -1, "Blue", "Blue"},  // the same name: nothing written
      {"skin", -1, "", "skin"},      // not listed: nothing selected, nothing stored
      {"Blue", 0, "alpha", "alpha"},
  };
  for (const SkinRow& row : rows) {
    SCOPED_TRACE(row.stored);
    ASSERT_TRUE(Settings::Instance()->SetSkin(row.stored));
    auto page = Open<CSkinSetupPage>();
    QStringList shown;
    for (int i = 0; i < page->list->count(); ++i)
      shown << page->list->item(i)->text();
    // Sorting ignores case: by byte values "Blue" would come before "alpha". The names are shown
    // without their ending.
    EXPECT_EQ(shown.join(",").toStdString(), "alpha,Blue");
    if (row.choose >= 0)
      page->list->setCurrentRow(row.choose);
    // There is no current item when the stored skin is not listed; the check turns that into ""
    // instead of following a null pointer.
    EXPECT_EQ(page->list->currentItem() ? page->list->currentItem()->text().toStdString() : "",
              row.selected);
    EXPECT_EQ(Apply(*page), "");
    EXPECT_EQ(Hive("Main", "Skin"), row.storedAfter);
  }
}

TEST_F(SetupPagesTest, LanguageListIsEmptyAndNeverStores) {
  auto page = Open<CLanguageSetupPage>();
  EXPECT_EQ(page->list->count(), 0);
  EXPECT_EQ(Apply(*page), "");
  // With no languages to choose from, saving must not leave an empty choice in the hive.
  EXPECT_EQ(Hive("Main", "Language"), "(none)");
}

}  // namespace
