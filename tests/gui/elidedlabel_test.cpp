// The detailed status line keeps to its height: a text longer than its lines is cut with an
// ellipsis on the last line shown (whole in text() and in the tooltip); a short one shows whole.
#include "gui/main/elidedlabel.h"

#include <gtest/gtest.h>

#include <QFontMetrics>

#include "support/qt_app.h"

namespace {

TEST(ElidedLabel, ShowsTheLinesThatFitAndCutsTheRest) {
  talvox::test::TestApplication();
  ElidedLabel label;
  const int line = QFontMetrics(label.font()).lineSpacing();
  label.resize(236, 2 * line + 2);
  struct Case {
    QString text;
    int lines;
    bool cut;
  };
  const QString longText =
      "The microphone 'PortAudio:USB Headset' could not be opened: No sound device \"USB "
      "Headset\" for recording, and more words than two lines of this width hold";
  const Case cases[] = {
      {"Talking to bob", 1, false},
      {"Call time with bob:     0:07\nCredit Time: 1:00", 2, false},
      {longText, 2, true},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    label.setText(c.text);
    const QStringList shown = label.ShownLines();
    EXPECT_EQ(shown.size(), c.lines);
    EXPECT_EQ(label.text(), c.text);
    if (!shown.isEmpty()) {
      EXPECT_EQ(shown.back().endsWith(QChar(0x2026)), c.cut) << shown.back().toStdString();
    }
    for (const QString& text : shown)
      EXPECT_LE(QFontMetrics(label.font()).horizontalAdvance(text), 236);
  }
  EXPECT_TRUE(label.ShownLines().isEmpty());
}

}  // namespace
