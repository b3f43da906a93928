/*
 * Edits the SIP settings and brings the running engine into line with them. SaveValues notes the
 * old registrar and proxy values, lets Store write the new ones, and compares the two sets to
 * decide whether to unregister, register, do both or do neither. It does not call Validate, so
 * that check has to come first. The two "use" boxes enable their fields through the toggled
 * signal, and LoadValues sets the same state directly.
 */
#include "gui/setup/sipsetuppage.h"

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
#include "gui/setup/setuphost.h"
#include "gui/setup/setupvalues.h"
#include "ptlib/ptrace.h"

using dialogtext::FromQt;
using dialogtext::ToQt;

namespace {

// The phone library's user-input modes the list offers, in its order.
constexpr int kDtmfModes[] = {2, 1, 5};

// The parent owns the edit, so the page never deletes it. With `secret` set the typed text is
// masked on screen.
QLineEdit* NewEdit(QWidget* parent, const char* name, bool secret = false) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  if (secret)
    edit->setEchoMode(QLineEdit::Password);
  return edit;
}

// Store and SaveValues both read the edits through this, so the values compared and sent to the
// engine have the same form as the values handed to the settings.
PString Trimmed(const QLineEdit* edit) {
  return FromQt(edit->text()).Trim();
}

}  // namespace

CSipSetupPage::CSipSetupPage(SetupHost* main) : CSetupPage(main, "SIP", "Settings::SIP") {
  auto* layout = new QVBoxLayout(this);

  auto* dtmfGroup = new QGroupBox(this);
  auto* dtmfForm = new QFormLayout(dtmfGroup);
  dtmfLabel = new QLabel("Send DTMF as:", dtmfGroup);
  dtmf = new QComboBox(dtmfGroup);
  dtmf->setObjectName("dtmf");
  dtmfForm->addRow(dtmfLabel, dtmf);
  layout->addWidget(dtmfGroup);

  auto* registrar = new QGroupBox(this);
  auto* registrarForm = new QFormLayout(registrar);
  useRegistrar = new QCheckBox("Use a SIP Registrar", registrar);
  useRegistrar->setObjectName("useRegistrar");
  registrarForm->addRow(useRegistrar);
  registrarAddress = NewEdit(registrar, "registrarAddress");
  registrarLogin = NewEdit(registrar, "registrarLogin");
  registrarPassword = NewEdit(registrar, "registrarPassword", true);
  // Slots 0 to 3 belong to the registrar and 4 to 6 to the proxy; OnLanguageChanged relies on this
  // order.
  labels[0] = new QLabel("Address:", registrar);
  labels[1] = new QLabel("Login:", registrar);
  labels[2] = new QLabel("Password:", registrar);
  labels[3] = new QLabel("Logon status:", registrar);
  auto* logon = new QLabel("Disconnected", registrar);
  logon->setObjectName("logonStatus");
  registrarForm->addRow(labels[0], registrarAddress);
  registrarForm->addRow(labels[1], registrarLogin);
  registrarForm->addRow(labels[2], registrarPassword);
  registrarForm->addRow(labels[3], logon);
  layout->addWidget(registrar);
  SetLogonStatusLabel(logon);

  auto* proxy = new QGroupBox(this);
  auto* proxyForm = new QFormLayout(proxy);
  useProxy = new QCheckBox("Use a SIP Outbound Proxy", proxy);
  useProxy->setObjectName("useProxy");
  proxyForm->addRow(useProxy);
  proxyAddress = NewEdit(proxy, "proxyAddress");
  proxyLogin = NewEdit(proxy, "proxyLogin");
  proxyPassword = NewEdit(proxy, "proxyPassword", true);
  labels[4] = new QLabel("Address:", proxy);
  labels[5] = new QLabel("Login:", proxy);
  labels[6] = new QLabel("Password:", proxy);
  proxyForm->addRow(labels[4], proxyAddress);
  proxyForm->addRow(labels[5], proxyLogin);
  proxyForm->addRow(labels[6], proxyPassword);
  layout->addWidget(proxy);

  remember = new QCheckBox("Remember my account data on this computer", this);
  remember->setObjectName("remember");
  layout->addWidget(remember);
  layout->addStretch();

  connect(useRegistrar, &QCheckBox::toggled, this, [this](bool on) { EnableRegistrarFields(on); });
  connect(useProxy, &QCheckBox::toggled, this, [this](bool on) { EnableProxyFields(on); });
  MarkChangedOnEdits();
}

void CSipSetupPage::OnInitDialog() {
  ApplyTexts();
  // The list is emptied first so that a second call does not double the entries, and filled before
  // LoadValues, because an index cannot be selected in an empty box.
  dtmf->clear();
  // The rows must stay in step with kDtmfModes: row 0 is saved as 2, row 1 as 1 and row 2 as 5.
  dtmf->addItems({"SIP INFO Tone", "SIP INFO String", "RFC2833"});
  LoadValues();
}

