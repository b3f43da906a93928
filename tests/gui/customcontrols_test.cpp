// The skin's volume sliders, the bitmap display, pictures with a transparent colour and links.
#include "gui/skin/customcontrols.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPainter>

#include "gui/skin/hyperlink.h"
#include "gui/skin/skinkit.h"
#include "gui/support/shaped_skin.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::PumpUntil;
using talvox::test::TempDir;

TEST(VolumeArithmetic, RectanglesAreCentredOnTheSmallerSize) {
  struct Case {
    QRect a, b, wantA, wantB;
  };
  // Width and height are decided separately, and both rectangles end with the common size. In the
  // third row the widths 100 and 40 give 40, so a moves right by (100 - 40) / 2 = 30; the heights
  // 20 and 50 give 20, so b moves down by (50 - 20) / 2 = 15. In the fourth, (5 - 2) / 2 is 1, and
  // 10 becomes 11.
  const Case cases[] = {
      {{0, 0, 100, 50}, {0, 0, 40, 20}, {30, 15, 40, 20}, {0, 0, 40, 20}},
      {{0, 0, 40, 20}, {0, 0, 100, 50}, {0, 0, 40, 20}, {30, 15, 40, 20}},
      {{0, 0, 100, 20}, {0, 0, 40, 50}, {30, 0, 40, 20}, {0, 15, 40, 20}},
      {{10, 10, 5, 5}, {0, 0, 2, 2}, {11, 11, 2, 2}, {0, 0, 2, 2}},  // halves rounded down
      {{0, 0, 8, 8}, {3, 3, 8, 8}, {0, 0, 8, 8}, {3, 3, 8, 8}},
  };
  for (const Case& c : cases) {
    // Copies, because CenterRect changes both of its arguments in place.
    QRect a = c.a, b = c.b;
    CenterRect(a, b);
    EXPECT_EQ(a, c.wantA);
    EXPECT_EQ(b, c.wantB);
  }
}

TEST(VolumeArithmetic, ClicksSnapAtTheEndsAndPercentsBecomeVolumes) {
  struct Click {
    bool vertical;
    int at, length, percent;
  };
  // A vertical slider counts from the bottom, a horizontal one from the left: 30 of 200 is 15.
  // Near the ends the result snaps: a vertical click at 91 is 9 percent and becomes 0, one at 9 is
  // 91 percent and becomes 100, while one at 10 stays 90. A length of 0 gives 0 instead of a
  // division by zero.
  const Click clicks[] = {
      {true, 95, 100, 0},     {true, 5, 100, 100}, {true, 50, 100, 50},  {true, 91, 100, 0},
      {true, 9, 100, 100},    {true, 10, 100, 90}, {false, 30, 200, 15}, {false, 10, 200, 0},
      {false, 185, 200, 100}, {false, 5, 0, 0},
  };
  for (const Click& c : clicks)
    EXPECT_EQ(SliderClickPercent(c.vertical, c.at, c.length), c.percent)
        << c.vertical << " " << c.at << "/" << c.length;

  // The half is cut off: 65535 * 50 / 100 is 32767.5. The range may start above zero, as in the
  // third line: 100 plus 30 percent of the 100 between the ends is 130.
  EXPECT_EQ(PercentToVolume(0, 65535, 50), 32767u);
  EXPECT_EQ(PercentToVolume(0, 65535, 100), 65535u);
  EXPECT_EQ(PercentToVolume(100, 200, 30), 130u);
  // The full unsigned range: the product wraps as the mixer arithmetic does, never traps.
  EXPECT_EQ(PercentToVolume(0, 0xFFFFFFFFu, 0), 0u);
  // Also rounded down, so the way there and back can lose one: 50 percent became 32767 above, and
  // 32767 reads as 49.
  EXPECT_EQ(VolumePercent(0, 65535, 32767), 49);
  // An empty range reads as 0, whatever the volume.
  EXPECT_EQ(VolumePercent(0, 0, 5), 0);
  // The span times 100 does not fit in 32 bits; a product cut to that size would give 0 here, not
  // 100.
  EXPECT_EQ(VolumePercent(0, 0xFFFFFFFFu, 0xFFFFFFFFu), 100);
}

class SkinnedControls : public ::testing::Test {
protected:
  static void SetUpTestSuite() { talvox::test::TestApplication(); }
  void SetUp() override {
    StartSkinKit("Talvox");
    parent.resize(300, 300);
    // Shown because a child widget counts as visible only while its parent is; without this each
    // isVisible check on a slider would fail.
    parent.show();
  }
  void TearDown() override { StopSkinKit(); }

  // Writes a skin with these object sections and loads it. The counter gives every skin a new
  // name, so no load meets the files of an earlier one. False can mean that the writing failed as
  // well as that the skin was refused.
  bool Load(const std::string& objects) {
    static int n = 0;
    const std::string name = "s" + std::to_string(++n);
    return talvox::test::WriteShapedSkin(skins.Path(), name, objects) &&
           LoadSkinFromFile(skins.Path() + "/" + name + ".smf");
  }

