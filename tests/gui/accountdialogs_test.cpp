// The login dialog and the closing question, driven as a user would: fields typed, buttons
// pressed, Esc; what the caller gets back and what the settings hold afterwards.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "engine/settings.h"
#include "gui/dialogs/logindlg.h"
#include "gui/dialogs/minimizedlg.h"
#include "gui/dialogs/prompts.h"
#include "gui/skin/skinkit.h"
#include "gui/support/dialog_fixture.h"
#include "gui/support/modal.h"
#include "ptlib/config.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::DialogFixture;
using talvox::test::WhenModal;

class AccountDialogsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { talvox::test::TestApplication(); }
  void SetUp() override { SingletonBase::DeleteAll(); }
  void TearDown() override { SingletonBase::DeleteAll(); }

public:
  static PConfig Main() { return PConfig("Main", PConfig::Application, "Corrib", "Talvox"); }

protected:
  talvox::test::TempDir hive{"accountdialogs"};
  talvox::test::ScopedEnv registry{"TALVOX_REGISTRY_DIR", hive.Path().c_str()};
};

enum class End { Ok, Cancel, Esc };

void Finish(QDialog& dialog, End end) {
  auto* buttons = dialog.findChild<QDialogButtonBox*>("buttons");
  switch (end) {
    case End::Ok: buttons->button(QDialogButtonBox::Ok)->click(); break;
    case End::Cancel: buttons->button(QDialogButtonBox::Cancel)->click(); break;
    case End::Esc: {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(&dialog, &press);
      break;
    }
  }
}

// What the dialog shows and gives back, with and without the PIN mode, for each way of ending it.
TEST_F(AccountDialogsTest, LoginDialogShowsItsModeAndReturnsTrimmedFields) {
  struct Case {
    bool pinMode;
    const char* typedLogin;
    const char* typedPassword;  // ignored in the PIN mode (no field to type into)
    End end;
    bool accepted;
    const char* login;  // what the caller reads afterwards
    const char* password;
    bool remember;
  };
  // Preset: login "old", password " preset ", remember false; the box is ticked on the way.
  const Case cases[] = {
      {false, " alice ", " secret ", End::Ok, true, "alice", "secret", true},
      {false, "alice", "", End::Ok, true, "alice", "", true},
      {false, "   ", "  ", End::Ok, true, "", "", true},  // an empty login is allowed
      {false, "alice", "secret", End::Cancel, false, "old", " preset ", false},
      {false, "alice", "secret", End::Esc, false, "old", " preset ", false},
      {true, " 1234 ", "", End::Ok, true, "1234", " preset ", true},
      {true, "1234", "", End::Cancel, false, "old", " preset ", false},
      {true, "1234", "", End::Esc, false, "old", " preset ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "pin " << c.pinMode << " login '" << c.typedLogin << "' end " << int(c.end));
    SingletonBase::DeleteAll();
    ASSERT_TRUE(Main().SetBoolean("ShowSipPassword", !c.pinMode));
    CLoginDlg dialog;
    dialog.SetLogin("old");
    dialog.SetPassword(" preset ");
    dialog.SetRemember(false);
    dialog.show();
    auto* login = dialog.findChild<QLineEdit*>("login");
    auto* password = dialog.findChild<QLineEdit*>("password");
    auto* loginLabel = dialog.findChild<QLabel*>("loginLabel");
    ASSERT_TRUE(login && password && loginLabel);
    EXPECT_EQ(login->text().toStdString(), "old");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->isHidden(), c.pinMode);
    EXPECT_EQ(dialog.findChild<QLabel*>("passwordLabel")->isHidden(), c.pinMode);
    EXPECT_EQ(loginLabel->text().toStdString(), c.pinMode ? "PIN:" : "Login:");
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Login");
    login->setText(c.typedLogin);
    if (!c.pinMode)
      password->setText(c.typedPassword);
    dialog.findChild<QCheckBox*>("remember")->setChecked(true);
    Finish(dialog, c.end);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
    EXPECT_EQ(dialog.GetLogin().str(), c.login);
    EXPECT_EQ(dialog.GetPassword().str(), c.password);
    EXPECT_EQ(dialog.GetRemember(), c.remember);
  }
}

