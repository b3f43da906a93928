// Quick dial over a prepared "SpeedDial" section: the editor's Add, Replace and Delete with the
// user's answers, what the store holds afterwards (names and order), and the window's buttons.
#include "gui/dialogs/quickdial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "gui/support/dialog_fixture.h"
#include "gui/support/modal.h"
#include "platform/registry.h"
#include "ptlib/config.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::DialogFixture;
using talvox::test::EventLog;
using talvox::test::FakePrompts;
using talvox::test::WhenModal;

using Entries = std::vector<std::pair<std::string, std::string>>;

// The prompts of the tests, telling warnings apart and answering Yes/No from a queue.
class EditorPrompts : public FakePrompts {
public:
  using FakePrompts::FakePrompts;
  // The prefix records which kind of box was shown, so a plain question where a warning is
  // expected fails the comparison of the log.
  bool AskYesNo(QWidget*, const PString&, const PString& text) override {
    return Answer("ask " + text.str());
  }
  bool AskWarningYesNo(QWidget*, const PString&, const PString& text) override {
    return Answer("warn-ask " + text.str());
  }
  void ShowNotice(QWidget*, const PString&, const PString& text) override {
    log.push_back("notice " + text.str());
  }
  void ShowWarning(QWidget*, const PString&, const PString& text) override {
    log.push_back("warning " + text.str());
  }
  // Used up from the front, in the order the questions come; a test fills it before the click that
  // raises them.
  std::deque<bool> answers;

private:
  bool Answer(const std::string& entry) {
    log.push_back(entry);
    if (answers.empty()) {
      // An unplanned question fails the test but still gets a No, because front() on an empty
      // deque is undefined.
      ADD_FAILURE() << "unexpected question: " << entry;
      return false;
    }
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Reads and fills the section through the store itself, so that the results shown by the editor
// are checked against an independent view.
class QuickDialTest : public DialogFixture {
protected:
  static Entries Stored() {
    // Opened anew on each call, so the result reflects the section as it is now; the entries come
    // in the order of its keys.
    PConfig store = QuickDialStore();
    Entries entries;
    PStringArray keys = store.GetKeys();
    for (PINDEX i = 0; i < keys.GetSize(); ++i)
      entries.emplace_back(keys[i].str(), store.GetString(keys[i]).str());
    return entries;
  }
  static void Prepare(const Entries& entries) {
    PConfig store = QuickDialStore();
    // An existing title keeps its place when it is set again, so the section is emptied first to
    // make the stored order that of the argument.
    store.DeleteSection();
    for (const auto& [title, number] : entries)
      ASSERT_TRUE(store.SetString(title, number));
  }
  static std::vector<std::string> ListItems(CQuickDialEditDialog& editor) {
    auto* list = editor.findChild<QComboBox*>("list");
    std::vector<std::string> items;
    for (int i = 0; i < list->count(); ++i)
      items.push_back(list->itemText(i).toStdString());
    return items;
  }

  // Shares the fixture's log, so questions, notices and warnings appear in one sequence. Only
  // editors a test builds itself use these prompts; the one opened from the quick dial window uses
  // the fixture's.
  EditorPrompts editorPrompts{log};
};

// Each row: the section before, a selection and the typed fields, the button, the answers given
// to the questions; then the questions and notices in order and the whole section afterwards.
TEST_F(QuickDialTest, EditorAddsReplacesAndDeletesAsAnswered) {
  // The answers must all be used up, and both the messages and the section afterwards are compared
  // whole, so an extra message or a changed order fails the row.
  struct Case {
    const char* name;
    Entries before;
    const char* select;  // "" for no selection
    const char* title;
    const char* number;
    const char* button;
    std::deque<bool> answers;
    std::vector<std::string> said;
    Entries after;
  };
  const Entries two = {{"Alice", "100"}, {"Bob", "200"}};
  // Titles match without regard to case. A replace under a new title puts the entry last: Alice to
  // Ann leaves Bob, Ann, and Alice to ALICE leaves Bob, ALICE. Onto another existing title it
  // overwrites that entry in place and drops the selected one, so Alice to Bob with 101 leaves Bob
  // alone, after a second question. Delete goes by the selection and not by the typed title:
  // without one it asks about an empty user and removes nothing.
  const Case cases[] = {
      {"add new",
       two,
       "",
       "Carol",
       "300",
       "add",
       {},
       {"notice Successfully added user 'Carol' with number '300'"},
       {{"Alice", "100"}, {"Bob", "200"}, {"Carol", "300"}}},
      {"add existing, No",
       two,
       "",
       "bob",
       "999",
       "add",
       {false},
       {"warn-ask User 'bob' already exist with number '200'.\nReplace it with number '999'?"},
       two},
      {"add existing, Yes (the first spelling stays)",
       two,
       "",
       "bob",
       "999",
       "add",
       {true},
       {"warn-ask User 'bob' already exist with number '200'.\nReplace it with number '999'?",
        "notice Successfully added user 'bob' with number '999'"},
       {{"Alice", "100"}, {"Bob", "999"}}},
      {"add with an empty number",
       two,
       "",
       "Dan",
       "",
       "add",
       {},
       {"notice Successfully added user 'Dan' with number ''"},
       {{"Alice", "100"}, {"Bob", "200"}, {"Dan", ""}}},
      {"add a placeholder-looking title as typed",
       two,
       "",
       "{NEW-NUMBER}",
       "5",
       "add",
       {},
       {"notice Successfully added user '{NEW-NUMBER}' with number '5'"},
       {{"Alice", "100"}, {"Bob", "200"}, {"{NEW-NUMBER}", "5"}}},
      {"add with a line break refused",
       two,
       "",
       "Eve\nX",
       "5",
       "add",
       {},
       {"warning The title and the number may not contain control characters."},
       two},
      {"replace moves the entry to a new title",
       two,
       "Alice",
       "Ann",
       "101",
       "replace",
       {true},
       {"ask Replace user 'Alice'[100] with 'Ann'[101]?"},
       {{"Bob", "200"}, {"Ann", "101"}}},
      {"replace, No",
       two,
       "Alice",
       "Ann",
       "101",
       "replace",
       {false},
       {"ask Replace user 'Alice'[100] with 'Ann'[101]?"},
       two},
      {"replace onto another title, No keeps both",
       two,
       "Alice",
       "Bob",
       "101",
       "replace",
       {true, false},
       {"ask Replace user 'Alice'[100] with 'Bob'[101]?",
        "warn-ask User 'Bob' already exist with number '200'.\nReplace it with number '101'?"},
       two},
      {"replace onto another title, Yes",
       two,
       "Alice",
       "Bob",
       "101",
       "replace",
       {true, true},
       {"ask Replace user 'Alice'[100] with 'Bob'[101]?",
        "warn-ask User 'Bob' already exist with number '200'.\nReplace it with number '101'?"},
       {{"Bob", "101"}}},
      {"replace changing only the case",
       two,
       "Alice",
       "ALICE",
       "100",
       "replace",
       {true},
       {"ask Replace user 'Alice'[100] with 'ALICE'[100]?"},
       {{"Bob", "200"}, {"ALICE", "100"}}},
      {"replace without a selection", two, "", "Ann", "1", "replace", {}, {}, two},
      {"delete the selected",
       two,
       "Bob",
       "Bob",
       "200",
       "delete",
       {true},
       {"warn-ask Delete user 'Bob' with number '200'?"},
       {{"Alice", "100"}}},
      {"delete, No",
       two,
       "Bob",
       "Bob",
       "200",
       "delete",
       {false},
       {"warn-ask Delete user 'Bob' with number '200'?"},
       two},
      {"delete a typed title without a selection",
       two,
       "",
       "Bob",
       "",
       "delete",
       {true},
       {"warn-ask Delete user '' with number ''?"},
       two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.before);
    log.clear();
    // A copy, since the prompts empty their queue while the table stays constant.
    editorPrompts.answers = c.answers;
    // A new editor for each row reads the section just prepared and carries no selection or text
    // over from the row before.
    CQuickDialEditDialog editor(editorPrompts);
    editor.show();
    auto* list = editor.findChild<QComboBox*>("list");
    // Nothing is selected on opening; the rows with an empty selection depend on this.
    EXPECT_EQ(list->currentIndex(), -1);
    // Selecting comes before typing, because choosing an entry fills in the title and would
    // overwrite what the row types.
    if (*c.select) {
      list->setCurrentText(c.select);
      EXPECT_EQ(editor.findChild<QLineEdit*>("title")->text().toStdString(), c.select);
    }
    editor.findChild<QLineEdit*>("title")->setText(QString::fromUtf8(c.title));
    editor.findChild<QLineEdit*>("number")->setText(QString::fromUtf8(c.number));
    editor.findChild<QPushButton*>(c.button)->click();
    EXPECT_EQ(log, c.said);
    // An answer left over means that a question expected by the row never came.
    EXPECT_TRUE(editorPrompts.answers.empty()) << "a question was not asked";
    EXPECT_EQ(Stored(), c.after);
    // The list follows the section whenever it changed.
    if (Stored() != c.before) {
      // The list must show the titles in stored order, so after Alice becomes Ann it reads Bob,
      // Ann.
      std::vector<std::string> titles;
      for (const auto& entry : c.after)
        titles.push_back(entry.first);
      EXPECT_EQ(ListItems(editor), titles);
    }
  }
}

// A store that refuses every write: the editor warns, never claims success, and the section
// keeps every entry, a replace included.
TEST_F(QuickDialTest, RefusedWritesWarnAndLoseNothing) {
  const Entries two = {{"Alice", "100"}, {"Bob", "200"}};
  // Has to come before the folder below is made, as this writes through the same hive.
  Prepare(two);
  // The hive is replaced through a file beside it; a folder of that name stops every write.
  ASSERT_EQ(mkdir(hive.File("user.reg.tmp").c_str(), 0700), 0);
  // The row from Alice to alice has the most to lose: both titles name the same entry, so removing
  // the old one before a failed write would leave nothing to fall back on.
  const struct {
    const char* select;
    const char* title;
    const char* button;
    std::deque<bool> answers;
    const char* warning;
  } cases[] = {
      {"",
       "Carol",
       "add",
       {},
       "User 'Carol' could not be stored: the settings store refused the change."},
      {"Alice",
       "Ann",
       "replace",
       {true},
       "User 'Ann' could not be stored: the settings store refused the change."},
      {"Alice",
       "alice",
       "replace",
       {true},
       "User 'alice' could not be stored: the settings store refused the change."},
      {"Bob",
       "Bob",
       "delete",
       {true},
       "User 'Bob' could not be deleted: the settings store refused the change."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    log.clear();
    editorPrompts.answers = c.answers;
    CQuickDialEditDialog editor(editorPrompts);
    editor.show();
    if (*c.select)
      editor.findChild<QComboBox*>("list")->setCurrentText(c.select);
    editor.findChild<QLineEdit*>("title")->setText(c.title);
    // Differs from both stored numbers, so an add or replace that got through would show in the
    // section.
    editor.findChild<QLineEdit*>("number")->setText("555");
    editor.findChild<QPushButton*>(c.button)->click();
    ASSERT_FALSE(log.empty());
    // Replace and delete ask their question first, so only the last entry of the log is the
    // warning.
    EXPECT_EQ(log.back(), std::string("warning ") + c.warning);
    for (const std::string& said : log)
      EXPECT_EQ(said.find("Successfully"), std::string::npos);
    EXPECT_EQ(Stored(), two);
  }
}

// The settings kept in an INI file beside the program, which cannot hold a title with "=": the
// new entry of a replace is refused, and the old one stays (deleting first would lose it).
TEST_F(QuickDialTest, TitleTheStoreCannotHoldKeepsTheOldEntry) {
  // Stops the test before it could overwrite, and later remove, a file that was already there.
  ASSERT_EQ(talvox::platform::ExecutableIniFile(), "") << "an INI file lies beside the program";
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the returned length.
  const std::string path = std::string(exe, size_t(n)) + ".INI";
  ASSERT_TRUE(talvox::test::WriteText(path, "[SpeedDial]\nAlice=100\nBob=200\n"));
  // Removes the INI file even when a failed ASSERT leaves the test early; otherwise later tests
  // would take their settings from it.
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{path};
  ASSERT_EQ(talvox::platform::ExecutableIniFile(), path);
  const Entries two = {{"Alice", "100"}, {"Bob", "200"}};
  // The entries come from the file just written, which shows that the store now works on the INI
  // file.
  ASSERT_EQ(Stored(), two);

  editorPrompts.answers = {true};
  CQuickDialEditDialog editor(editorPrompts);
  editor.show();
  editor.findChild<QComboBox*>("list")->setCurrentText("Alice");
  // An INI key ends at the first "=", so a line "Ann=1=100" would read back as title "Ann" with
  // number "1=100".
  editor.findChild<QLineEdit*>("title")->setText("Ann=1");
  editor.findChild<QPushButton*>("replace")->click();
  EXPECT_EQ(log.back(),
            "warning User 'Ann=1' could not be stored: the settings store refused the change.");
  EXPECT_EQ(Stored(), two);

  // Cleared so that the whole log can be compared: adding a title not yet stored asks nothing, and
  // the warning must stand alone.
  log.clear();
  editor.findChild<QLineEdit*>("title")->setText("Ann=1");
  editor.findChild<QPushButton*>("add")->click();
  EXPECT_EQ(log, std::vector<std::string>{"warning User 'Ann=1' could not be stored: the settings "
                                          "store refused the change."});
  EXPECT_EQ(Stored(), two);
}

// The main window with what quick dial calls on it written down.
class QuickDialMain : public talvox::test::TestDialog {
public:
  using TestDialog::TestDialog;
  // Records the number instead of placing a call, so a test can tell which button dialled and in
  // what order.
  void MakeCall(const PString& number) override { calls.push_back(number.str()); }
  // Only counts; the contacts themselves are not built in these tests.
  void LoadContacts() override { ++contactLoads; }
  std::vector<std::string> calls;
  int contactLoads = 0;
};

class QuickDialWindowTest : public QuickDialTest {
protected:
  // The fixture owns the window, and the returned reference is valid until dialog is reset or
  // replaced. The check is an EXPECT because an ASSERT returns without a value, which a function
  // returning a reference cannot do.
  QuickDialMain& StartMain() {
    Settings::Instance()->SetLogin("alice");
    dialog = std::make_unique<QuickDialMain>(MakeOptions());
    EXPECT_TRUE(dialog->OnInitDialog());
    return static_cast<QuickDialMain&>(*dialog);
  }
  // Reads the title property and not the button's text, where "&" is doubled.
  static std::vector<std::string> ButtonTexts(CQuickDialDialog& window) {
    std::vector<std::string> texts;
    for (int i = 0; i < CQuickDialDialog::ButtonCount; ++i)
      texts.push_back(window.EntryButton(i)->property("title").toString().toStdString());
    return texts;
  }
};

// 15 and 1,000 entries: the first 13 in the order stored on the buttons and in the editor's
// list; the others stay stored (the main window's contacts are built from the same section).
TEST_F(QuickDialWindowTest, ShowsTheFirstThirteenAndDialsTheStoredNumber) {
  // One count lies just above the 13 buttons, the other far beyond them.
  for (int count : {15, 1000}) {
    SCOPED_TRACE(count);
    // Closes the window of the previous round before the section it was built from is replaced.
    dialog.reset();
    Entries entries;
    // The section is written as one registry file instead of entry by entry through Prepare.
    std::string file = "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_CURRENT_USER\\SOFTWARE\\Talvox\\Corrib\\CurrentVersion\\SpeedDial]\n";
    for (int i = 1; i <= count; ++i) {
      // Numbers follow the titles, T3 having 1003 and T13 having 1013, so a dialled number
      // identifies its entry. T5 has none.
      entries.emplace_back("T" + std::to_string(i), i == 5 ? "" : std::to_string(1000 + i));
      file += "\"" + entries.back().first + "\"=\"" + entries.back().second + "\"\n";
    }
    ASSERT_TRUE(talvox::test::WriteText(hive.File("user.reg"), file));
    // Confirms that the file was read in full and in file order; sorting by name would put T10
    // right after T1.
    ASSERT_EQ(Stored(), entries);
    QuickDialMain& main = StartMain();
    CQuickDialDialog& window = *main.QuickDial();
    std::vector<std::string> expected;
    for (int i = 1; i <= 13; ++i)
      expected.push_back("T" + std::to_string(i));
    EXPECT_EQ(ButtonTexts(window), expected);
    // Built apart from the main window, this editor must keep to the same first 13 titles.
    CQuickDialEditDialog editor(editorPrompts);
    editor.show();
    EXPECT_EQ(ListItems(editor), expected);

    window.EntryButton(2)->click();   // T3
    window.EntryButton(4)->click();   // T5: no number, nothing dialled
    window.EntryButton(12)->click();  // T13
    // Buttons count from zero, so indexes 2 and 12 are T3 and T13; the click on T5 between them
    // leaves no trace.
    EXPECT_EQ(main.calls, (std::vector<std::string>{"1003", "1013"}));
    PConfig store = QuickDialStore();
    EXPECT_EQ(store.GetKeys().GetSize(), count) << "nothing is lost";
  }
}

// After the editor closes, in whatever way, the buttons show the section again and the main
// window rebuilds its contacts; the last of three deleted leaves the third button empty.
TEST_F(QuickDialWindowTest, ButtonsAndContactsFollowTheEditor) {
  Prepare({{"A", "1"}, {"B&Co", "2"}, {"C", "3"}});
  QuickDialMain& main = StartMain();
  const int loadsAtStart = main.contactLoads;  // the window also loads them as it starts
  CQuickDialDialog& window = *main.QuickDial();
  EXPECT_EQ(window.EntryButton(2)->text().toStdString(), "C");
  // The window's own prompts are the fixture's: Yes to the deletion.
  prompts.yes = true;
  // Must be set up before the click on "edit" below, which does not return until the editor is
  // closed.
  WhenModal([&](QWidget* modal) {
    auto* editor = dynamic_cast<CQuickDialEditDialog*>(modal);
    ASSERT_NE(editor, nullptr);
    editor->findChild<QComboBox*>("list")->setCurrentText("C");
    editor->findChild<QPushButton*>("delete")->click();
    // The open editor's list drops from three titles to two at once, before it is closed.
    EXPECT_EQ(editor->findChild<QComboBox*>("list")->count(), 2);
    editor->findChild<QPushButton*>("close")->click();
  });
  window.findChild<QPushButton*>("edit")->click();
  EXPECT_EQ(Stored(), (Entries{{"A", "1"}, {"B&Co", "2"}}));
  // "&" is shown as itself, not as a shortcut mark.
  EXPECT_EQ(window.EntryButton(1)->text().toStdString(), "B&&Co");
  EXPECT_EQ(window.EntryButton(2)->text().toStdString(), "");
  // Measured from the count at the start, so loads during start-up do not matter: one visit to the
  // editor causes one rebuild.
  EXPECT_EQ(main.contactLoads, loadsAtStart + 1);
  // The emptied button must not dial the number 3 it held before.
  window.EntryButton(2)->click();
  EXPECT_TRUE(main.calls.empty());
  window.EntryButton(1)->click();
  EXPECT_EQ(main.calls, std::vector<std::string>{"2"});
}

}  // namespace
