// Asked to end (a signal, the session's end) while the window shows a popup menu or a question,
// or while one is about to come: the real menus and dialogs on the screen, the program's loop
// as the program runs it, and an engine that shuts down at once. Each must be gone within a
// second, having run nothing chosen in a menu or question and stored nothing the user did not
// answer. Whatever still stands open after 3 s is answered by a stand-in for a user who comes
// back to the screen: what the program then does with that answer shows in the test's failure.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/guimessages.h"
#include "engine/settings.h"
#include "gui/dialogs/minimizedlg.h"
#include "gui/dialogs/prompts.h"
#include "gui/main/talvoxdlg.h"
#include "gui/support/dialog_fixture.h"
#include "gui/support/modal.h"
#include "ptlib/config.h"

namespace {

using talvox::test::DialogFixture;
using talvox::test::TestDialog;

// The dialogs on the screen; what they would open is written down instead.
class ScreenPrompts : public QtPrompts {
public:
  void OpenUrl(const PString& url, const PString&) override { opened.push_back(url.str()); }
  std::vector<std::string> opened;
};

// A user who answers whatever stands open: a menu's first entry, Yes, OK or Minimize, with what
// was typed and ticked in it.
std::string AnswerWhatIsOpen() {
  if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
    menu->setActiveAction(menu->actions().value(0));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(menu, &press);
    return "menu entry";
  }
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr)
    return "";
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    if (QAbstractButton* yes = box->button(QMessageBox::Yes))
      yes->click();
    else
      box->accept();
    return "message box";
  }
  if (auto* question = qobject_cast<QDialog*>(modal))
    question->accept();
  return modal->objectName().toStdString();
}

struct Row {
  const char* name;  // as a test name
  bool firstStart;   // no account stored: the login dialog comes during the start-up
  // Run from the program's loop once it runs (not for the first start): opens the menu or the
  // question, or makes it come.
  void (*open)(TestDialog& dialog, talvox::test::FakeEngine& engine);
  // The request to end comes while what `open` opened stands (else right after `open`).
  bool endWhileOpen;
  // What the user did in it before the request: typed, ticked.
  void (*meanwhile)(QWidget* shown);
};

void Tick(QWidget* shown) {
  auto* remember = shown->findChild<QCheckBox*>("remember");
  ASSERT_NE(remember, nullptr);
  remember->setChecked(true);
}

void OfferUpdate(TestDialog&, talvox::test::FakeEngine& engine) {
  engine.bridge.PostMsg(new NewVersionAvailableMessage("2.5.480", "https://update.example/", ""));
}

// Failures name the row.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

const Row kRows[] = {
    {"TheCommandMenu", false,
     [](TestDialog& dialog, talvox::test::FakeEngine&) { dialog.ExecuteUrlCommand("cmd:menu"); },
     true,
     [](QWidget* shown) {
       auto* menu = qobject_cast<QMenu*>(shown);
       ASSERT_NE(menu, nullptr);
       // The pointer rests on the entry, not yet chosen.
       menu->setActiveAction(menu->actions().value(0));
     }},
    {"TheClosingQuestionWithRememberTicked", false,
     [](TestDialog& dialog, talvox::test::FakeEngine&) { dialog.close(); }, true,
     [](QWidget* shown) {
       ASSERT_NE(dynamic_cast<CMinimizeDlg*>(shown), nullptr);
       Tick(shown);
     }},
    {"TheUpdateOffer", false, OfferUpdate, true, nullptr},
    {"AnUpdateOfferArrivingDuringTheClose", false, OfferUpdate, false, nullptr},
    {"TheLoginDialogOfTheFirstStart", true, nullptr, true,
     [](QWidget* shown) {
       shown->findChild<QLineEdit*>("login")->setText("mallory");
       shown->findChild<QLineEdit*>("password")->setText("secret");
       Tick(shown);
     }},
    {"TheSetupSheetWithAChange", false,
     [](TestDialog& dialog, talvox::test::FakeEngine&) { dialog.OnBnClickedSetup(); }, true,
     [](QWidget* shown) {
       shown->findChild<QLineEdit*>("login")->setText("mallory");
       Tick(shown);
     }},
    {"TheQuestionAboutTheCallInProgress", false,
     [](TestDialog& dialog, talvox::test::FakeEngine& engine) {
       engine.idle = false;
       dialog.Exit();
     },
     true, nullptr},
};

class EndingTest : public DialogFixture, public ::testing::WithParamInterface<Row> {
protected:
  ScreenPrompts screen;
};

TEST_P(EndingTest, EndsAtOnceRunningAndStoringNothingUnanswered) {
  const Row& row = GetParam();
  PConfig main("Main", PConfig::Application, "Corrib", "Talvox");
  ASSERT_TRUE(main.SetString("PopupMenu", "1", "Site = https://menu.example/"));
  if (!row.firstStart)
    Settings::Instance()->SetLogin("alice");
  CTalvoxDlg::Options options = MakeOptions();
  options.prompts = &screen;
  dialog = std::make_unique<TestDialog>(options);
  engine->answerShutDown = true;
  // The closing question offers the notification area: the test says there is one.
  dialog->Tray().SetAvailability([] { return true; });

  QElapsedTimer sinceEnd;
  auto end = [&] {
    sinceEnd.start();
    dialog->EndSession("SIGTERM");
  };
  if (row.endWhileOpen)
    talvox::test::WhenShown(
        [] {
          QWidget* popup = QApplication::activePopupWidget();
          return popup != nullptr ? popup : QApplication::activeModalWidget();
        },
        [&](QWidget* shown) {
          if (shown == nullptr)
            ADD_FAILURE() << "nothing opened";
          else if (row.meanwhile)
            row.meanwhile(shown);
          end();
        });

  // The program's run: its loop ends when the window is gone.
  QEventLoop loop;
  dialog->onDestroyed = [&loop] { loop.quit(); };
  std::vector<std::string> answered;
  QTimer standIn;
  standIn.setInterval(3000);
  QObject::connect(&standIn, &QTimer::timeout, [&answered] {
    const std::string what = AnswerWhatIsOpen();
    if (!what.empty())
      answered.push_back(what);
  });
  standIn.start();
  QTimer::singleShot(20000, &loop, [&loop] { loop.exit(1); });
  ASSERT_TRUE(dialog->OnInitDialog());
  if (!row.firstStart)
    QTimer::singleShot(0, &loop, [&] {
      row.open(*dialog, *engine);
      if (!row.endWhileOpen)
        end();
    });
  int code = 0;
  if (!dialog->IsDestroyed())
    code = loop.exec();
  const qint64 took = sinceEnd.isValid() ? sinceEnd.elapsed() : -1;
  standIn.stop();

  EXPECT_EQ(code, 0) << "the window was still there after 20 s";
  EXPECT_TRUE(dialog->IsDestroyed());
  EXPECT_GE(took, 0) << "never asked to end";
  EXPECT_LT(took, 1000) << "ms from the request to the end of the program's loop";
  EXPECT_EQ(answered, std::vector<std::string>{}) << "left open for the user";
  EXPECT_EQ(screen.opened, std::vector<std::string>{}) << "chosen in a menu or question";
  // Nothing stored that only the user's answer stores.
  EXPECT_EQ(Settings::Instance()->GetLogin().str(), row.firstStart ? "" : "alice");
  for (const char* key : {"WarnAboutMinimize", "MinimizeInsteadClosing", "RememberAccount"})
    EXPECT_FALSE(main.HasKey(key)) << key;
}

INSTANTIATE_TEST_SUITE_P(WhileTheWindowShows, EndingTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
