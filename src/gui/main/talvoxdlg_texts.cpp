// The main window's own texts in the chosen language, and the numbers of the call it shows.
#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/main/talvoxdlg.h"
#include "gui/web/refreshstate.h"

using dialogtext::Translate;

void CTalvoxDlg::RetranslateTexts() {
  SetControlText(IDC_CALL, Translate("Main::Buttons", "Call"));
  SetControlText(IDC_CANCEL, Translate("Main::Buttons", "Cancel"));
  SetControlText(IDC_QUICKDIAL, Translate("Main::Buttons", "Quickdial"));
  SetControlText(IDC_SETUP, Translate("Main::Buttons", "Setup"));
  SetControlText(IDC_CLEAR, Translate("Main::Buttons", "C"));
  Settings& settings = *Settings::Instance();
  // The format from the settings is itself the key that is translated. The result is kept for
  // ShowCallTimeLine, so a changed setting shows only after this method has run again.
  creditTimeFormat = Translate("Main::Status", settings.GetCreditTimeFormat());
  callTimeFormat = Translate("Main::Status", settings.GetCallTimeFormat());
}

void CTalvoxDlg::OnLanguageChanged() {
  RetranslateTexts();
  // The popup menu has texts of its own that RetranslateTexts does not touch.
  BuildPopupMenu();
}

void CTalvoxDlg::SetRemotePartyNumber(const PString& number) {
  // Kept in the refresh object, not in the window, unlike the dialled number below.
  refresh->SetRemotePartyNumber(number);
}

PString CTalvoxDlg::GetRemotePartyNumber() const {
  return refresh->GetRemotePartyNumber();
}

void CTalvoxDlg::SetDialledNumber(const PString& number) {
  dialledNumber = number;
}
