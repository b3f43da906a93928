/*
 * Edits the stored quick-dial entries and offers the first of them as call buttons. The settings
 * section "SpeedDial" is the only shared state: both windows read titles through QuickDialTitles
 * and look up a number when it is needed, so neither holds a copy of the numbers. The editor
 * writes each change at once and then reloads its list. When it closes, the button window reloads
 * its titles and tells its host to load the contacts again.
 */
#include "gui/dialogs/quickdial.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <initializer_list>
#include <utility>

#include "gui/dialogs/prompts.h"
#include "gui/dialogtext.h"
#include "gui/skin/skinkit.h"
#include "platform/registry.h"
#include "ptlib/ptrace.h"

using namespace dialogtext;

namespace {

constexpr const char* kQuickDialSection = "Windows::QuickDial";

// The text with each placeholder replaced wherever it occurs, in one pass, so that a value that
// itself looks like a placeholder stays as typed.
PString Fill(const PString& text, std::initializer_list<std::pair<const char*, PString>> values) {
  std::string in = text.str(), out;
  size_t i = 0;
  while (i < in.size()) {
    bool replaced = false;
    // Values go straight to out, which is not searched again. With {TITLE} set to "{NEW-NUMBER}"
    // and {NEW-NUMBER} set to "5", the text "'{TITLE}' '{NEW-NUMBER}'" becomes "'{NEW-NUMBER}'
    // '5'".
    for (const auto& [name, value] : values) {
      const size_t length = std::char_traits<char>::length(name);
      // Near the end of the text compare() sees fewer characters than the name has and reports a
      // difference, so a cut-off placeholder is copied as it stands.
      if (in.compare(i, length, name) == 0) {
        out += value.str();
        i += length;
        replaced = true;
        break;
      }
    }
    if (!replaced)
      out += in[i++];
  }
  return PString(out);
}

PString TitleOf(const QString& text) {
  return FromQt(text);
}

}  // namespace

PConfig QuickDialStore() {
  // The section is fixed here, which is why the calls on this store name only a key.
  return PConfig("SpeedDial", PConfig::Application, "Corrib", "Talvox");
}

PStringArray QuickDialTitles(PINDEX limit) {
  PStringArray keys = QuickDialStore().GetKeys();
  PStringArray titles;
  // Stops at whichever comes first: five keys with a limit of 3 give the first three titles, two
  // keys give both.
  for (PINDEX i = 0; i < keys.GetSize() && i < limit; ++i)
    titles.AppendString(keys[i]);
  return titles;
}

// ---- the editor

CQuickDialEditDialog::CQuickDialEditDialog(Prompts& prompts, QWidget* parent)
    : QDialog(parent), prompts(prompts) {
  setObjectName("quickDialEdit");
  list = new QComboBox(this);
  list->setObjectName("list");
  titleField = new QLineEdit(this);
  titleField->setObjectName("title");
  numberField = new QLineEdit(this);
  numberField->setObjectName("number");
  // Taken by reference so that the new labels land in the array. Index 0 belongs to the title, 1
  // to the number and 2 to the list, which the grid puts in the top row.
  for (QLabel*& label : labels)
    label = new QLabel(this);
  auto* grid = new QGridLayout;
  grid->addWidget(labels[2], 0, 0);
  grid->addWidget(list, 0, 1);
  grid->addWidget(labels[0], 1, 0);
  grid->addWidget(titleField, 1, 1);
  grid->addWidget(labels[1], 2, 0);
  grid->addWidget(numberField, 2, 1);
  addButton = new QPushButton(this);
  addButton->setObjectName("add");
  replaceButton = new QPushButton(this);
  replaceButton->setObjectName("replace");
  deleteButton = new QPushButton(this);
  deleteButton->setObjectName("delete");
  closeButton = new QPushButton(this);
  closeButton->setObjectName("close");
  auto* row = new QHBoxLayout;
  for (QPushButton* button : {addButton, replaceButton, deleteButton, closeButton}) {
    // With auto-default off and no default button, Enter in a text field does not set off a change
    // to the store.
    button->setAutoDefault(false);
    row->addWidget(button);
  }
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(row);

  connect(addButton, &QPushButton::clicked, this, &CQuickDialEditDialog::OnBnClickedAdd);
  connect(replaceButton, &QPushButton::clicked, this, &CQuickDialEditDialog::OnBnClickedReplace);
  connect(deleteButton, &QPushButton::clicked, this, &CQuickDialEditDialog::OnBnClickedDelete);
  // Closing has nothing to save or undo, as the other buttons write their changes at once.
  connect(closeButton, &QPushButton::clicked, this, &CQuickDialEditDialog::reject);
  connect(list, &QComboBox::currentIndexChanged, this, &CQuickDialEditDialog::OnSelectionChanged);
}

