/*
 * Edits whether NAT support is on and which STUN servers it uses, either the built-in default list
 * or one typed by the user. The check box and the radio buttons drive EnableNatControls, which
 * decides what can be edited. SaveValues stores both settings and then, if a SIP endpoint exists,
 * sends it the server list and renews a registration that the change affects.
 */
#include "gui/setup/networksetuppage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/setup/setuphost.h"
#include "gui/setup/setupvalues.h"
#include "ptlib/ptrace.h"

using dialogtext::FromQt;
using dialogtext::ToQt;

CNetworkSetupPage::CNetworkSetupPage(SetupHost* main)
    : CSetupPage(main, "Network", "Settings::Network") {
  auto* layout = new QVBoxLayout(this);
  group = new QGroupBox("NAT", this);
  auto* natLayout = new QVBoxLayout(group);
  nat = new QCheckBox("Use NAT/Firewall support", group);
  nat->setObjectName("nat");
  defaultServer = new QRadioButton("Default STUN server", group);
  defaultServer->setObjectName("defaultServer");
  ownServer = new QRadioButton("Specify STUN server:", group);
  ownServer->setObjectName("ownServer");
  stunText = new QLineEdit(group);
  stunText->setObjectName("stunText");
  natLayout->addWidget(nat);
  natLayout->addWidget(defaultServer);
  natLayout->addWidget(ownServer);
  natLayout->addWidget(stunText);
  layout->addWidget(group);
  layout->addStretch();

  connect(nat, &QCheckBox::toggled, this, [this](bool on) { EnableNatControls(on); });
  // The two radio buttons share a parent and so exclude each other; watching one of them catches a
  // switch in either direction.
  connect(defaultServer, &QRadioButton::toggled, this,
          [this](bool) { EnableNatControls(nat->isChecked()); });
  MarkChangedOnEdits();
}

void CNetworkSetupPage::OnLanguageChanged() {
  setWindowTitle(ToQt(Translate("Network")));
  group->setTitle(ToQt(Translate("NAT")));
  SetVisibleButtonText(nat, Translate("Use NAT/Firewall support"));
  SetVisibleButtonText(defaultServer, Translate("Default STUN server"));
  SetVisibleButtonText(ownServer, Translate("Specify STUN server:"));
}

void CNetworkSetupPage::EnableNatControls(bool enable) {
  defaultServer->setEnabled(enable);
  ownServer->setEnabled(enable);
  // The server field needs both NAT support on and the user's own server chosen.
  stunText->setEnabled(enable && ownServer->isChecked());
}

void CNetworkSetupPage::LoadValues() {
  Settings& settings = *Settings::Instance();
  nat->setChecked(settings.GetNatSupport() == 1);
  const PString stored = settings.GetSTUNServer();
  // The choice is not stored separately but inferred: a list equal to the default selects the
  // default button and leaves the text field untouched, and anything else counts as the user's
  // own.
  if (stored == TALVOX_DEFAULT_STUN_SERVERS) {
    defaultServer->setChecked(true);
  } else {
    ownServer->setChecked(true);
    stunText->setText(ToQt(stored));
  }
  // Called directly because setChecked emits toggled only on a change; a box already in the stored
  // state would leave the controls as they were.
  EnableNatControls(nat->isChecked());
}

std::optional<CSetupPage::Problem> CNetworkSetupPage::Validate() const {
  // Text left in the field does not matter while the default is selected, since SaveValues ignores
  // it then.
  if (!ownServer->isChecked())
    return std::nullopt;
  if (auto bad = setupvalues::FindBadAddress(FromQt(stunText->text())))
    return Problem{setupvalues::BadAddressText(Translate("Specify STUN server:"), *bad), stunText};
  return std::nullopt;
}

bool CNetworkSetupPage::SaveValues(PString& reason) {
  Settings& settings = *Settings::Instance();
  EngineAccess& engine = main->Engine();

  // This and the old server list are read before being overwritten, for the comparison further
  // down.
  const int oldNat = settings.GetNatSupport();
  const int newNat = nat->isChecked() ? 1 : 0;
  if (!settings.SetNatSupport(newNat))
    return setupvalues::Refused(reason, "Main/NatSupport");
  const PString oldList = settings.GetSTUNServer();
  PString newList = FromQt(stunText->text()).Trim();
  // An own server left blank falls back to the default list, so the next load shows the default
  // button selected.
  if (newList.IsEmpty() || defaultServer->isChecked())
    newList = TALVOX_DEFAULT_STUN_SERVERS;
  if (!settings.SetSTUNServer(newList))
    return setupvalues::Refused(reason, "Main/STUNServer");

  if (!engine.HasSipEndPoint()) {
    PTRACE(2, "Setup\tNo SIP endpoint: NAT settings stored, applied at the engine's start");
    return true;
  }
  const bool registered = engine.GetRegistrationsCount() > 0;
  // A different list counts only while NAT support is on: editing it with NAT off before and after
  // gives false, and the registration is kept.
  const bool changed = newNat != oldNat || (newNat == 1 && newList != oldList);
  // Sent on every save, changed or not, and ahead of the commands that renew the registration.
  engine.PostCommand(new SIPSetStunMsg(newNat == 1 ? newList : PString()));
  // Only an existing registration is renewed, under the stored credentials; an unregistered
  // account stays so.
  if (registered && changed) {
    const PString address = settings.GetSIPRegistrarAddress();
    const PString login = settings.GetSipRegistrarLogin();
    const int port = settings.GetSipRegistrarPort();
    engine.PostCommand(new SIPUnRegisterMsg(address, login, port));
    engine.PostCommand(
        new SIPRegisterMsg(address, login, login, settings.GetSipRegistrarPassword(), "", port));
  }
  return true;
}