void CSipSetupPage::OnLanguageChanged() {
  dtmfLabel->setText(ToQt(Translate("Send DTMF as:")));
  SetVisibleButtonText(useRegistrar, Translate("Use a SIP Registrar"));
  SetVisibleButtonText(useProxy, Translate("Use a SIP Outbound Proxy"));
  SetVisibleButtonText(remember, Translate("Remember my account data on this computer"));
  // One text for each slot of `labels`, in the order the constructor filled them. A new label
  // needs a slot there, a text here, and a larger array and loop bound.
  const char* texts[] = {
      "Address:", "Login:", "Password:", "Logon status:", "Address:", "Login:", "Password:"};
  for (int i = 0; i < 7; ++i)
    labels[i]->setText(ToQt(Translate(texts[i])));
}

// Only the edits are switched. A disabled edit keeps its text, so Store still writes the login and
// password while the box is unticked.
void CSipSetupPage::EnableRegistrarFields(bool enable) {
  registrarAddress->setEnabled(enable);
  registrarLogin->setEnabled(enable);
  registrarPassword->setEnabled(enable);
}

void CSipSetupPage::EnableProxyFields(bool enable) {
  proxyAddress->setEnabled(enable);
  proxyLogin->setEnabled(enable);
  proxyPassword->setEnabled(enable);
}

void CSipSetupPage::LoadValues() {
  Settings& settings = *Settings::Instance();
  const int mode = settings.GetDTMFInputType();
  // The reverse of kDtmfModes, so the two must change together. A stored 3, for example, selects
  // row 2, and the next Store writes it back as 5.
  dtmf->setCurrentIndex(mode == 2 ? 0 : mode == 1 ? 1 : 2);

  useRegistrar->setChecked(settings.GetUseSipRegistrar());
  // toggled is not emitted when setChecked leaves the box as it was. A new, unticked box loaded
  // with false would otherwise leave its fields enabled.
  EnableRegistrarFields(useRegistrar->isChecked());
  registrarAddress->setText(ToQt(settings.GetSIPRegistrarAddress()));
  registrarLogin->setText(ToQt(settings.GetSipRegistrarLogin()));
  registrarPassword->setText(ToQt(settings.GetSipRegistrarPassword()));

  useProxy->setChecked(settings.GetUseSipProxy());
  EnableProxyFields(useProxy->isChecked());
  proxyAddress->setText(ToQt(settings.GetDefaultProxy()));
  proxyLogin->setText(ToQt(settings.GetSipProxyLogin()));
  proxyPassword->setText(ToQt(settings.GetSipProxyPassword()));

  remember->setChecked(settings.GetRememberAccount());
  UpdateLogonStatus();
}

std::optional<CSetupPage::Problem> CSipSetupPage::Validate() const {
  // These four are checked even when their box is unticked, because Store writes them in either
  // case. The first bad one ends the check, and its edit is returned with the message.
  const struct {
    QLineEdit* edit;
    const char* name;
  } secrets[] = {{registrarLogin, "Login:"},
                 {registrarPassword, "Password:"},
                 {proxyLogin, "Login:"},
                 {proxyPassword, "Password:"}};
  for (const auto& field : secrets)
    if (setupvalues::HasControlCharacter(field.edit->text()))
      return Problem{setupvalues::ControlCharacterText(Translate(field.name)), field.edit};

  const PString registrar = FromQt(registrarAddress->text());
  if (useRegistrar->isChecked()) {
    // FindBadAddress finds nothing wrong with an empty list, so a blank text or one like " ; " has
    // to be caught here.
    if (setupvalues::SplitAddressList(registrar).GetSize() == 0)
      return Problem{Translate("Please enter the registrar's address."), registrarAddress};
    if (auto bad = setupvalues::FindBadAddress(registrar))
      return Problem{setupvalues::BadAddressText(Translate("Use a SIP Registrar"), *bad),
                     registrarAddress};
  }
  if (useProxy->isChecked()) {
    if (auto bad = setupvalues::FindBadAddress(FromQt(proxyAddress->text())))
      return Problem{setupvalues::BadAddressText(Translate("Use a SIP Outbound Proxy"), *bad),
                     proxyAddress};
  }
  return std::nullopt;
}

