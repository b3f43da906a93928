// Screenshots of the main window with the program's own skin, compared with the pictures in
// tests/gui/ (screenshot_<name>.png): they catch overlapping or stray controls and skin faults
// that assertions miss. Fusion style and DejaVu Sans, offscreen.
//
// A pixel matches when no channel differs by more than 24; 99.5 % must match. Each shot is
// written to screenshots/<name>.png in the test's working folder, and a mismatch also writes
// screenshots/<name>_diff.png (differing pixels in red). The references change only on request:
// TALVOX_UPDATE_SCREENSHOTS=1 writes the shots over them.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <cstdlib>
#include <functional>
#include <string>

#include "engine/guimessages.h"
#include "gui/support/dialog_fixture.h"
#include "gui/support/shaped_skin.h"

namespace {

using talvox::test::DialogFixture;
using talvox::test::PumpPending;

constexpr int kChannelTolerance = 24;
constexpr double kMatchingShare = 0.995;

class Screenshots : public DialogFixture {
protected:
  void Process(PMessage* message) {
    message->Process(dialog.get());
    delete message;
  }
  void Type(const char* number) {
    static_cast<QComboBox*>(dialog->Control(IDC_NUMBER))->setEditText(number);
  }

  // Compares the window with its reference; the shot and any difference go to screenshots/.
  void Check(const std::string& name) {
    PumpPending();
    const QImage shot = dialog->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QDir().mkpath("screenshots");
    const QString out = QString::fromStdString("screenshots/" + name);
    ASSERT_TRUE(shot.save(out + ".png"));
    const QString reference = QString::fromStdString(std::string(TALVOX_SOURCE_DIR) +
                                                     "/tests/gui/screenshot_" + name + ".png");
    if (const char* update = std::getenv("TALVOX_UPDATE_SCREENSHOTS");
        update != nullptr && std::string(update) == "1") {
      ASSERT_TRUE(shot.save(reference));
      return;
    }
    QImage expected(reference);
    ASSERT_FALSE(expected.isNull()) << "no reference " << reference.toStdString();
    expected = expected.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), expected.size()) << name;
    QImage diff(shot.size(), QImage::Format_RGB32);
    qint64 matching = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) {
        const QRgb a = shot.pixel(x, y), b = expected.pixel(x, y);
        const bool same = std::abs(qRed(a) - qRed(b)) <= kChannelTolerance &&
                          std::abs(qGreen(a) - qGreen(b)) <= kChannelTolerance &&
                          std::abs(qBlue(a) - qBlue(b)) <= kChannelTolerance;
        matching += same;
        diff.setPixel(x, y, same ? qRgb(qGray(a), qGray(a), qGray(a)) : qRgb(255, 0, 0));
      }
    const double share = double(matching) / double(qint64(shot.width()) * shot.height());
    if (share < kMatchingShare) {
      diff.save(out + "_diff.png");
      ADD_FAILURE() << name << ": " << share * 100 << " % of the pixels match; see "
                    << (out + "_diff.png").toStdString();
    }
  }
};

TEST_F(Screenshots, MainWindowInItsStates) {
  Start();
  Process(new GuiRegistrationStateMessage(3, TRUE, 200));
  Check("idle_registered");

  Type("+44 20 7946 0018");
  dialog->SetDialledNumber("+44 20 7946 0018");
  Process(new GuiCallStateMessage("", 3, "442079460018", 0, 0, ""));
  Check("dialing");

  Process(new GuiCallStateMessage("tok", 6, "442079460018", 0, 0, ""));
  Check("in_call");
  dialog->StopCallTimer();

  Process(new GuiCallStateMessage("tok", 8, "442079460018", 3, 0, ""));
  Type("");
  Process(new GuiCallStateMessage("tok2", 1, "Alice Example <5551234>", 0, 0, ""));
  Check("incoming");
}

// The shaped layout is where stray or missing controls show: the fixture skin's window with
// its two volume sliders at 30 % and 70 %.
TEST_F(Screenshots, ShapedSkinWithItsSliders) {
  talvox::test::TempDir skins{"shotskin"};
  ASSERT_TRUE(talvox::test::WriteShapedSkin(
      skins.Path(), "s",
      "[SpeakerV]\nRect=150,160,16,120\nBackground=green.png\nSlider=red.png\n"
      "[MicrophoneV]\nRect=175,160,16,120\nBackground=green.png\nSlider=yellow.png\n"));
  Start();
  Process(new GuiRegistrationStateMessage(3, TRUE, 200));
  ASSERT_TRUE(LoadSkinFromFile(skins.Path() + "/s.smf"));
  dialog->SetSpeakerRange(0, 100);
  dialog->ShowSpeakerVolume(30);
  dialog->SetMicrophoneRange(0, 100);
  dialog->ShowMicrophoneVolume(70);
  Check("shaped_sliders");
}

}  // namespace
