/*
 * Shows a handful of stored switches as check boxes and radio buttons and writes them back.
 * LoadValues turns the stored flags into checked controls; SaveValues stores them one by one and
 * stops at the first the store refuses. What reaches beyond the store comes after the setters it
 * depends on: the engine's codec order, then the log-in entry.
 */
#include "gui/setup/othersetuppage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include "engine/autorun.h"
#include "engine/settings.h"
#include "gui/dialogs/prompts.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/setup/setuphost.h"
#include "gui/setup/setupvalues.h"
#include "platform/autostart.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"

using dialogtext::ToQt;

namespace {

// With equal orders either choice would give the same codecs. LoadValues and SaveValues must both
// ask here: when the group is hidden its buttons are not loaded, and saving them would store a
// choice the user never made.
bool CodecChoiceOffered(const Settings& settings) {
  return settings.GetCodecsOrderLowBandwidth() != settings.GetCodecsOrderHighBandwidth();
}

}  // namespace

COtherSetupPage::COtherSetupPage(SetupHost* main) : CSetupPage(main, "Other", "Settings::Other") {
  auto* layout = new QVBoxLayout(this);
  auto* start = new QGroupBox(this);
  auto* startLayout = new QVBoxLayout(start);
  autoStart = new QCheckBox("Start the phone when I log in", start);
  autoStart->setObjectName("autoStart");
  minimizeDuringStart = new QCheckBox("Start minimized to the system tray", start);
  minimizeDuringStart->setObjectName("minimizeDuringStart");
  checkForUpdate = new QCheckBox("Check for application updates", start);
  checkForUpdate->setObjectName("checkForUpdate");
  startLayout->addWidget(autoStart);
  startLayout->addWidget(minimizeDuringStart);
  startLayout->addWidget(checkForUpdate);
  layout->addWidget(start);

  // The three buttons share this group box as parent, and Qt makes the radio buttons of one parent
  // exclusive. The codec buttons have a parent of their own, so a choice there does not clear the
  // one here.
  exitGroup = new QGroupBox("When the window is closed...", this);
  auto* exitLayout = new QVBoxLayout(exitGroup);
  exitMinimize = new QRadioButton("Minimize to the system tray", exitGroup);
  exitMinimize->setObjectName("exitMinimize");
  exitClose = new QRadioButton("Close application", exitGroup);
  exitClose->setObjectName("exitClose");
  exitAsk = new QRadioButton("Ask for action", exitGroup);
  exitAsk->setObjectName("exitAsk");
  exitLayout->addWidget(exitMinimize);
  exitLayout->addWidget(exitClose);
  exitLayout->addWidget(exitAsk);
  layout->addWidget(exitGroup);

  codecGroup = new QGroupBox("Preferred audio codec", this);
  codecGroup->setObjectName("codecGroup");
  auto* codecLayout = new QVBoxLayout(codecGroup);
  lowBandwidth = new QRadioButton("Low bandwidth, average quality", codecGroup);
  lowBandwidth->setObjectName("lowBandwidth");
  highBandwidth = new QRadioButton("High bandwidth, best quality", codecGroup);
  highBandwidth->setObjectName("highBandwidth");
  codecLayout->addWidget(lowBandwidth);
  codecLayout->addWidget(highBandwidth);
  layout->addWidget(codecGroup);
  layout->addStretch();
  // Must stay last: it connects the controls that exist at the moment of the call, so one created
  // later would not enable Apply.
  MarkChangedOnEdits();
}

void COtherSetupPage::OnLanguageChanged() {
  SetVisibleButtonText(autoStart, Translate("Start the phone when I log in"));
  SetVisibleButtonText(checkForUpdate, Translate("Check for application updates"));
  SetVisibleButtonText(minimizeDuringStart, Translate("Start minimized to the system tray"));
  exitGroup->setTitle(ToQt(Translate("When the window is closed...")));
  SetVisibleButtonText(exitMinimize, Translate("Minimize to the system tray"));
  SetVisibleButtonText(exitClose, Translate("Close application"));
  SetVisibleButtonText(exitAsk, Translate("Ask for action"));
  codecGroup->setTitle(ToQt(Translate("Preferred audio codec")));
  SetVisibleButtonText(lowBandwidth, Translate("Low bandwidth, average quality"));
  SetVisibleButtonText(highBandwidth, Translate("High bandwidth, best quality"));
}

