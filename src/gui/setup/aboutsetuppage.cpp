#include "gui/setup/aboutsetuppage.h"

#include <QLabel>
#include <QVBoxLayout>

#include "engine/settings.h"
#include "gui/dialogs/prompts.h"
#include "gui/dialogtext.h"
#include "gui/setup/setuphost.h"
#include "gui/skin/customcontrols.h"
#include "gui/skin/hyperlink.h"

using dialogtext::ToQt;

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
  link->open = [this](const PString& url) { this->main->GetPrompts().OpenUrl(url); };
  details = new QLabel("Visit our web-site for details.", this);
  details->setObjectName("details");
  details->setAlignment(Qt::AlignCenter);
  details->setTextFormat(Qt::PlainText);
  details->setWordWrap(true);
  layout->addWidget(icon);
  layout->addWidget(title);
  layout->addWidget(link);
  layout->addWidget(details);
  layout->addStretch();
}

void CAboutSetupPage::OnInitDialog() {
  OnLanguageChanged();
  if (!icon->HasPicture())
    for (int size : {48, 32, 16})
      if (icon->LoadIconResource(128, size, size))
        break;
}

void CAboutSetupPage::OnLanguageChanged() {
  Settings& settings = *Settings::Instance();
  title->setText(ToQt(Translate(settings.GetCompanyName().c_str()) + " " +
                      Translate(settings.GetAppName().c_str()) + " 2.4.476"));
  details->setText(ToQt(Translate(settings.GetContactDetails().c_str())));
  // An address is never translated.
  link->setText(ToQt(settings.GetContactUrl()));
}
