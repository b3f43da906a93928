/*
 * Gathers the account, NAT, sound device and echo choices on one page and applies them to a
 * running engine. LoadValues copies the stored values into the fields, Validate refuses control
 * characters in the credentials, and SaveValues stores everything, leaving the account and NAT
 * part to SaveAccount. SaveAccount compares the values stored before with the new ones to decide
 * which commands the engine gets. Stored settings are the common ground: values without a field
 * here, such as ports, proxy and echo bounds, are read from them.
 */
#include "gui/setup/lightsetuppage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/setup/setupdevices.h"
#include "gui/setup/setuphost.h"
#include "gui/setup/setupvalues.h"
#include "ptlib/ptrace.h"

using dialogtext::FromQt;
using dialogtext::ToQt;

CLightSetupPage::CLightSetupPage(SetupHost* main)
    : CSetupPage(main, "Settings", "Settings::Settings") {
  auto* layout = new QVBoxLayout(this);

  auto* account = new QGroupBox("Logon information", this);
  accountGroup = account;
  auto* accountForm = new QFormLayout(account);
  login = new QLineEdit(account);
  login->setObjectName("login");
  password = new QLineEdit(account);
  password->setObjectName("password");
  password->setEchoMode(QLineEdit::Password);
  auto* logon = new QLabel("Disconnected", account);
  logon->setObjectName("logonStatus");
  loginLabel = new QLabel("Login:", account);
  passwordLabel = new QLabel("Password:", account);
  logonLabel = new QLabel("Logon status:", account);
  accountForm->addRow(static_cast<QLabel*>(loginLabel), login);
  accountForm->addRow(static_cast<QLabel*>(passwordLabel), password);
  remember = new QCheckBox("Remember my account data on this computer", account);
  remember->setObjectName("remember");
  accountForm->addRow(remember);
  accountForm->addRow(static_cast<QLabel*>(logonLabel), logon);
  layout->addWidget(account);
  // The base class is given the status label; this class keeps no pointer of its own to it.
  SetLogonStatusLabel(logon);

  auto* natGroup = new QGroupBox(this);
  auto* natLayout = new QVBoxLayout(natGroup);
  nat = new QCheckBox("Use NAT/Firewall support", natGroup);
  nat->setObjectName("nat");
  natLayout->addWidget(nat);
  layout->addWidget(natGroup);

  auto* devices = new QGroupBox("Sound devices", this);
  devicesGroup = devices;
  auto* devicesForm = new QFormLayout(devices);
  recordDevice = new QComboBox(devices);
  recordDevice->setObjectName("recordDevice");
  playDevice = new QComboBox(devices);
  playDevice->setObjectName("playDevice");
  setupdevices::Prepare(recordDevice);
  setupdevices::Prepare(playDevice);
  recordLabel = new QLabel("Microphone:", devices);
  playLabel = new QLabel("Speakers:", devices);
  devicesForm->addRow(static_cast<QLabel*>(recordLabel), recordDevice);
  devicesForm->addRow(static_cast<QLabel*>(playLabel), playDevice);
  echo = new QCheckBox("Use Acoustic Echo Cancelation (AEC)", devices);
  echo->setObjectName("echo");
  devicesForm->addRow(echo);
  layout->addWidget(devices);
  layout->addStretch();

  // Comes last, when all the page's input fields exist.
  MarkChangedOnEdits();
}

void CLightSetupPage::OnLanguageChanged() {
  SetVisibleItemText(devicesGroup, Translate("Sound devices"));
  SetVisibleButtonText(echo, Translate("Use Acoustic Echo Cancelation (AEC)"));
  SetVisibleItemText(recordLabel, Translate("Microphone:"));
  SetVisibleItemText(playLabel, Translate("Speaker:"));
  SetVisibleButtonText(nat, Translate("Use NAT/Firewall support"));
  SetVisibleItemText(loginLabel, Translate("Login:"));
  SetVisibleItemText(passwordLabel, Translate("Password:"));
  SetVisibleItemText(logonLabel, Translate("Logon status:"));
  SetVisibleItemText(accountGroup, Translate("Logon information"));
  SetVisibleButtonText(remember, Translate("Remember my account data on this computer"));
}

// LoadValues uses this too, so a reload and an account stored elsewhere fill the fields the same
// way. Text typed but not yet saved is overwritten.
void CLightSetupPage::OnAccountStored() {
  Settings& settings = *Settings::Instance();
  login->setText(ToQt(settings.GetLogin()));
  password->setText(ToQt(settings.GetPassword()));
  remember->setChecked(settings.GetRememberAccount());
}

void CLightSetupPage::LoadValues() {
  Settings& settings = *Settings::Instance();
  OnAccountStored();
  // A provider may keep the password out of sight; the field still holds it, so it is saved back
  // unchanged.
  const bool showPassword = settings.GetShowSipPassword();
  password->setVisible(showPassword);
  passwordLabel->setVisible(showPassword);
  // Only the stored value 1 ticks the box; saving writes back 1 or 0.
  nat->setChecked(settings.GetNatSupport() == 1);

  EngineAccess& engine = main->Engine();
  recordDevice->clear();
  playDevice->clear();
  // Without a sound endpoint the device lists stay empty, but the echo choice below is loaded all
  // the same.
  if (engine.HasSoundEndPoint()) {
    const setupdevices::ListTexts texts{Translate("Default Audio Device"),
                                        Translate("Not found: {DEVICE}")};
    setupdevices::Fill(playDevice, texts, PSoundChannel::Player, settings.GetSoundPlayDevice(),
                       engine.GetPlayDevice());
    setupdevices::Fill(recordDevice, texts, PSoundChannel::Recorder,
                       settings.GetSoundRecordDevice(), engine.GetRecordDevice());
  }
  echo->setChecked(settings.GetEchoCancelation());
  UpdateLogonStatus();
}

