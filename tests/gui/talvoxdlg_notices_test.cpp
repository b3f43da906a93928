// The notices of the window on the screen: an address that cannot be opened (no opener on the
// PATH, or one that fails) says so, naming the address (never a password in it) and what to
// install, also in the trace; and a notice given while the setup sheet is open belongs to the
// sheet, so that the main window does not come in front of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTabWidget>
#include <ostream>
#include <string>

#include "engine/settings.h"
#include "gui/main/talvoxdlg.h"
#include "gui/setup/setupsheet.h"
#include "gui/skin/hyperlink.h"
#include "gui/support/dialog_fixture.h"
#include "gui/support/modal.h"
#include "ptlib/config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::DialogFixture;
using talvox::test::PumpUntil;
using talvox::test::TestDialog;

QMessageBox* OpenNotice() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(top); box != nullptr && box->isVisible())
      return box;
  return nullptr;
}

struct Row {
  const char* name;
  const char* key;    // of section Main
  const char* value;  // nullptr: not set
  // The desktop's opener: nullptr none on the PATH, else the stand-in's shell script.
  const char* opener;
  bool inSheet;  // pressed while the setup sheet is open, else in the main window
  void (*press)(TestDialog& dialog);
  const char* notice;
};

void Help(TestDialog& dialog) {
  dialog.WinHelp();
}

void Info(TestDialog& dialog) {
  dialog.OnCommand(IDC_INFO);
}

// A click on the licence's address on the About page.
void LicenceLink(TestDialog& dialog) {
  CSetupSheet& sheet = dialog.SetupSheet();
  sheet.Tabs()->setCurrentWidget(&sheet.aboutPage);
  auto* link = sheet.aboutPage.findChild<CHyperLink*>("licenceLink");
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return link->isVisible() && !link->text().isEmpty(); }));
  const QPointF at = QRectF(link->rect()).center();
  QMouseEvent release(QEvent::MouseButtonRelease, at, link->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(link, &release);
}

// F1 on the sheet.
void SheetHelp(TestDialog& dialog) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
  QCoreApplication::sendEvent(&dialog.SetupSheet(), &press);
}

// Failures name the row.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

const Row kRows[] = {
    {"HelpWithoutAnOpener", "HelpUrl", "https://help.example/", nullptr, false, Help,
     "The address https://help.example/ could not be opened. No program to open web addresses "
     "was found (xdg-utils)."},
    {"InfoWithAnOpenerThatFails", "InfoUrl", "https://info.example/?user={LOGIN}", "exit 1", false,
     Info,
     "The address https://info.example/?user=alice could not be opened: xdg-open ended with "
     "status 1."},
    {"InfoWithAPasswordInItsAddress", "InfoUrl", "https://info.example/?pass={PASSWORD}", nullptr,
     false, Info,
     "The address https://info.example/?pass={PASSWORD} could not be opened. No program to open "
     "web addresses was found (xdg-utils)."},
    {"TheLicenceLinkInTheSetupSheet", "HelpUrl", nullptr, nullptr, true, LicenceLink,
     "The address https://www.gnu.org/licenses/gpl-3.0.html could not be opened. No program to "
     "open web addresses was found (xdg-utils)."},
    {"HelpInTheSetupSheetWithoutAnAddress", "HelpUrl", nullptr, nullptr, true, SheetHelp,
     "No help address is set (setting HelpUrl of section Main)."},
};

class NoticeTest : public DialogFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(NoticeTest, SaysWhatWentWrongInFrontOfTheWindowInUse) {
  const Row& row = GetParam();
  talvox::test::TempDir bin{"opener"};
  if (row.opener != nullptr) {
    const std::string opener = bin.Path() + "/xdg-open";
    ASSERT_TRUE(talvox::test::WriteText(opener, std::string("#!/bin/sh\n") + row.opener + "\n"));
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  }
  talvox::test::ScopedEnv path{"PATH", bin.Path().c_str()};
  PConfig main("Main", PConfig::Application, "Corrib", "Talvox");
  if (row.value != nullptr) {
    ASSERT_TRUE(main.SetString(row.key, row.value));
  }
  Settings::Instance()->SetPassword("s3cret");
  CTalvoxDlg::Options options = MakeOptions();
  options.prompts = nullptr;  // the window's own, on the screen
  Settings::Instance()->SetLogin("alice");
  dialog = std::make_unique<TestDialog>(options);
  ASSERT_TRUE(dialog->OnInitDialog());
  talvox::test::TraceCapture trace(3);

  QString text;
  QWidget* owner = nullptr;
  auto pressAndRead = [&] {
    row.press(*dialog);
    if (!PumpUntil([] { return OpenNotice() != nullptr; })) {
      ADD_FAILURE() << "no notice";
      return;
    }
    QMessageBox* box = OpenNotice();
    text = box->text();
    owner = box->parentWidget();
    box->close();
  };
  if (row.inSheet) {
    talvox::test::WhenModal([&](QWidget* sheet) {
      if (sheet == nullptr) {
        ADD_FAILURE() << "no sheet";
        return;
      }
      pressAndRead();
      static_cast<QDialog*>(sheet)->reject();
    });
    dialog->OnBnClickedSetup();
  } else {
    pressAndRead();
  }
  EXPECT_EQ(text.toStdString(), row.notice);
  EXPECT_EQ(owner, row.inSheet ? static_cast<QWidget*>(&dialog->SetupSheet())
                               : static_cast<QWidget*>(dialog.get()));
  EXPECT_TRUE(trace.Contains(row.notice)) << trace.Text();
  EXPECT_FALSE(trace.Contains("s3cret"));
}

INSTANTIATE_TEST_SUITE_P(Notices, NoticeTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
