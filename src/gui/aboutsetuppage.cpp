#include "gui/aboutsetuppage.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/settings.h"
#include "gui/builtinfiles.h"
#include "gui/dialogtext.h"
#include "gui/talvoxdlg.h"

using dialogtext::FromQt;
using dialogtext::ToQt;

CAboutSetupPage::CAboutSetupPage(CTalvoxDlg* main) : CSetupPage(main, "About", "Settings::About") {
  auto* layout = new QVBoxLayout(this);
  icon = new QLabel(this);
  icon->setObjectName("icon");
  icon->setAlignment(Qt::AlignCenter);
  title = new QLabel(this);
  title->setObjectName("title");
  title->setAlignment(Qt::AlignCenter);
  title->setTextFormat(Qt::PlainText);
  link = new QPushButton(this);
  link->setObjectName("link");
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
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
  connect(link, &QPushButton::clicked, this, [this] { OpenContact(); });
}

void CAboutSetupPage::OnInitDialog() {
  OnLanguageChanged();
  if (icon->pixmap().isNull()) {
    if (const BuiltInFile* file = FindBuiltInFile("icons/128.png")) {
      QPixmap picture;
      if (picture.loadFromData(file->data, uint(file->size)))
        for (int size : {48, 32, 16}) {
          QPixmap scaled =
              picture.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
          if (!scaled.isNull()) {
            icon->setPixmap(scaled);
            break;
          }
        }
    }
  }
}

void CAboutSetupPage::OnLanguageChanged() {
  Settings& settings = *Settings::Instance();
  title->setText(ToQt(Translate(settings.GetCompanyName().c_str()) + " " +
                      Translate(settings.GetAppName().c_str()) + " 2.4.476"));
  details->setText(ToQt(Translate(settings.GetContactDetails().c_str())));
  // An address is never translated. "&" would mark a shortcut on a button.
  link->setText(ToQt(settings.GetContactUrl()).replace("&", "&&"));
}

void CAboutSetupPage::OpenContact() {
  const PString url = Settings::Instance()->GetContactUrl();
  if (url.IsEmpty())
    return;
  const bool hasScheme = url.Left(7) *= "http://";
  main->GetPrompts().OpenUrl(hasScheme || (url.Left(8) *= "https://") ? url : "http://" + url);
}