// A line break or another control character in either field would reach the SIP headers: OK
// refuses it, says why and stays open; the fields the caller reads are untouched.
TEST_F(AccountDialogsTest, LoginDialogRefusesControlCharacters) {
  const struct {
    QString login;
    QString password;
    const char* focused;
  } cases[] = {
      {"ali\nce", "secret", "login"},
      {"alice", QString("sec") + QChar(0x7f) + "ret", "password"},
      {QString("al") + QChar(0) + "ice", "secret", "login"},
      {"alice", "sec\tret", "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focused);
    CLoginDlg dialog;
    dialog.SetLogin("old");
    dialog.SetPassword("pw");
    dialog.show();
    dialog.activateWindow();
    dialog.findChild<QLineEdit*>("login")->setText(c.login);
    dialog.findChild<QLineEdit*>("password")->setText(c.password);
    Finish(dialog, End::Ok);
    EXPECT_TRUE(dialog.isVisible());
    auto* problem = dialog.findChild<QLabel*>("problem");
    EXPECT_FALSE(problem->isHidden());
    EXPECT_EQ(problem->text().toStdString(),
              "The login and the password may not contain control characters.");
    EXPECT_EQ(problem->text().contains("sec"), false) << "the password is never shown";
    EXPECT_EQ(dialog.GetLogin().str(), "old");
    EXPECT_EQ(dialog.GetPassword().str(), "pw");
    // Corrected, the same dialog takes it.
    dialog.findChild<QLineEdit*>("login")->setText("alice");
    dialog.findChild<QLineEdit*>("password")->setText("secret");
    Finish(dialog, End::Ok);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.GetLogin().str(), "alice");
    EXPECT_EQ(dialog.GetPassword().str(), "secret");
  }
}

enum class Answer { Minimize, Exit, Esc, CloseBox };

// The dialogs on the screen, counting the closing questions; a question the test does not expect
// is counted and not shown.
class CountingPrompts : public QtPrompts {
public:
  ClosingAnswer AskMinimize(bool& remember) override {
    ++asked;
    return show ? QtPrompts::AskMinimize(remember) : ClosingAnswer::Exit;
  }
  bool show = true;
  int asked = 0;
};