  TempDir skins{"controlskin"};
  QWidget parent;
  std::vector<std::pair<bool, int>> notified;
  // The flag tells which slider speaks, true for the one built as the speaker; the number is the
  // percent.
  std::function<void(bool, int)> notify = [this](bool s, int p) { notified.push_back({s, p}); };
};

TEST_F(SkinnedControls, SlidersTakeTheirPlaceAndDirectionFromTheSkin) {
  // Built before any skin is loaded, so their place can only come from the loads that follow. As
  // locals they are destroyed before the parent, which therefore never deletes them.
  CustomSlider speaker(true, notify, &parent), microphone(false, notify, &parent);
  // The speaker has two candidates here, and SpeakerH is preferred to the plain SpeakerObject.
  ASSERT_TRUE(Load("[SpeakerH]\nRect=20,30,100,10\nBackground=green.png\n"
                   "[SpeakerObject]\nRect=1,1,5,5\n"
                   "[MicrophoneObject]\nRect=5,200,80,12\nBackground=green.png\n"));
  EXPECT_TRUE(speaker.isVisible());
  EXPECT_FALSE(speaker.IsVertical());
  EXPECT_EQ(speaker.geometry(), QRect(20, 30, 100, 10));
  EXPECT_EQ(microphone.geometry(), QRect(5, 200, 80, 12));

  // With both directions present the vertical object wins, although the slider was horizontal
  // until now. The microphone has no object in this skin and must drop the one from the last.
  ASSERT_TRUE(Load("[SpeakerV]\nRect=20,30,10,100\nBackground=green.png\n"
                   "[SpeakerH]\nRect=1,1,50,5\n"));
  EXPECT_TRUE(speaker.IsVertical());
  EXPECT_EQ(speaker.geometry(), QRect(20, 30, 10, 100));
  EXPECT_FALSE(microphone.isVisible());
  EXPECT_FALSE(microphone.HasSkinObject());

  // A skin with an object of no size is refused whole; one without slider objects hides both.
  EXPECT_FALSE(Load("[SpeakerV]\nRect=20,30,0,100\n"));
  // Still shown: the refused skin has not disturbed the one loaded before it.
  EXPECT_TRUE(speaker.isVisible());
  ASSERT_TRUE(Load(""));
  EXPECT_FALSE(speaker.isVisible());
  EXPECT_FALSE(speaker.HasSkinObject());
}

TEST_F(SkinnedControls, TheFilledBandFollowsThePositionAndClicksReportPercents) {
  CustomSlider speaker(true, notify, &parent);
  ASSERT_TRUE(Load("[SpeakerV]\nRect=0,0,10,100\nBackground=green.png\nSlider=red.png\n"));
  // At 30 on a slider 100 high the band fills the lowest 30 rows, 70 to 99; row 69 is the last of
  // the background.
  speaker.SetPos(30);
  QImage shown(speaker.size(), QImage::Format_ARGB32);
  speaker.render(&shown);
  // The named colour green is (0, 128, 0), which is not Qt::green.
  EXPECT_EQ(shown.pixelColor(5, 69), QColor("green"));
  EXPECT_EQ(shown.pixelColor(5, 70), QColor("red"));
  EXPECT_EQ(shown.pixelColor(5, 99), QColor("red"));
  speaker.SetPos(150);
  EXPECT_EQ(speaker.GetPos(), 100);
  speaker.SetPos(-5);
  EXPECT_EQ(speaker.GetPos(), 0);

  for (int y : {95, 5, 50}) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, y), speaker.mapToGlobal(QPointF(5, y)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&speaker, &press);
  }
  // The loop is run until the three reports are in, so the test does not rely on their arriving
  // before sendEvent returns.
  ASSERT_TRUE(PumpUntil([&] { return notified.size() == 3; }));
  EXPECT_EQ(notified, (std::vector<std::pair<bool, int>>{{true, 0}, {true, 100}, {true, 50}}));
}

TEST(TransparentBitmap, TheKeyColourLetsTheBackgroundShow) {
  QImage picture(4, 2, QImage::Format_RGB32);
  picture.fill(Qt::magenta);
  picture.setPixelColor(1, 0, Qt::blue);
  picture.setPixelColor(2, 1, Qt::black);
  CTransparentBitmap bitmap;
  EXPECT_TRUE(bitmap.IsEmpty());
  // 0: the colour of the pixel at (0, 0), magenta; black stays black.
  ASSERT_TRUE(bitmap.Load(picture, 0, 0, 0));
  QImage out(4, 2, QImage::Format_RGB32);
  out.fill(Qt::yellow);
  {
    // The inner scope ends the painter before the pixels are read.
    QPainter painter(&out);
    bitmap.Draw(painter, QRect(0, 0, 4, 2), QPoint(0, 0));
  }
  EXPECT_EQ(out.pixelColor(0, 0), QColor(Qt::yellow));
  EXPECT_EQ(out.pixelColor(3, 1), QColor(Qt::yellow));
  EXPECT_EQ(out.pixelColor(1, 0), QColor(Qt::blue));
  EXPECT_EQ(out.pixelColor(2, 1), QColor(Qt::black));

  // Keyed by the pixel at (1, 0): blue goes, magenta stays.
  ASSERT_TRUE(bitmap.Load(picture, 0, 1, 0));
  EXPECT_EQ(bitmap.Image().pixelColor(1, 0).alpha(), 0);
  EXPECT_EQ(bitmap.Image().pixelColor(0, 0), QColor(Qt::magenta));
  // A point outside the picture, a null picture: nothing loaded.
  EXPECT_FALSE(bitmap.Load(picture, 0, 9, 9));
  // The picture from the successful load before is gone too: a failed load empties the bitmap
  // instead of keeping the old content.
  EXPECT_TRUE(bitmap.IsEmpty());
  EXPECT_FALSE(bitmap.Load(QImage(), 0xFF00FF, 0, 0));
}