void CQuickDialEditDialog::setVisible(bool visible) {
  if (visible && !initialised) {
    initialised = true;
    OnInitDialog();
  }
  QDialog::setVisible(visible);
}

void CQuickDialEditDialog::OnInitDialog() {
  // The look the main window gave later dialogs.
  RemoveSkinFromWindow(this);
  OnLanguageChanged();
  ApplyDialogSkin(this, GetDefaultDialogSkin());
  LoadList();
}

void CQuickDialEditDialog::OnLanguageChanged() {
  setWindowTitle(Tr(kQuickDialSection, "Quick Dial Edit"));
  closeButton->setText(Tr(kQuickDialSection, "Cancel"));
  labels[0]->setText(Tr(kQuickDialSection, "Title:"));
  labels[1]->setText(Tr(kQuickDialSection, "Number:"));
  labels[2]->setText(Tr(kQuickDialSection, "Available:"));
  addButton->setText(Tr(kQuickDialSection, "Add"));
  replaceButton->setText(Tr(kQuickDialSection, "Replace"));
  deleteButton->setText(Tr(kQuickDialSection, "Delete"));
}

void CQuickDialEditDialog::LoadList() {
  // Adding the first item to an empty combo box makes it current and would signal
  // OnSelectionChanged, which reads the store and fills the fields. The blocker keeps a reload
  // quiet until it goes out of scope.
  const QSignalBlocker quiet(list);
  list->clear();
  const PStringArray titles = QuickDialTitles();
  for (PINDEX i = 0; i < titles.GetSize(); ++i)
    list->addItem(ToQt(titles[i]));
  // Nothing stays selected after a reload, so Replace does nothing until the user picks an entry
  // again.
  list->setCurrentIndex(-1);
  titleField->clear();
  numberField->clear();
}

void CQuickDialEditDialog::OnSelectionChanged() {
  // Index -1 means no selection; the fields then keep their text.
  if (list->currentIndex() < 0)
    return;
  const PString title = TitleOf(list->currentText());
  titleField->setText(ToQt(title));
  // Read from the store at each selection, since the list holds titles only.
  numberField->setText(ToQt(QuickDialStore().GetString(title)));
}

void CQuickDialEditDialog::Warn(const PString& text) {
  prompts.ShowWarning(this, Translate(kQuickDialSection, "Quick Dial Edit"), text);
}

bool CQuickDialEditDialog::Refused(const PString& title, const PString& number) {
  // True means that the user has been warned and the caller must stop without storing. One bad
  // text is enough, and a single message covers both.
  if (!HasControlCharacter(ToQt(title)) && !HasControlCharacter(ToQt(number)))
    return false;
  Warn(
      Translate(kQuickDialSection, "The title and the number may not contain control characters."));
  return true;
}

bool CQuickDialEditDialog::AskOverwrite(const PString& title, const PString& oldNumber,
                                        const PString& newNumber) {
  // Both sentences are joined before Fill runs, so one pass replaces the placeholders of either,
  // wherever a translation puts them.
  const PString text =
      Translate(kQuickDialSection, "User '{TITLE}' already exist with number '{OLD-NUMBER}'.") +
      "\n" + Translate(kQuickDialSection, "Replace it with number '{NEW-NUMBER}'?");
  return prompts.AskWarningYesNo(
      this, Translate(kQuickDialSection, "Quick Dial Edit"),
      Fill(text, {{"{TITLE}", title}, {"{OLD-NUMBER}", oldNumber}, {"{NEW-NUMBER}", newNumber}}));
}

