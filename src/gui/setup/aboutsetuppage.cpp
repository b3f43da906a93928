/*
 * Builds the About page once in the constructor and fills in its texts separately, so a language
 * change can rewrite them without touching the layout. OnInitDialog runs that same text pass and
 * then looks for an icon. Brand texts are read from the settings on each pass, while the licence
 * notices come from constants in the code. Both links open through the host's prompts.
 */
#include "gui/setup/aboutsetuppage.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "engine/settings.h"
#include "gui/dialogs/prompts.h"
#include "gui/dialogtext.h"
#include "gui/setup/setuphost.h"
#include "gui/skin/customcontrols.h"
#include "gui/skin/hyperlink.h"

using dialogtext::ToQt;

namespace {

// The program's own name and copyright, which no brand replaces.
constexpr const char* kProgramNotice = "Talvox 2.4.476. Copyright (C) 2026 the Talvox developers.";
// Used as the link's visible text, and like the contact address it bypasses Translate.
constexpr const char* kLicenceAddress = "https://www.gnu.org/licenses/gpl-3.0.html";

}  // namespace

CAboutSetupPage::CAboutSetupPage(SetupHost* main) : CSetupPage(main, "About", "Settings::About") {
  auto* layout = new QVBoxLayout(this);
  icon = new CCustomBitmap(QString(), this);
  icon->setObjectName("icon");
  icon->setMinimumHeight(48);
  title = new QLabel(this);
  title->setObjectName("title");
  title->setAlignment(Qt::AlignCenter);
  title->setTextFormat(Qt::PlainText);
  link = new CHyperLink(this);
  link->setObjectName("link");
  link->setAlignment(Qt::AlignCenter);
  // Inside the constructor a bare main would name the parameter, which the lambda does not
  // capture; this->main reads the member, which is still there when the click comes.
  link->open = [this](const PString& url) { this->main->GetPrompts().OpenUrl(url); };
  details = new QLabel("Visit our web-site for details.", this);
  details->setObjectName("details");
  details->setAlignment(Qt::AlignCenter);
  details->setTextFormat(Qt::PlainText);
  details->setWordWrap(true);
  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Sunken);
  licence = new QLabel(this);
  licence->setObjectName("licence");
  licence->setAlignment(Qt::AlignCenter);
  licence->setTextFormat(Qt::PlainText);
  licence->setWordWrap(true);
  licence->setTextInteractionFlags(Qt::TextSelectableByMouse);
  licenceLink = new CHyperLink(this);
  licenceLink->setObjectName("licenceLink");
  licenceLink->setAlignment(Qt::AlignCenter);
  // Copies the opener set above, so the contact link's handler has to be assigned first.
  licenceLink->open = link->open;
  layout->addWidget(icon);
  layout->addWidget(title);
  layout->addWidget(link);
  layout->addWidget(details);
  layout->addWidget(rule);
  layout->addWidget(licence);
  layout->addWidget(licenceLink);
  layout->addStretch();
}

void CAboutSetupPage::OnInitDialog() {
  OnLanguageChanged();
  // A picture that is already there is kept. Otherwise the sizes are tried from large to small and
  // the first that loads ends the loop; if none does, the page goes on without an icon.
  if (!icon->HasPicture())
    for (int size : {48, 32, 16})
      if (icon->LoadIconResource(128, size, size))
        break;
}

void CAboutSetupPage::OnLanguageChanged() {
  Settings& settings = *Settings::Instance();
  // The two names are translated separately and the version is appended as a literal. The same
  // number stands in kProgramNotice, so a version change has to touch both.
  title->setText(ToQt(Translate(settings.GetCompanyName().c_str()) + " " +
                      Translate(settings.GetAppName().c_str()) + " 2.4.476"));
  details->setText(ToQt(Translate(settings.GetContactDetails().c_str())));
  // An address is never translated.
  link->setText(ToQt(settings.GetContactUrl()));
  // The last sentence ends in "on the web:", so the licence link has to stay directly below this
  // label in the layout.
  licence->setText(
      ToQt(Translate(kProgramNotice) + "\n\n" +
           Translate("This program comes with ABSOLUTELY NO WARRANTY. It is free software: you may "
                     "pass it on and change it under the terms of the GNU General Public License, "
                     "version 3 or (at your option) any later version.") +
           "\n\n" +
           Translate("The licence is in /usr/share/common-licenses/GPL-3 on Debian systems, and on "
                     "the web:")));
  licenceLink->setText(kLicenceAddress);
}