TEST(TransparentBitmap, FilesThatDoNotDecodeOrAreTooLargeLeaveItEmpty) {
  talvox::test::TestApplication();
  TempDir dir{"bitmaps"};
  // Starts with the two letters of a real BMP file, so a look at the signature alone would let it
  // through.
  ASSERT_TRUE(talvox::test::WriteText(dir.Path() + "/bad.bmp", "BM not a bitmap"));
  // A single row, so it is the width that makes it too large and not the number of pixels.
  QImage huge(2049, 1, QImage::Format_RGB32);
  huge.fill(Qt::white);
  ASSERT_TRUE(huge.save(QString::fromStdString(dir.Path() + "/huge.png")));
  QImage fine(3, 3, QImage::Format_RGB32);
  fine.fill(Qt::white);
  ASSERT_TRUE(fine.save(QString::fromStdString(dir.Path() + "/logo.bmp")));
  CTransparentBitmap bitmap;
  EXPECT_FALSE(bitmap.LoadFromFile(dir.Path() + "/bad.bmp", 0));
  EXPECT_FALSE(bitmap.LoadFromFile(dir.Path() + "/huge.png", 0));
  EXPECT_FALSE(bitmap.LoadFromFile(dir.Path() + "/missing.png", 0));
  EXPECT_TRUE(bitmap.IsEmpty());
  EXPECT_TRUE(bitmap.LoadFromFile(dir.Path() + "/logo.bmp", 0));
  EXPECT_TRUE(bitmap.LoadIconResource(128, 16, 16, 0));
  EXPECT_EQ(bitmap.Width(), 16);
  EXPECT_TRUE(bitmap.LoadFromResource(134, 0xFFFFFF));

  // The display shows its text in place of a picture that did not load.
  CCustomBitmap display("No Preview");
  display.resize(50, 20);
  EXPECT_FALSE(display.LoadFromFile(dir.Path() + "/bad.bmp", 0));
  EXPECT_FALSE(display.HasPicture());
  QImage shown(50, 20, QImage::Format_ARGB32);
  shown.fill(Qt::white);
  // Painted once without a picture and once with one; the pixels are not compared, only that both
  // ways of painting run.
  display.render(&shown);
  EXPECT_TRUE(display.LoadIconResource(128, 0, 0));
  display.render(&shown);
}

TEST(HyperLink, ATextOpensWithItsSchemeOrHttp) {
  struct Case {
    const char* text;
    const char* url;
  };
  const Case cases[] = {
      {"example.org", "http://example.org"},
      {"https://example.org/x", "https://example.org/x"},
      {"http://a", "http://a"},
      {"HTTP://x", "HTTP://x"},  // the scheme's letter case does not matter
      {"HtTpS://x", "HtTpS://x"},
      {"ftp://x", "http://ftp://x"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CHyperLink::UrlOf(c.text).str(), c.url) << c.text;
}

TEST(HyperLink, AClickOpensTheLinkAndItStaysVisited) {
  talvox::test::TestApplication();
  CHyperLink link;
  std::vector<std::string> opened;
  // Set before the click, so that the address is recorded here and can be compared.
  link.open = [&](const PString& url) { opened.push_back(url.str()); };
  link.setText("talvox.example");
  link.resize(100, 20);
  EXPECT_EQ(link.TextColour(), QColor(0, 0, 255));
  EXPECT_TRUE(link.font().underline());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&link, &enter);
  EXPECT_EQ(link.TextColour(), QColor(255, 0, 0));
  // The release alone is the click; no press is sent before it.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&link, &release);
  EXPECT_EQ(opened, std::vector<std::string>{"http://talvox.example"});
  EXPECT_TRUE(link.IsVisited());
  // No leave event was sent, so the pointer still counts as over the link: the visited colour goes
  // before the red one.
  EXPECT_EQ(link.TextColour(), QColor(5, 34, 143));  // also under the pointer
  EXPECT_EQ(link.palette().color(QPalette::WindowText), QColor(5, 34, 143));
}

}  // namespace
