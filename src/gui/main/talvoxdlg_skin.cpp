// The main window's skin: which skin file is loaded, and the plain or shaped layout it gives the
// window, the status box and the controls.
#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/main/talvoxdlg.h"
#include "gui/skin/skinkit.h"
#include "ptlib/ptrace.h"

using dialogtext::Translate;

// Three sources are tried in order and the first that loads ends the search: for the name "blue"
// that is skins/blue.smf, then skins/skin.smf, then the built-in skin, whose outcome is not
// checked.
void CTalvoxDlg::LoadSkin(const PString& name) {
  PTRACE(6, "Main\tLoadSkin(" << name << ")");
  if (LoadSkinFromFile(std::string("skins/") + name.c_str() + ".smf"))
    return;
  if (LoadSkinFromFile("skins/skin.smf"))
    return;
  LoadBuiltInSkin();
}

// A skin that has an object named MainShapeWindow gives the shaped layout, any other the plain
// one. The window is hidden while the old skin is taken off and the new one put on, and shown
// again once the controls are in place.
int CTalvoxDlg::OnSkinDataChanged() {
  PTRACE(6, "Main\tOnSkinDataChanged()");
  SkinObjectHandle shape = FindSkinObject("MainShapeWindow");
  const bool shaped = shape != nullptr;
  // The object is looked up only to learn whether it exists, so its handle goes back at once.
  ReleaseSkinObject(shape);
  shapedSkin = shaped;
  hide();
  RemoveSkinFromWindow(this);
  Settings& settings = *Settings::Instance();
  QWidget* title = Control(IDC_APP_NAME);
  if (shaped) {
    ApplyShapedSkin(this, "MainShapeWindow");
    SetDefaultDialogSkin("Dialog");
    if (settings.GetShowAppName() && title != nullptr) {
      SetControlText(IDC_APP_NAME, Translate("Windows::Main", settings.GetAppName()));
      title->show();
    }
  } else {
    ApplyDialogSkin(this, "Dialog");
    SetDefaultDialogSkin("Dialog");
    if (title != nullptr)
      title->hide();
  }
  for (int id : {IDC_BITMAP_SPEAKER, IDC_BITMAP_MICROPHONE, IDC_LOGO})
    if (QWidget* bitmap = Control(id))
      bitmap->setVisible(!shaped);
  ShowSkinControls(!shaped);
  // This has to follow the setting of shapedSkin and the title's handling above: in a plain layout
  // without a logo it may show the title again.
  LayOutStatusBox();
  show();
  return 1;
}

void CTalvoxDlg::LayOutStatusBox() {
  QWidget* title = Control(IDC_APP_NAME);
  QWidget* status = Control(IDC_STATUS);
  QWidget* detail = Control(IDC_DETAILED_STATUS);
  if (title == nullptr || status == nullptr || detail == nullptr)
    return;
  bool linesOnTop = false;
  if (!shapedSkin && !hasLogo) {
    Settings& settings = *Settings::Instance();
    const bool named = settings.GetShowAppName();
    if (named)
      SetControlText(IDC_APP_NAME, Translate("Windows::Main", settings.GetAppName()));
    title->setVisible(named);
    linesOnTop = !named;
  } else if (!shapedSkin) {
    title->hide();
  }
  // The lines' places in the layout; on top they move up by the logo's room, the second one
  // growing by it.
  auto place = [](int id) {
    for (const ControlSpec& c : ControlLayout::Controls())
      if (c.id == id)
        return c;
    return ControlSpec{};
  };
  const ControlSpec line = place(IDC_STATUS), lines = place(IDC_DETAILED_STATUS);
  // With the logo at y 10 and the first line at y 40, room is 30: both lines move up by 30 and the
  // second grows by 30, so its bottom edge stays where it was. Otherwise room is 0 and the lines
  // keep their layout places.
  const int room = linesOnTop ? line.y - place(IDC_LOGO).y : 0;
  status->setGeometry(line.x, line.y - room, line.width, line.height);
  detail->setGeometry(lines.x, lines.y - room, lines.width, lines.height + room);
}

void CTalvoxDlg::ShowSkinControls(bool show) {
  for (int id : ControlLayout::PlainLayout())
    if (QWidget* control = Control(id))
      control->setVisible(show);
}