// Closing the main window: asked while the warning is on; the answer, and a remembered answer
// stored with the warning switched off. Both keys of the hive are checked afterwards (absent
// stays absent).
TEST_F(AccountDialogsTest, ClosingAsksOrFollowsTheStoredChoice) {
  struct Case {
    const char* warnBefore;      // "" absent (default on), "1", "0"
    const char* minimiseBefore;  // "" absent (default on), "1", "0"
    Answer answer;
    bool tick;
    bool asked;
    bool minimise;
    const char* warnAfter;
    const char* minimiseAfter;
  };
  const Case cases[] = {
      {"", "", Answer::Minimize, false, true, true, "", ""},
      {"", "", Answer::Exit, false, true, false, "", ""},
      {"", "", Answer::Esc, false, true, false, "", ""},
      {"", "", Answer::CloseBox, false, true, false, "", ""},
      {"", "", Answer::Minimize, true, true, true, "0", "1"},
      {"1", "1", Answer::Exit, true, true, false, "0", "0"},
      {"1", "1", Answer::Esc, true, true, false, "0", "0"},
      {"0", "0", Answer::Minimize, true, false, false, "0", "0"},
      {"0", "1", Answer::Exit, true, false, true, "0", "1"},
      {"0", "", Answer::Exit, true, false, true, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "warn '" << c.warnBefore << "' minimise '" << c.minimiseBefore << "' answer "
                 << int(c.answer) << " tick " << c.tick);
    SingletonBase::DeleteAll();
    PConfig main = Main();
    main.DeleteKey("WarnAboutMinimize");
    main.DeleteKey("MinimizeInsteadClosing");
    if (*c.warnBefore) {
      ASSERT_TRUE(main.SetBoolean("WarnAboutMinimize", *c.warnBefore == '1'));
    }
    if (*c.minimiseBefore) {
      ASSERT_TRUE(main.SetBoolean("MinimizeInsteadClosing", *c.minimiseBefore == '1'));
    }

    CountingPrompts prompts;
    prompts.show = c.asked;
    if (c.asked) {
      WhenModal([&](QWidget* modal) {
        auto* dialog = dynamic_cast<CMinimizeDlg*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle().toStdString(), "Closing application");
        // The picture is built into the program (a tree built for fuzzing has none).
        if (!BuiltInImage("bitmaps/272.png").isNull()) {
          EXPECT_FALSE(dialog->findChild<QLabel*>("picture")->pixmap().isNull());
        }
        auto* box = dialog->findChild<QCheckBox*>("remember");
        EXPECT_FALSE(box->isChecked());
        box->setChecked(c.tick);
        switch (c.answer) {
          case Answer::Minimize: dialog->findChild<QPushButton*>("minimize")->click(); break;
          case Answer::Exit: dialog->findChild<QPushButton*>("exit")->click(); break;
          case Answer::Esc: {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(dialog, &press);
            break;
          }
          case Answer::CloseBox: dialog->close(); break;
        }
      });
    }
    const std::optional<bool> minimise = ChooseMinimizeOnClose(*Settings::Instance(), prompts);
    EXPECT_EQ(prompts.asked, c.asked ? 1 : 0);
    EXPECT_EQ(minimise, std::optional<bool>(c.minimise));
    auto value = [&](const char* key) -> std::string {
      if (!main.HasKey(key))
        return "";
      return main.GetBoolean(key, false) ? "1" : "0";
    };
    EXPECT_EQ(value("WarnAboutMinimize"), c.warnAfter);
    EXPECT_EQ(value("MinimizeInsteadClosing"), c.minimiseAfter);
  }
}

// The first start with an empty hive: the login dialog comes before the engine is asked to
// initialise, and what was typed is stored, the password only enciphered; Cancel stores nothing.
class FirstStartTest : public DialogFixture {
protected:
  void Run(bool ok) {
    QtPrompts screen;
    CTalvoxDlg::Options options = MakeOptions();
    options.prompts = &screen;
    dialog = std::make_unique<talvox::test::TestDialog>(options);
    bool asked = false;
    WhenModal([&](QWidget* modal) {
      auto* login = dynamic_cast<CLoginDlg*>(modal);
      ASSERT_NE(login, nullptr);
      asked = true;
      EXPECT_TRUE(log.empty()) << "nothing is posted before the login";
      login->findChild<QLineEdit*>("login")->setText(" alice ");
      login->findChild<QLineEdit*>("password")->setText("secret");
      login->findChild<QCheckBox*>("remember")->setChecked(true);
      auto* buttons = login->findChild<QDialogButtonBox*>("buttons");
      buttons->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    });
    ASSERT_TRUE(dialog->OnInitDialog());
    EXPECT_TRUE(asked);
    EXPECT_EQ(log, std::vector<std::string>{"InitializeMsg"});
    EXPECT_EQ(talvox::test::ReadText(hive.File("user.reg")).find("secret"), std::string::npos)
        << "the password is never stored in clear";
    dialog.reset();
    SingletonBase::DeleteAll();
    Settings& settings = *Settings::Instance();
    EXPECT_EQ(settings.GetLogin().str(), ok ? "alice" : "");
    EXPECT_EQ(settings.GetPassword().str(), ok ? "secret" : "");
    if (ok) {
      EXPECT_TRUE(settings.GetRememberAccount());
    } else {
      EXPECT_FALSE(AccountDialogsTest::Main().HasKey("RememberAccount"));
    }
  }
};

TEST_F(FirstStartTest, LoginTypedAtTheFirstStartIsStored) {
  Run(true);
}

TEST_F(FirstStartTest, CancelledLoginStoresNothing) {
  Run(false);
}

}  // namespace
