/*
 * Drives the skin kit through its free functions, with skins written into a temporary folder. A
 * test writes a skin's text, then its pictures, loads the file, and checks the result through
 * object handles, trace text or a widget the skin was applied to. The kit keeps one current skin
 * behind those functions, so the fixture starts it before each test and stops it afterwards. The
 * text has to be written before the pictures, because that step also makes the folder they are
 * saved in.
 */
#include "gui/skin/skinkit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "platform/window.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::TempDir;
using talvox::test::TraceCapture;

// Counts the skin changes it is told about.
class Listener : public QWidget {
public:
  int changes = 0;
  int lastMessage = 0;

protected:
  // The event type is compared at run time, and only a match makes the static_cast valid.
  // Everything else goes on to QWidget, so the widget otherwise behaves normally.
  bool event(QEvent* event) override {
    if (event->type() == SkinChangedEvent::EventType()) {
      ++changes;
      lastMessage = static_cast<SkinChangedEvent*>(event)->message;
      return true;
    }
    return QWidget::event(event);
  }
};

class SkinKitTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { talvox::test::TestApplication(); }
  void SetUp() override { StartSkinKit("Talvox"); }
  void TearDown() override { StopSkinKit(); }

  // skins/<name>.smf with the text, its folder made.
  std::string WriteSkin(const std::string& name, const std::string& text) {
    const std::string folder = dir.Path() + "/skins/" + name;
    // mkpath makes the missing parents too, so the first skin of a test also creates "skins".
    // Neither QImage::save nor a plain file write would create the folder.
    QDir().mkpath(QString::fromStdString(folder));
    EXPECT_TRUE(talvox::test::WriteText(folder + ".smf", text));
    return folder + ".smf";
  }
  std::string ImagePath(const std::string& skin, const std::string& file) {
    return dir.Path() + "/skins/" + skin + "/" + file;
  }
  // ASSERT_TRUE in a helper returns from the helper only: a failed save marks the test as failed,
  // but the caller carries on.
  void SaveImage(const std::string& skin, const std::string& file, const QImage& image) {
    ASSERT_TRUE(image.save(QString::fromStdString(ImagePath(skin, file)), "PNG"));
  }
  static QImage Filled(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    return image;
  }

  TempDir dir{"skinkit"};
};

TEST_F(SkinKitTest, RegisteredWindowsHearOfEverySkinChange) {
  const std::string path = WriteSkin("blue", "[Dialog]\nColor=#2040c0\nBackground=back.png\n");
  SaveImage("blue", "back.png", Filled(8, 8, Qt::blue));

  Listener window;
  ASSERT_TRUE(RegisterSkinWindow(&window));
  EXPECT_EQ(window.changes, 1);  // at once, synchronously
  EXPECT_EQ(window.lastMessage, WM_USER + 2000);

  ASSERT_TRUE(LoadSkinFromFile(path));
  EXPECT_EQ(window.changes, 2);
  // The handle is kept past the later load of the built-in skin, to show that it outlives the skin
  // it came from.
  SkinObjectHandle dialog = FindSkinObject("Dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(GetSkinObjectColor(dialog), QColor(0x20, 0x40, 0xc0));
  EXPECT_EQ(GetSkinObjectImage(dialog, "Background").size(), QSize(8, 8));
  EXPECT_EQ(FindSkinObject("MainShapeWindow"), nullptr);

  ASSERT_TRUE(UnregisterSkinWindow(&window));
  ASSERT_TRUE(LoadBuiltInSkin());
  // Still 2, one from registering and one from the load: the window was unregistered before the
  // built-in skin came in.
  EXPECT_EQ(window.changes, 2);
  // A handle taken before the change still reads the old skin.
  EXPECT_EQ(GetSkinObjectColor(dialog), QColor(0x20, 0x40, 0xc0));
}

TEST_F(SkinKitTest, ABrokenImageFailsTheWholeSkinAndNamesTheFile) {
  // Big enough that half of its file ends inside the pixel data.
  QImage good(200, 200, QImage::Format_ARGB32);
  // The blue channel varies from pixel to pixel, for example (100 * 50) & 0xFF = 136 at x=100,
  // y=50. A flat picture would compress to very little, leaving hardly any pixel data to cut
  // through.
  for (int y = 0; y < good.height(); ++y)
    for (int x = 0; x < good.width(); ++x)
      good.setPixel(x, y, qRgba(x, y, (x * y) & 0xFF, 0xFF));
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    good.save(&buffer, "PNG");
  }
  struct Case {
    const char* what;
    std::string file;
    // Puts the faulty picture at the given path, or nothing for the missing case. It runs after
    // WriteSkin, which makes the folder.
    std::function<void(const std::string& path)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", "gone.png", [](const std::string&) {}, "cannot be read"},
      {"garbled", "garbled.png",
       [](const std::string& p) { talvox::test::WriteText(p, "this is no image at all"); },
       "not a PNG image"},
      {"truncated", "cut.png",
       [&](const std::string& p) {
         // The first half keeps the PNG signature, so the file is still recognised as a PNG and
         // fails for its broken content, unlike the garbled case.
         talvox::test::WriteText(p, png.left(png.size() / 2).toStdString());
       },
       "broken PNG"},
      {"too large", "huge.png",
       [](const std::string& p) { Filled(4096, 1, Qt::green).save(QString::fromStdString(p)); },
       "larger than 2048x2048"},
  };
  // A good skin first: a failed load must leave it current.
  ASSERT_TRUE(LoadSkinFromFile(WriteSkin("good", "[Marker]\nColor=#010203\n")));

  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "bad" + std::to_string(++index);
    // The Dialog object and its ok.png are valid and come before the faulty Slider. Finding no
    // Dialog afterwards shows that the sound part of a failed skin is not kept either.
    const std::string path = WriteSkin(
        name, "[Dialog]\nColor=#ffffff\nBackground=ok.png\n[Slider]\nSlider=" + c.file + "\n");
    SaveImage(name, "ok.png", good);
    c.make(ImagePath(name, c.file));
    // Each case has a capture of its own, so a message from an earlier case cannot satisfy the
    // checks below.
    TraceCapture trace(1);
    EXPECT_FALSE(LoadSkinFromFile(path));
    EXPECT_TRUE(trace.Contains(ImagePath(name, c.file))) << trace.Text();
    EXPECT_TRUE(trace.Contains(c.reason)) << trace.Text();
    EXPECT_NE(FindSkinObject("Marker"), nullptr);
    EXPECT_EQ(FindSkinObject("Dialog"), nullptr);
  }

  // A name that leaves the skin's folder is refused by the file's reader, before any image.
  TraceCapture trace(1);
  EXPECT_FALSE(LoadSkinFromFile(WriteSkin("escape", "[Dialog]\nBackground=../good.png\n")));
  EXPECT_TRUE(trace.Contains("escape.smf:2")) << trace.Text();
  EXPECT_NE(FindSkinObject("Marker"), nullptr);
}