void CQuickDialEditDialog::OnBnClickedAdd() {
  const PString title = FromQt(titleField->text());
  const PString number = FromQt(numberField->text());
  // The empty title is tested first, so it ends the click silently, without a warning.
  if (title.IsEmpty() || Refused(title, number))
    return;
  PConfig store = QuickDialStore();
  const PString oldNumber = store.GetString(title);
  // An empty old number is taken as no entry under this title, so the question comes only when a
  // number would be lost. Answering No leaves the store and the typed texts as they were.
  if (!oldNumber.IsEmpty() && !AskOverwrite(title, oldNumber, number))
    return;
  if (!store.SetString(title, number)) {
    Warn(Fill(Translate(kQuickDialSection,
                        "User '{TITLE}' could not be stored: the settings store refused "
                        "the change."),
              {{"{TITLE}", title}}));
    return;
  }
  // Empties the two fields; the notice below uses the copies taken at the start.
  LoadList();
  prompts.ShowNotice(this, Translate(kQuickDialSection, "Quick Dial Edit"),
                     Fill(Translate(kQuickDialSection,
                                    "Successfully added user '{TITLE}' with number '{NEW-NUMBER}'"),
                          {{"{TITLE}", title}, {"{NEW-NUMBER}", number}}));
}

void CQuickDialEditDialog::OnBnClickedReplace() {
  const PString title = FromQt(titleField->text());
  const PString number = FromQt(numberField->text());
  if (title.IsEmpty())
    return;
  // Two titles are in play from here on: selected names the stored entry to be replaced, title is
  // what the user has typed and may be the same.
  const PString selected = list->currentIndex() >= 0 ? TitleOf(list->currentText()) : PString();
  PConfig store = QuickDialStore();
  const PString oldNumber = selected.IsEmpty() ? PString() : store.GetString(selected);
  // With no selection, or a selected entry without a number, there is nothing to replace and the
  // click ends without a message.
  if (oldNumber.IsEmpty() || Refused(title, number))
    return;
  const PString question =
      Translate(kQuickDialSection,
                "Replace user '{OLD-TITLE}'[{OLD-NUMBER}] with '{NEW-TITLE}'[{NEW-NUMBER}]?");
  if (!prompts.AskYesNo(this, Translate(kQuickDialSection, "Quick Dial Edit"),
                        Fill(question, {{"{OLD-TITLE}", selected},
                                        {"{OLD-NUMBER}", oldNumber},
                                        {"{NEW-TITLE}", title},
                                        {"{NEW-NUMBER}", number}})))
    return;
  const PString refusedText =
      Fill(Translate(kQuickDialSection,
                     "User '{TITLE}' could not be stored: the settings store refused the "
                     "change."),
           {{"{TITLE}", title}});
  // Changing only the number also takes this branch. For "Anna" going from 100 to 200, the other
  // branch would store 200 under "Anna" and then delete "Anna", losing the entry.
  if (talvox::platform::RegistryNamesEqual(selected.str(), title.str())) {
    // The same entry, perhaps spelt differently: it goes first (a name keeps its first
    // spelling), and comes back as it was when the new one cannot be stored.
    if (!store.DeleteKey(selected)) {
      Warn(refusedText);
      return;
    }
    if (!store.SetString(title, number)) {
      if (!store.SetString(selected, oldNumber))
        PTRACE(1, "QuickDial\tAn entry could neither be replaced nor restored");
      Warn(refusedText);
      // The store has been touched by now, so the list is read again to show what it holds. The
      // refused deletion above changed nothing and leaves the typed texts in place.
      LoadList();
      return;
    }
  } else {
    // Another title: the new entry is stored before the old one goes. A title that belongs to
    // another entry is only overwritten when the user agrees.
    const PString otherNumber = store.GetString(title);
    // Renaming "Anna" to an existing "Bob" asks a second time, because Bob's number would be lost
    // too. No leaves both entries as they were.
    if (!otherNumber.IsEmpty() && !AskOverwrite(title, otherNumber, number))
      return;
    if (!store.SetString(title, number)) {
      Warn(refusedText);
      return;
    }
    // The new entry is already stored, so a refusal here leaves both; the user is warned and the
    // reload below lists them.
    if (!store.DeleteKey(selected)) {
      Warn(Fill(Translate(kQuickDialSection,
                          "User '{TITLE}' could not be deleted: the settings store "
                          "refused the change."),
                {{"{TITLE}", selected}}));
    }
  }
  LoadList();
}

