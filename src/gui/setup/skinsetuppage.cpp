/*
 * Lets the user pick one name from a list and stores it, once for skins and once for languages.
 * Both pages load through FillAndSelect and save through NewChoice, so a setting is written only
 * when the selection differs from the stored name. Skin names come from a folder scan, language
 * names from the translator.
 */
#include "gui/setup/skinsetuppage.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/settings.h"
#include "engine/translator.h"
#include "gui/dialogtext.h"
#include "gui/setup/setupvalues.h"
#include "ptlib/ptrace.h"

using dialogtext::FromQt;
using dialogtext::ToQt;

namespace {

// Fills the list and selects the entry equal to `stored`, ignoring case; none when no entry is.
void FillAndSelect(QListWidget* list, const QStringList& names, const PString& stored) {
  list->clear();
  list->addItems(names);
  const QString wanted = ToQt(stored);
  // The rows are searched in the widget, not in `names`: the language list sorts its items, so the
  // two orders can differ.
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text().compare(wanted, Qt::CaseInsensitive) == 0) {
      list->setCurrentRow(i);
      return;
    }
  // Clearing the selection makes NewChoice return nothing, so saving keeps a stored name that is
  // no longer in the list.
  list->setCurrentRow(-1);
}

// The selected entry's text when it is not empty and differs from `stored`.
std::optional<PString> NewChoice(const QListWidget* list, const PString& stored) {
  const QListWidgetItem* item = list->currentItem();
  if (item == nullptr || list->currentRow() < 0 || item->text().isEmpty())
    return std::nullopt;
  const PString chosen = FromQt(item->text());
  // This comparison is exact while FillAndSelect ignores case: with "Blue" stored and "blue"
  // listed, the row is selected on loading and "blue" is stored on saving.
  if (chosen == stored)
    return std::nullopt;
  return chosen;
}

QListWidget* NewList(QWidget* parent, const char* name) {
  auto* list = new QListWidget(parent);
  list->setObjectName(name);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  return list;
}

}  // namespace

// File system errors arrive in `error` and are not thrown. A missing or unreadable folder gives an
// empty list.
QStringList FindSkinTitles(const std::string& folder) {
  QStringList titles;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error)
    return titles;
  // increment(error) is used because ++ would throw on a failed read. The titles found up to then
  // are kept and sorted.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error)
      break;
    // Leaves out folders, even one named "x.smf", and entries that cannot be examined, such as a
    // broken link. A link to a regular file counts as a file.
    if (!it->is_regular_file(error))
      continue;
    const std::filesystem::path& path = it->path();
    const std::string extension = path.extension().string();
    // The size is counted in bytes, so it keeps out non-ASCII letters that a case-blind comparison
    // may treat as equal, such as the long s.
    if (extension.size() != 4 ||
        QString::fromStdString(extension).compare(".smf", Qt::CaseInsensitive) != 0)
      continue;
    const std::string title = path.stem().string();
    const QString text = QString::fromUtf8(title);
    // fromUtf8 replaces invalid bytes, so such a name does not convert back to the same bytes. Its
    // altered title would no longer match the file.
    if (title.empty() || text.toUtf8().toStdString() != title) {
      PTRACE(2, "Setup\tSkin file name is not UTF-8, left out");
      continue;
    }
    titles << text;
  }
  std::sort(titles.begin(), titles.end(), [](const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
  });
  return titles;
}

CSkinSetupPage::CSkinSetupPage(SetupHost* main) : CSetupPage(main, "Skin", "Settings::Skin") {
  auto* layout = new QVBoxLayout(this);
  group = new QGroupBox("Avaliable skins *", this);
  auto* groupLayout = new QVBoxLayout(group);
  list = NewList(group, "skins");
  restart = new QLabel("* - Application restart is required to apply skin changes", group);
  restart->setWordWrap(true);
  groupLayout->addWidget(list);
  groupLayout->addWidget(restart);
  layout->addWidget(group);
  MarkChangedOnEdits();
}

void CSkinSetupPage::OnLanguageChanged() {
  group->setTitle(ToQt(Translate("Avaliable skins *")));
  restart->setText(ToQt(Translate("* - Application restart is required to apply skin changes")));
}

void CSkinSetupPage::LoadValues() {
  FillAndSelect(list, FindSkinTitles("skins"), Settings::Instance()->GetSkin());
}

bool CSkinSetupPage::SaveValues(PString& reason) {
  Settings& settings = *Settings::Instance();
  if (auto chosen = NewChoice(list, settings.GetSkin()))
    if (!settings.SetSkin(*chosen))
      return setupvalues::Refused(reason, "Main/Skin");
  return true;
}

CLanguageSetupPage::CLanguageSetupPage(SetupHost* main) : CSetupPage(main, "Language", "") {
  auto* layout = new QVBoxLayout(this);
  list = NewList(this, "languages");
  list->setSortingEnabled(true);
  layout->addWidget(list);
  MarkChangedOnEdits();
}

void CLanguageSetupPage::LoadValues() {
  QStringList names;
  // Without a translator the list stays empty and nothing is selected, so SaveValues writes
  // nothing.
  if (Translator* translator = Translator::Instance())
    for (const PString& language : translator->GetLanguages())
      names << ToQt(language);
  FillAndSelect(list, names, Settings::Instance()->GetLanguage());
}

bool CLanguageSetupPage::SaveValues(PString& reason) {
  Settings& settings = *Settings::Instance();
  if (auto chosen = NewChoice(list, settings.GetLanguage())) {
    // The translator is given the language before the setting is written, so a refused write is
    // reported after the switch was requested.
    if (Translator* translator = Translator::Instance())
      translator->SetLanguage(*chosen);
    if (!settings.SetLanguage(*chosen))
      return setupvalues::Refused(reason, "Main/Language");
  }
  return true;
}
