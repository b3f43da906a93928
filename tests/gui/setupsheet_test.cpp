// The setup sheet with pages of the tests' own (a text field stored under a key of section
// "Test"): which pages load and save when, Apply's state, the check before anything is stored,
// a refused write, and the sheet as the main window opens it.
#include "gui/setup/setupsheet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "engine/guimessages.h"
#include "gui/support/dialog_fixture.h"
#include "gui/support/modal.h"
#include "ptlib/config.h"
#include "support/scoped_env.h"

namespace {

using talvox::test::DialogFixture;
using talvox::test::WhenModal;

PConfig TestSection() {
  return PConfig("Test", PConfig::Application, "Corrib", "Talvox");
}

class ValuePage : public CSetupPage {
public:
  ValuePage(CTalvoxDlg* main, const char* title, const char* key)
      : CSetupPage(main, title, "Settings::Test"), key(key) {
    field = new QLineEdit(this);
    choice = new QComboBox(this);
    choice->addItems({"a", "b"});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(field);
    layout->addWidget(choice);
    MarkChangedOnEdits();
  }
  void LoadValues() override {
    ++loads;
    field->setText(QString::fromStdString(TestSection().GetString(key).str()));
  }
  std::optional<Problem> Validate() const override {
    if (field->text() == "bad")
      return Problem{"The value may not be bad.", field};
    return std::nullopt;
  }
  bool SaveValues(PString& reason) override {
    ++saves;
    if (!TestSection().SetString(key, field->text().toStdString())) {
      reason = "the settings store refused " + key;
      return false;
    }
    return true;
  }
  void Type(const QString& text) {
    field->setText(text);
    emit field->textEdited(text);
  }

  PString key;
  QLineEdit* field;
  QComboBox* choice;
  int loads = 0;
  int saves = 0;
};

class TestMain : public talvox::test::TestDialog {
public:
  using TestDialog::TestDialog;
  void WinHelp(DWORD, UINT) override { ++helps; }
  int helps = 0;
};

class SetupSheetTest : public DialogFixture {
protected:
  void SetUp() override {
    DialogFixture::SetUp();
    Settings::Instance()->SetLogin("alice");
    dialog = std::make_unique<TestMain>(MakeOptions());
    ASSERT_TRUE(dialog->OnInitDialog());
    main = static_cast<TestMain*>(dialog.get());
    // Registered: Apply follows the pages alone.
    engine->registrationState = 3;
    sheet = std::make_unique<CSetupSheet>(main, prompts);
    sheet->AddPage(&first);
    sheet->AddPage(&second);
  }
  void TearDown() override {
    sheet.reset();
    DialogFixture::TearDown();
  }
  static std::string Stored(const char* key) {
    PConfig section = TestSection();
    return section.HasKey(key) ? section.GetString(key).str() : "(none)";
  }
  void Show(ValuePage& page) { sheet->Tabs()->setCurrentWidget(&page); }
  QPushButton* Button(QDialogButtonBox::StandardButton which) {
    return sheet->findChild<QDialogButtonBox*>("buttons")->button(which);
  }