void CQuickDialEditDialog::OnBnClickedDelete() {
  if (titleField->text().isEmpty())
    return;
  // The entry to delete is the one selected in the list, not the title typed in the field; the
  // question names the selected one.
  const PString selected = list->currentIndex() >= 0 ? TitleOf(list->currentText()) : PString();
  PConfig store = QuickDialStore();
  const PString number = selected.IsEmpty() ? PString() : store.GetString(selected);
  if (!prompts.AskWarningYesNo(
          this, Translate(kQuickDialSection, "Quick Dial Edit"),
          Fill(Translate(kQuickDialSection, "Delete user '{TITLE}' with number '{NUMBER}'?"),
               {{"{TITLE}", selected}, {"{NUMBER}", number}})))
    return;
  // Without a selection there is nothing to delete: an empty name names no entry.
  if (!selected.IsEmpty() && !store.DeleteKey(selected))
    Warn(
        Fill(Translate(kQuickDialSection, "User '{TITLE}' could not be deleted: the settings store "
                                          "refused the change."),
             {{"{TITLE}", selected}}));
  LoadList();
}

// ---- the window

CQuickDialDialog::CQuickDialDialog(QuickDialHost* main, Prompts& prompts)
    : QWidget(nullptr, Qt::Window), main(main), prompts(prompts) {
  setObjectName("quickDial");
  // A narrow column whose height the main window gives: the buttons share it evenly, whatever
  // their texts would ask for.
  setFixedWidth(ColumnWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(3);
  auto* top = new QHBoxLayout;
  top->addStretch();
  editButton = new QPushButton(this);
  editButton->setObjectName("edit");
  editButton->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  top->addWidget(editButton);
  layout->addLayout(top, 1);
  for (int i = 0; i < ButtonCount; ++i) {
    auto* button = new QPushButton(this);
    const int id = ButtonIds[size_t(i)];
    button->setObjectName(QString("c%1").arg(id));
    button->setProperty("controlId", id);
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // The id is captured by value, as the loop variable is gone by the time of the click.
    connect(button, &QPushButton::clicked, this, [this, id] { OnEntryClicked(id); });
    layout->addWidget(button, 1);
    entries[size_t(i)] = button;
  }
  connect(editButton, &QPushButton::clicked, this, &CQuickDialDialog::OnBnClickedEdit);
  OnLanguageChanged();
  LoadButtons();
}

void CQuickDialDialog::OnLanguageChanged() {
  setWindowTitle(Tr(kQuickDialSection, "Quick Dial"));
  editButton->setText(Tr(kQuickDialSection, "Edit"));
}

void CQuickDialDialog::LoadButtons() {
  const PStringArray titles = QuickDialTitles(ButtonCount);
  for (int i = 0; i < ButtonCount; ++i) {
    // The title is kept as stored; the button shows it with "&" meaning itself.
    const QString title = i < titles.GetSize() ? ToQt(titles[i]) : QString();
    // Buttons beyond the stored titles get an empty title, which OnEntryClicked ignores: with
    // three entries, buttons 0 to 2 can call and the rest do nothing.
    entries[size_t(i)]->setProperty("title", title);
    // Qt takes a single "&" in a button text as a shortcut mark, so "A&B" is set as "A&&B" to
    // appear as "A&B".
    entries[size_t(i)]->setText(QString(title).replace('&', "&&"));
  }
}

void CQuickDialDialog::OnEntryClicked(int id) {
  for (QPushButton* button : entries) {
    if (button->property("controlId").toInt() != id)
      continue;
    // Taken from the property rather than the button's text, whose doubled "&" would not match the
    // key in the store.
    const PString title = FromQt(button->property("title").toString());
    if (title.IsEmpty())
      return;
    // Looked up at the click, so an entry that has since been deleted gives an empty number and no
    // call is made.
    const PString number = QuickDialStore().GetString(title);
    if (!number.IsEmpty() && main != nullptr)
      main->MakeCall(number);
    return;
  }
}

void CQuickDialDialog::OnBnClickedEdit() {
  {
    // The inner block destroys the editor before the buttons are reloaded.
    CQuickDialEditDialog editor(prompts, this);
    editor.exec();
  }
  // Done however the editor was closed, since its changes are already stored by then.
  LoadButtons();
  if (main != nullptr)
    main->LoadContacts();
}
