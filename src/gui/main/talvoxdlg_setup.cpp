// The main window's setup sheet.
#include "gui/main/talvoxdlg.h"
#include "gui/setup/setupsheet.h"

void CTalvoxDlg::OnBnClickedSetup() {
  // One sheet at a time: a second request while it is open (Setup, the tray, "cmd:settings")
  // does nothing.
  if (setupSheet->isVisible())
    return;
  setupSheet->DoModal();
}
