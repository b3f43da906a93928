// The main window's two status lines: the registration and balance line, and the detailed
// status (gui/main/detailedstatus.h) with what it shows.
#include "gui/main/talvoxdlg.h"
#include "gui/remotetext.h"
#include "ptlib/ptrace.h"

void CTalvoxDlg::ShowStatusLine(const PString& text) {
  SetControlText(IDC_STATUS, SanitizeRemoteText(text, MaxLineCharacters));
  PTRACE(5, "Main\tSet status: " << text);
}

void CTalvoxDlg::SetDetailedStatus(int kind, const PString& text, int callState,
                                   int registrationState) {
  detailedStatus.Set(kind, text, callState, registrationState);
}

void CTalvoxDlg::ShowDetailedStatus(const PString& text) {
  // Its parts are cut where they come in from outside; the device names stay whole.
  SetControlText(IDC_DETAILED_STATUS, SanitizeRemoteText(text, WholeText, LineFeeds::Keep));
}