// Login is checked before password and only the first problem is returned, together with the field
// it belongs to.
std::optional<CSetupPage::Problem> CLightSetupPage::Validate() const {
  if (setupvalues::HasControlCharacter(login->text()))
    return Problem{setupvalues::ControlCharacterText(Translate("Login:")), login};
  if (setupvalues::HasControlCharacter(password->text()))
    return Problem{setupvalues::ControlCharacterText(Translate("Password:")), password};
  return std::nullopt;
}

bool CLightSetupPage::SaveValues(PString& reason) {
  Settings& settings = *Settings::Instance();
  if (!settings.SetRememberAccount(remember->isChecked()))
    return setupvalues::Refused(reason, "Main/RememberAccount");
  // The account goes first, and a refusal there means the devices are not saved at all. Either
  // call puts the cause into reason.
  if (!SaveAccount(reason) || !setupdevices::Save(playDevice, recordDevice, main->Engine(), reason))
    return false;

  if (!settings.SetEchoCancelation(echo->isChecked()))
    return setupvalues::Refused(reason, "Audio/EchoCancelation");
  // This page has no fields for the echo bounds, so the stored ones are passed along with the new
  // on or off choice.
  main->Engine().SetEchoCancelParams(echo->isChecked() ? 1 : 0, settings.GetMinEchoBuffer(),
                                     settings.GetMaxEchoBuffer());
  main->ReopenMixers();
  return true;
}

// NAT, login and password, the outbound proxy and the registration.
bool CLightSetupPage::SaveAccount(PString& reason) {
  Settings& settings = *Settings::Instance();
  EngineAccess& engine = main->Engine();

  // The old values have to be read before the setters below overwrite them, because the later
  // comparisons decide whether the engine must register again.
  const int oldNat = settings.GetNatSupport();
  const int newNat = nat->isChecked() ? 1 : 0;
  const PString oldLogin = settings.GetLogin();
  const PString oldPassword = settings.GetPassword();
  // Trimmed before storing and comparing, so a stray space typed after an unchanged login does not
  // by itself cause a new registration.
  const PString newLogin = FromQt(login->text()).Trim();
  const PString newPassword = FromQt(password->text()).Trim();
  if (!settings.SetNatSupport(newNat))
    return setupvalues::Refused(reason, "Main/NatSupport");
  if (!settings.SetLogin(newLogin))
    return setupvalues::Refused(reason, "SIP/SipRegistrarLogin");
  if (!settings.SetPassword(newPassword))
    return setupvalues::Refused(reason, "SIP/SipRegistrarPassword");

  // The settings are already written at this point, and everything below talks to the SIP
  // endpoint.
  if (!engine.HasSipEndPoint()) {
    PTRACE(2, "Setup\tNo SIP endpoint: account and NAT stored, applied at the engine's start");
    return true;
  }
  // Posted only when the choice changed. An empty server list stands for NAT support switched off.
  if (newNat != oldNat)
    engine.PostCommand(new SIPSetStunMsg(newNat == 1 ? settings.GetSTUNServer() : PString()));

  const PString registrar = settings.GetSIPRegistrarAddress();
  // The proxy is left alone when the registrar setting lists several addresses or none, or when
  // the settings do not ask for a proxy.
  if (settings.GetUseSipProxy() && setupvalues::SplitAddressList(registrar).GetSize() == 1) {
    PString proxy = settings.GetDefaultProxy();
    const int proxyPort = settings.GetSipProxyPort();
    // The port is added only if it differs from 5060, the standard SIP port, and the proxy text
    // has no colon yet. "host" with port 5070 becomes "host:5070"; "host:5080" stays as it is.
    if (!proxy.IsEmpty() && proxyPort != 5060 && proxy.Find(':') == P_MAX_INDEX)
      proxy += ":" + PString(proxyPort);
    // Also called with an empty proxy, so that one set earlier does not linger.
    engine.SetProxy(proxy, newLogin, newPassword);
  }

  if (settings.GetUseSipRegistrar()) {
    bool unregister = false;
    bool registerAgain = false;
    // With a registration present both flags take the same value: a change of NAT, login or
    // password drops it and registers again, and no change leaves it alone. Without one there is
    // nothing to drop, so only the register command is sent.
    if (engine.GetRegistrationsCount() > 0)
      unregister = registerAgain =
          newNat != oldNat || oldLogin != newLogin || oldPassword != newPassword;
    else
      registerAgain = true;
    const int port = settings.GetSipRegistrarPort();
    // Names the old login, since the registration to be removed was made under it. It has to be
    // posted before the register command, or it could end the new registration when the login is
    // unchanged.
    if (unregister)
      engine.PostCommand(new SIPUnRegisterMsg(registrar, oldLogin, port));
    if (registerAgain)
      engine.PostCommand(new SIPRegisterMsg(registrar, newLogin, newLogin, newPassword, "", port));
    UpdateLogonStatus();
  }
  return true;
}