TEST_F(SkinKitTest, AShapedSkinShapesTheWindowAndItsButtonsStandForTheControls) {
  // The right half of the shape is see-through.
  QImage shape = Filled(120, 80, Qt::transparent);
  {
    QPainter p(&shape);
    // Paints columns 0 to 59 of 120. The mask checks below pick x=10 inside that half and x=100
    // outside it.
    p.fillRect(0, 0, 60, 80, Qt::darkCyan);
  }
  const std::string path = WriteSkin("shaped", "[MainShapeWindow]\nImage=shape.png\n"
                                               "Button50031=4,4,40,20,call.png,call_down.png\n");
  SaveImage("shaped", "shape.png", shape);
  SaveImage("shaped", "call.png", Filled(40, 20, Qt::green));
  SaveImage("shaped", "call_down.png", Filled(40, 20, Qt::darkGreen));
  ASSERT_TRUE(LoadSkinFromFile(path));

  QWidget window;
  window.setFixedSize(300, 200);
  auto* call = new QPushButton("Call", &window);
  // This number ties the control to the skin's Button50031 entry, whose first four values,
  // 4,4,40,20, become the kit button's position and size.
  call->setProperty("controlId", 50031);
  int clicks = 0;
  QObject::connect(call, &QPushButton::clicked, [&] { ++clicks; });

  ASSERT_TRUE(ApplyShapedSkin(&window, "MainShapeWindow"));
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window.size(), QSize(120, 80));
  EXPECT_TRUE(window.mask().contains(QPoint(10, 40)));
  EXPECT_FALSE(window.mask().contains(QPoint(100, 40)));
  auto* kitButton = window.findChild<QAbstractButton*>("skinButton50031");
  ASSERT_NE(kitButton, nullptr);
  EXPECT_EQ(kitButton->geometry(), QRect(4, 4, 40, 20));
  // Only the kit button is clicked, yet the count comes from the window's own Call button, so the
  // click must have been passed on.
  kitButton->click();
  EXPECT_EQ(clicks, 1);
  call->setEnabled(false);
  // No event loop runs between the two lines, so the kit button has to follow the control's state
  // at once.
  EXPECT_FALSE(kitButton->isEnabled());
  call->setEnabled(true);

  ASSERT_TRUE(RemoveSkinFromWindow(&window));
  EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window.mask().isEmpty());
  // Back to the fixed size set before the skin, not the 120 x 80 of the shape.
  EXPECT_EQ(window.size(), QSize(300, 200));
  EXPECT_EQ(window.findChild<QAbstractButton*>("skinButton50031"), nullptr);
}

TEST_F(SkinKitTest, TheBuiltInSkinAndPicturesAreThere) {
  ASSERT_TRUE(LoadBuiltInSkin());
  SkinObjectHandle dialog = FindSkinObject("Dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(GetSkinObjectImage(dialog, "Background").size(), QSize(260, 400));
  EXPECT_EQ(FindSkinObject("MainShapeWindow"), nullptr);
  for (const char* name :
       {"icons/128.png", "icons/263.png", "icons/264.png", "bitmaps/134.png", "bitmaps/135.png"})
    EXPECT_FALSE(BuiltInImage(name).isNull()) << name;
  EXPECT_TRUE(BuiltInImage("icons/999.png").isNull());

  // A dialog skin colours the window and comes off again.
  QWidget window;
  // A copy taken before the skin is applied, as the reference for the check after its removal.
  const QPalette plain = window.palette();
  ASSERT_TRUE(ApplyDialogSkin(&window, "Dialog"));
  EXPECT_TRUE(window.autoFillBackground());
  EXPECT_EQ(window.palette().color(QPalette::Button), QColor(0xd3, 0xdb, 0xe7));
  ASSERT_TRUE(RemoveSkinFromWindow(&window));
  EXPECT_EQ(window.palette().color(QPalette::Button), plain.color(QPalette::Button));
}

TEST_F(SkinKitTest, NothingWorksBeforeTheKitStarts) {
  // Undoes the start made in SetUp. TearDown then stops the kit a second time, so StopSkinKit has
  // to accept a kit that is already stopped.
  StopSkinKit();
  QWidget window;
  EXPECT_FALSE(LoadBuiltInSkin());
  EXPECT_FALSE(RegisterSkinWindow(&window));
  EXPECT_EQ(FindSkinObject("Dialog"), nullptr);
  EXPECT_FALSE(ApplyDialogSkin(&window, "Dialog"));
  EXPECT_FALSE(SetDefaultDialogSkin("Dialog"));
}

}  // namespace