  TestMain* main = nullptr;
  ValuePage first{nullptr, "First", "one"};
  ValuePage second{nullptr, "Second", "two"};
  std::unique_ptr<CSetupSheet> sheet;
};

// Only pages shown during an opening load and save; Apply follows the user's changes; Cancel
// keeps what Apply stored; the next opening loads afresh.
TEST_F(SetupSheetTest, OpenedPagesSaveAndCancelKeepsWhatApplyStored) {
  ASSERT_TRUE(TestSection().SetString("one", "stored"));
  WhenModal([&](QWidget* modal) {
    ASSERT_EQ(modal, sheet.get());
    EXPECT_EQ(sheet->windowTitle().toStdString(), "Settings");
    std::vector<std::string> tabs;
    for (int i = 0; i < sheet->Tabs()->count(); ++i)
      tabs.push_back(sheet->Tabs()->tabText(i).toStdString());
    EXPECT_EQ(tabs, (std::vector<std::string>{"Settings", "Other", "About", "First", "Second"}));
    EXPECT_EQ(first.loads, 0) << "a page loads when it is first shown";
    Show(first);
    EXPECT_EQ(first.loads, 1);
    EXPECT_EQ(first.field->text().toStdString(), "stored");
    EXPECT_FALSE(sheet->ApplyButton()->isEnabled());
    first.Type("applied");
    EXPECT_TRUE(sheet->ApplyButton()->isEnabled());
    sheet->ApplyButton()->click();
    EXPECT_FALSE(sheet->ApplyButton()->isEnabled());
    EXPECT_EQ(Stored("one"), "applied");
    first.Type("cancelled");
    Button(QDialogButtonBox::Cancel)->click();
  });
  EXPECT_EQ(sheet->DoModal(), QDialog::Rejected);
  EXPECT_EQ(Stored("one"), "applied");
  EXPECT_EQ(Stored("two"), "(none)");
  EXPECT_EQ(second.loads + second.saves, 0) << "a page never shown neither loads nor saves";

  // Again: OK saves every opened page, changed or not, and loads come anew.
  WhenModal([&](QWidget*) {
    EXPECT_FALSE(first.IsOpened());
    Show(first);
    EXPECT_EQ(first.field->text().toStdString(), "applied");
    Show(second);
    Button(QDialogButtonBox::Ok)->click();
  });
  EXPECT_EQ(sheet->DoModal(), QDialog::Accepted);
  EXPECT_EQ(first.loads, 2);
  EXPECT_EQ(Stored("two"), "");
  EXPECT_EQ(first.saves, 2);
  EXPECT_EQ(second.saves, 1);
}

// A problem on the second opened page: the sheet shows that page, says so and stores nothing on
// any page; once corrected, OK stores both.
TEST_F(SetupSheetTest, ProblemOnAnyPageStoresNothing) {
  WhenModal([&](QWidget*) {
    Show(first);
    // Another entry chosen in a drop-down counts as a change.
    EXPECT_FALSE(sheet->ApplyButton()->isEnabled());
    emit first.choice->activated(1);
    EXPECT_TRUE(sheet->ApplyButton()->isEnabled());
    first.Type("fine");
    Show(second);
    second.Type("bad");
    Show(first);
    Button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->Tabs()->currentWidget(), &second);
    EXPECT_EQ(prompts.lastText.str(), "The value may not be bad.");
    EXPECT_EQ(sheet->focusWidget(), second.field);
    EXPECT_EQ(first.saves + second.saves, 0);
    EXPECT_EQ(Stored("one"), "(none)");
    sheet->ApplyButton()->click();
    EXPECT_EQ(first.saves + second.saves, 0);
    second.Type("good");
    Button(QDialogButtonBox::Ok)->click();
  });
  EXPECT_EQ(sheet->DoModal(), QDialog::Accepted);
  EXPECT_EQ(Stored("one"), "fine");
  EXPECT_EQ(Stored("two"), "good");
}

// A setter that cannot store: the reason is shown and the sheet stays open.
TEST_F(SetupSheetTest, FailedWriteKeepsTheSheetOpen) {
  ASSERT_EQ(mkdir(hive.File("user.reg.tmp").c_str(), 0700), 0);
  bool stillOpen = false;
  WhenModal([&](QWidget*) {
    Show(first);
    first.Type("x");
    Button(QDialogButtonBox::Ok)->click();
    stillOpen = sheet->isVisible();
    // The Settings tab, opened first, is the first to write.
    EXPECT_EQ(prompts.lastText.str(), "Settings could not be saved:\nthe settings store refused "
                                      "to write Main/RememberAccount.");
    EXPECT_EQ(sheet->Tabs()->currentWidget(), &sheet->settingsPage);
    EXPECT_TRUE(sheet->ApplyButton()->isEnabled());
    Button(QDialogButtonBox::Cancel)->click();
  });
  EXPECT_EQ(sheet->DoModal(), QDialog::Rejected);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(Stored("one"), "(none)");
}