// Writes one value after another and stops at the first refusal, with that key in `reason`. Values
// set before it keep their new state; nothing is rolled back.
bool CSipSetupPage::Store(PString& reason) {
  Settings& settings = *Settings::Instance();
  const int index = dtmf->currentIndex();
  // With no row selected the index is -1, which falls back to slot 2 and so to mode 5.
  if (!settings.SetDTMFInputType(kDtmfModes[index >= 0 && index < 3 ? index : 2]))
    return setupvalues::Refused(reason, "SIP/DTMFInputType");
  // The "use" switches and the two addresses have no stored form: their setters store nothing.
  settings.SetUseSipRegistrar(useRegistrar->isChecked());
  settings.SetSIPRegistrarAddress(Trimmed(registrarAddress));
  if (!settings.SetSipRegistrarLogin(Trimmed(registrarLogin)))
    return setupvalues::Refused(reason, "SIP/SipRegistrarLogin");
  if (!settings.SetSipRegistrarPassword(Trimmed(registrarPassword)))
    return setupvalues::Refused(reason, "SIP/SipRegistrarPassword");
  settings.SetUseSipProxy(useProxy->isChecked());
  settings.SetSipProxyAddress(Trimmed(proxyAddress));
  if (!settings.SetSipProxyLogin(Trimmed(proxyLogin)))
    return setupvalues::Refused(reason, "SIP/SipProxyLogin");
  if (!settings.SetSipProxyPassword(Trimmed(proxyPassword)))
    return setupvalues::Refused(reason, "SIP/SipProxyPassword");
  if (!settings.SetRememberAccount(remember->isChecked()))
    return setupvalues::Refused(reason, "Main/RememberAccount");
  return true;
}

bool CSipSetupPage::SaveValues(PString& reason) {
  Settings& settings = *Settings::Instance();
  EngineAccess& engine = main->Engine();

  // These must be read before Store overwrites them. They are needed to detect a change and to
  // name the registration that has to be removed.
  const PString oldAddress = settings.GetSIPRegistrarAddress();
  const PString oldLogin = settings.GetSipRegistrarLogin();
  const PString oldPassword = settings.GetSipRegistrarPassword();
  const bool oldUseProxy = settings.GetUseSipProxy();
  const PString oldProxy = settings.GetDefaultProxy();
  const PString oldProxyLogin = settings.GetSipProxyLogin();
  const PString oldProxyPassword = settings.GetSipProxyPassword();
  // A refused write ends here, before the engine has been touched.
  if (!Store(reason))
    return false;

  // A missing endpoint is no failure: the values are stored, so the save counts as done.
  if (!engine.HasSipEndPoint()) {
    PTRACE(2, "Setup\tNo SIP endpoint: SIP settings stored, applied at the engine's start");
    return true;
  }
  engine.SetSendUserInputMode(settings.GetDTMFInputType());

  const bool registered = engine.GetRegistrationsCount() > 0;
  const bool wantRegistrar = useRegistrar->isChecked();
  const bool wantProxy = useProxy->isChecked();
  // Trimmed like the stored values, so typing "alice " over "alice" is not taken for a change and
  // causes no new registration.
  const PString address = Trimmed(registrarAddress);
  const PString login = Trimmed(registrarLogin);
  const PString password = Trimmed(registrarPassword);
  const PString proxy = Trimmed(proxyAddress);
  const PString proxyUser = Trimmed(proxyLogin);
  const PString proxySecret = Trimmed(proxyPassword);

  bool unregister = false;
  bool registerAgain = false;
  if (registered && !wantRegistrar) {
    unregister = true;
  } else if (registered) {
    // Both flags are set together, since a changed account means dropping the old registration and
    // making a new one. The proxy's own fields count only while the proxy is wanted: editing them
    // with the box unticked before and after leaves the registration alone.
    unregister = registerAgain = oldAddress != address || oldLogin != login ||
                                 oldPassword != password || wantProxy != oldUseProxy ||
                                 (wantProxy && (oldProxy != proxy || oldProxyLogin != proxyUser ||
                                                oldProxyPassword != proxySecret));
  } else if (wantRegistrar) {
    // Nothing is compared here, so each save with the box ticked and no registration tries again,
    // even when no field was edited.
    registerAgain = true;
  } else {
    // No message is posted in this case, so the state is set directly.
    engine.SetRegistrationState(0, 200);
  }

  // Done before the messages below are posted, so neither of them can be handled ahead of this
  // call.
  if (wantProxy)
    engine.SetProxy(proxy, proxyUser, proxySecret);
  else
    engine.SetProxy(PString(), PString(), PString());

  // The page has no control for the port; both messages use the one in the settings.
  const int port = settings.GetSipRegistrarPort();
  // The old address and login are used because they identify the registration being dropped; the
  // new ones could name a different account. It is posted ahead of the register message, so when
  // both are needed the removal is queued first.
  if (unregister)
    engine.PostCommand(new SIPUnRegisterMsg(oldAddress, oldLogin, port));
  if (registerAgain)
    engine.PostCommand(new SIPRegisterMsg(address, login, login, password, "", port));
  UpdateLogonStatus();
  return true;
}