void COtherSetupPage::LoadValues() {
  Settings& settings = *Settings::Instance();
  autoStart->setChecked(settings.GetAutoStart());
  checkForUpdate->setChecked(settings.GetCheckForUpdate());
  minimizeDuringStart->setChecked(settings.GetMinimizeDuringStart());
  // Without an update address the box is hidden, but it is loaded all the same, so SaveValues
  // writes its state back unchanged.
  checkForUpdate->setVisible(!settings.GetCheckForUpdateUrl().IsEmpty());

  // The question outranks the other flag: with WarnAboutMinimize and MinimizeInsteadClosing both
  // set, "Ask for action" is checked.
  if (settings.GetWarnAboutMinimize())
    exitAsk->setChecked(true);
  else if (settings.GetMinimizeInsteadClosing())
    exitMinimize->setChecked(true);
  else
    exitClose->setChecked(true);

  const bool offered = CodecChoiceOffered(settings);
  codecGroup->setVisible(offered);
  if (offered) {
    if (settings.GetUseLowBandwidthCodec())
      lowBandwidth->setChecked(true);
    else
      highBandwidth->setChecked(true);
  }
}

bool COtherSetupPage::SaveValues(PString& reason) {
  Settings& settings = *Settings::Instance();
  if (!settings.SetAutoStart(autoStart->isChecked()))
    return setupvalues::Refused(reason, "Main/AutoStart");
  if (!settings.SetCheckForUpdate(checkForUpdate->isChecked()))
    return setupvalues::Refused(reason, "Main/CheckForUpdate");
  if (!settings.SetMinimizeDuringStart(minimizeDuringStart->isChecked()))
    return setupvalues::Refused(reason, "Main/MinimizeDuringStart");
  if (!settings.SetWarnAboutMinimize(exitAsk->isChecked()))
    return setupvalues::Refused(reason, "Main/WarnAboutMinimize");
  // Reads back the flag stored just above, so the order matters. With "Ask for action" it is true
  // and the second setter is skipped; with "Close application" it is false, and false is stored
  // here.
  if (!settings.GetWarnAboutMinimize() &&
      !settings.SetMinimizeInsteadClosing(exitMinimize->isChecked()))
    return setupvalues::Refused(reason, "Main/MinimizeInsteadClosing");
  if (CodecChoiceOffered(settings)) {
    if (!settings.SetUseLowBandwidthCodec(lowBandwidth->isChecked()))
      return setupvalues::Refused(reason, "Codecs/UseLowBandwidthCodec");
    main->Engine().ApplyCodecSettings();
  }
  // Reached once no setter has refused. A refusal returns earlier and leaves the log-in entry
  // alone, though flags stored before it stay stored.
  ApplyAutoStart(settings.GetAutoStart());
  return true;
}

void COtherSetupPage::ApplyAutoStart(bool on) {
  const PFilePath& program = PProcess::Current().GetFile();
  const PString name = program.GetTitle();
  CAutoRun autoRun;
  if (on) {
    // An entry that is already there is not written again; a failed Enable falls through to the
    // trace and the warning.
    if (autoRun.IsEnabled(name) || autoRun.Enable(name, program))
      return;
    PTRACE(2, "Setup\tCould not write the start-at-log-in entry " << name);
    main->GetPrompts().ShowWarning(
        this, Translate("Other"),
        Translate("The program could not be set to start at log-in: its entry could not be "
                  "written in the folder") +
            "\n" + PString(talvox::platform::AutostartFolder()));
  } else if (autoRun.IsEnabled(name)) {
    autoRun.Disable(name);
  }
}