// The main window's own sheet: one at a time, F1 goes to the window's help, and registration
// changes, which the engine still posts while the sheet is open, reach the Settings page's status
// only then.
TEST_F(SetupSheetTest, MainWindowOpensOneSheetThatFollowsRegistration) {
  CSetupSheet& own = main->SetupSheet();
  auto* status = new QLabel(&own.settingsPage);
  own.settingsPage.SetLogonStatusLabel(status);
  engine->registrationState = 3;
  main->OnRegistrationState(3, true, 200, "");
  EXPECT_EQ(status->text().toStdString(), "") << "closed: the page is not touched";

  int openings = 0;
  WhenModal([&](QWidget* modal) {
    ASSERT_EQ(modal, &own);
    ++openings;
    EXPECT_EQ(status->text().toStdString(), "Registered") << "loaded at the opening";
    main->OnCommand(IDC_SETUP);  // returns at once: the sheet is open
    QKeyEvent help(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QCoreApplication::sendEvent(&own, &help);
    EXPECT_EQ(main->helps, 1);
    // The engine's events still arrive while the sheet is open.
    engine->registrationState = 1;
    ASSERT_TRUE(Post(new GuiRegistrationStateMessage(1, TRUE, 0)));
    EXPECT_TRUE(talvox::test::PumpUntil([&] { return status->text() == "Registering"; }));
    own.reject();
  });
  main->OnCommand(IDC_SETUP);
  EXPECT_EQ(openings, 1);
  engine->registrationState = 0;
  main->OnRegistrationState(0, true, 0, "");
  EXPECT_EQ(status->text().toStdString(), "Registering");
}

// While the phone is not registered (after a failed registration), Apply is there without a
// change and registers again at once; once registered it follows the pages again.
TEST_F(SetupSheetTest, ApplyRegistersAgainWhileNotRegistered) {
  CSetupSheet& own = main->SetupSheet();
  engine->registrationState = 0;
  engine->registrations = 0;
  engine->sipEndPoint = true;
  WhenModal([&](QWidget*) {
    EXPECT_TRUE(own.ApplyButton()->isEnabled());
    log.clear();
    own.ApplyButton()->click();
    EXPECT_EQ(std::count(log.begin(), log.end(), "SIPRegisterMsg alice alice 0"), 1) << log.size();
    EXPECT_TRUE(own.ApplyButton()->isEnabled()) << "still not registered";
    engine->registrationState = 3;
    main->OnRegistrationState(3, true, 200, "");
    EXPECT_FALSE(own.ApplyButton()->isEnabled());
    engine->registrationState = 0;
    main->OnRegistrationState(0, true, 408, "");
    EXPECT_TRUE(own.ApplyButton()->isEnabled());
    own.reject();
  });
  main->OnCommand(IDC_SETUP);
}

// A wrong password applied on the sheet is refused; the login dialog that comes over the sheet
// stores the right one, which registers. The open sheet then shows the account the dialog
// stored, and its OK stores nothing the user has replaced since: the right password stays and
// no registration is sent again.
TEST_F(SetupSheetTest, TheSheetShowsTheAccountTheLoginDialogStored) {
  CSetupSheet& own = main->SetupSheet();
  ASSERT_TRUE(Settings::Instance()->SetPassword("old"));
  engine->registrationState = 3;
  engine->registrations = 1;
  engine->sipEndPoint = true;
  prompts.loginAnswer = Prompts::Login{"alice", "right", false, ""};
  auto* password = own.settingsPage.findChild<QLineEdit*>("password");
  auto* login = own.settingsPage.findChild<QLineEdit*>("login");
  auto* remember = own.settingsPage.findChild<QCheckBox*>("remember");
  ASSERT_NE(password, nullptr);
  size_t registersAfterLogin = 0;
  WhenModal([&](QWidget*) {
    password->setText("wrong");
    emit password->textEdited("wrong");
    remember->setChecked(true);
    own.ApplyButton()->click();
    EXPECT_EQ(Settings::Instance()->GetPassword().str(), "wrong");
    // The registrar refuses it: the login dialog asks over the sheet and what it stores
    // registers.
    engine->registrationState = 0;
    engine->registrations = 0;
    ASSERT_TRUE(Post(new GuiRegistrationStateMessage(0, TRUE, 401)));
    ASSERT_TRUE(talvox::test::PumpUntil(
        [&] { return std::count(log.begin(), log.end(), "AskLogin") == 1; }));
    EXPECT_EQ(Settings::Instance()->GetPassword().str(), "right");
    engine->registrationState = 3;
    engine->registrations = 1;
    ASSERT_TRUE(Post(new GuiRegistrationStateMessage(3, TRUE, 200)));
    talvox::test::PumpPending();
    EXPECT_EQ(password->text().toStdString(), "right");
    EXPECT_EQ(login->text().toStdString(), "alice");
    EXPECT_FALSE(remember->isChecked()) << "as the dialog left it";
    registersAfterLogin = engine->targets.size();
    own.findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
  });
  main->OnCommand(IDC_SETUP);
  EXPECT_FALSE(own.isVisible());
  EXPECT_EQ(Settings::Instance()->GetPassword().str(), "right");
  EXPECT_FALSE(Settings::Instance()->GetRememberAccount());
  EXPECT_EQ(engine->targets.size(), registersAfterLogin)
      << "OK registers nothing again: " << engine->targets.back();
}

// The sheet keeps one size and place from one opening to the next, whatever names its device
// lists hold (long ones widened it once it was on the screen, and the next opening placed the
// wider sheet elsewhere).
TEST_F(SetupSheetTest, TheSheetKeepsOneSizeAndPlaceBetweenOpenings) {
  talvox::test::ScopedEnv devices{
      "TALVOX_FAKE_SOUND_DEVICES",
      "Fake:null\nFake:wav,path=/home/alice/recordings/the microphone of the meeting room on the "
      "second floor/mic.wav"};
  engine->soundEndPoint = true;
  CSetupSheet& own = main->SetupSheet();
  std::vector<QRect> seen;
  for (int opening = 0; opening < 2; ++opening) {
    WhenModal([&](QWidget*) {
      talvox::test::PumpPending();
      seen.push_back(own.geometry());
      own.reject();
    });
    main->OnCommand(IDC_SETUP);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]) << seen[0].width() << "x" << seen[0].height() << "+" << seen[0].x()
                              << " then " << seen[1].width() << "x" << seen[1].height() << "+"
                              << seen[1].x();
}

// Texts go only to controls that are shown; a check box keeps its state.
TEST_F(SetupSheetTest, VisibleTextsLeaveHiddenControlsAndCheckStates) {
  QWidget page;
  auto* shown = new QCheckBox("old", &page);
  auto* hidden = new QCheckBox("old", &page);
  auto* label = new QLabel("old", &page);
  shown->setChecked(true);
  hidden->hide();
  EXPECT_TRUE(CSetupPage::SetVisibleButtonText(shown, "new"));
  EXPECT_FALSE(CSetupPage::SetVisibleButtonText(hidden, "new"));
  EXPECT_TRUE(CSetupPage::SetVisibleItemText(label, "new"));
  EXPECT_FALSE(CSetupPage::SetVisibleItemText(nullptr, "new"));
  EXPECT_EQ(shown->text().toStdString(), "new");
  EXPECT_TRUE(shown->isChecked());
  EXPECT_EQ(hidden->text().toStdString(), "old");
  EXPECT_EQ(label->text().toStdString(), "new");
}

}  // namespace
