// The skin on every window, run offscreen against the recording engine: a shaped skin's own
// buttons reach the window's commands, and the setup sheet, its pages and the quick-dial editor
// wear the look the skin gives dialogs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTabWidget>

#include "gui/dialogs/quickdial.h"
#include "gui/main/talvoxdlg.h"
#include "gui/setup/setupsheet.h"
#include "gui/skin/skinkit.h"
#include "gui/support/dialog_fixture.h"
#include "gui/support/modal.h"
#include "gui/support/shaped_skin.h"
#include "ptlib/config.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::WhenModal;

class SkinWindow : public talvox::test::DialogFixture {
protected:
  PConfig Main() { return PConfig("Main", PConfig::Application, "Corrib", "Talvox"); }
  std::vector<std::string> Opened() {
    std::vector<std::string> out;
    for (const std::string& entry : log)
      if (entry.rfind("OpenUrl ", 0) == 0)
        out.push_back(entry.substr(8));
    return out;
  }
  // A plain skin whose objects are the given text, as skins/<name>.smf.
  std::string PlainSkin(const std::string& name, const std::string& text) {
    std::string path = skins.Path() + "/" + name + ".smf";
    EXPECT_TRUE(talvox::test::WriteText(path, text));
    return path;
  }
  static QColor WindowColour(QWidget* widget) { return widget->palette().color(QPalette::Window); }

  talvox::test::TempDir skins{"skinwindow"};
};

// Each button of a shaped skin acts as the command of its id: through the window's own control
// where there is one, else as a command of its own (history, the further info buttons); an id
// the window does not know does nothing.
TEST_F(SkinWindow, KitButtonsRunTheCommandOfTheirId) {
  struct Case {
    int id;
    const char* setting;  // its command text opens https://example.org/<setting>
    const char* command;  // or the dial pad's step it takes
  } cases[] = {
      {50033, "HistoryUrl", ""}, {50035, "InfoUrl", ""},  {50038, "Info2Url", ""},
      {50039, "Info3Url", ""},   {50040, "Info4Url", ""}, {50041, "Info5Url", ""},
      {50042, "Info6Url", ""},   {50043, "Info7Url", ""}, {50044, "Info8Url", ""},
      {50045, "Info9Url", ""},   {50031, "", "Call"},     {50030, "", "Cancel"},
      {50099, "", ""},
  };
  std::string buttons;  // the skin has Button50031 already
  for (const Case& c : cases) {
    if (c.id != 50031)
      buttons += "Button" + std::to_string(c.id) + "=10,50,20,20,green.png,red.png\n";
    if (*c.setting != '\0')
      Main().SetString(c.setting, std::string("https://example.org/") + c.setting);
  }
  ASSERT_TRUE(talvox::test::WriteShapedSkin(skins.Path(), "s", buttons));
  Start();
  ASSERT_TRUE(LoadSkinFromFile(skins.Path() + "/s.smf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    log.clear();
    dialog->commands.clear();
    auto* button = dialog->findChild<QAbstractButton*>(QString("skinButton%1").arg(c.id));
    ASSERT_NE(button, nullptr);
    button->click();
    const std::vector<std::string> opened =
        *c.setting == '\0'
            ? std::vector<std::string>{}
            : std::vector<std::string>{std::string("https://example.org/") + c.setting};
    EXPECT_EQ(Opened(), opened);
    const std::vector<std::string> commands =
        *c.command == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.command};
    EXPECT_EQ(dialog->commands, commands);
  }
}

// The sheet wears the look the main window set for later dialogs; the pages that re-wrap their
// texts wear the skin's "Dialog" object, afresh at each opening, and so does the quick-dial
// editor.
TEST_F(SkinWindow, TheSheetItsPagesAndTheQuickDialEditorWearTheDialogLook) {
  const QColor green(0xc8, 0xe6, 0xc8), yellow(0xf0, 0xe8, 0xb0), blue(0xb8, 0xc8, 0xf0);
  Start();
  dialog->recordSetup = false;
  ASSERT_TRUE(LoadSkinFromFile(PlainSkin("green", "[Dialog]\nColor=#c8e6c8\nButtonColor=#88bb88\n"
                                                  "[Note]\nColor=#f0e8b0\n")));
  EXPECT_EQ(WindowColour(dialog.get()), green);
  CSetupSheet& sheet = dialog->SetupSheet();

  // What the sheet and each shown page wear during one opening.
  auto open = [&](std::vector<QColor>& seen) {
    WhenModal([&](QWidget* modal) {
      ASSERT_EQ(modal, &sheet);
      seen.push_back(WindowColour(&sheet));
      for (CSetupPage* page : {static_cast<CSetupPage*>(&sheet.settingsPage),
                               static_cast<CSetupPage*>(&sheet.otherPage)}) {
        sheet.Tabs()->setCurrentWidget(page);
        seen.push_back(page->autoFillBackground() ? WindowColour(page) : QColor());
      }
      sheet.reject();
    });
    dialog->OnBnClickedSetup();
  };
  std::vector<QColor> first;
  open(first);
  EXPECT_EQ(first, (std::vector<QColor>{green, green, green}));

  // Another skin: the next opening wears it.
  ASSERT_TRUE(
      LoadSkinFromFile(PlainSkin("blue", "[Dialog]\nColor=#b8c8f0\n[Note]\nColor=#f0e8b0\n")));
  std::vector<QColor> second;
  open(second);
  EXPECT_EQ(second, (std::vector<QColor>{blue, blue, blue}));

  // The sheet reads which object later dialogs take; the pages keep "Dialog".
  ASSERT_TRUE(SetDefaultDialogSkin("Note"));
  std::vector<QColor> third;
  open(third);
  EXPECT_EQ(third, (std::vector<QColor>{yellow, blue, blue}));

  ASSERT_TRUE(SetDefaultDialogSkin("Dialog"));
  QColor editor;
  WhenModal([&](QWidget* modal) {
    ASSERT_NE(modal, nullptr);
    editor = WindowColour(modal);
    static_cast<QDialog*>(modal)->reject();
  });
  dialog->QuickDial()->OnBnClickedEdit();
  EXPECT_EQ(editor, blue);
}

}  // namespace
