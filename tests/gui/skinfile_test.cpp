/*
 * Tests the skin reader at two levels: ParseSkin on text held in memory, and LoadSkinFile on files
 * in a temporary directory. A successful parse fills a SkinDefinition with objects that are looked
 * up by name; a refused one leaves it empty and puts a line number and a reason into a SkinFault.
 * LoadSkinFile hands out no fault, so its failures are checked through the captured trace. One
 * sample text serves both levels as the valid skin.
 */
#include "gui/skin/skinfile.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

// Mixes the forms the parser must accept: a UTF-8 byte order mark, CRLF and bare LF line ends,
// blank lines, both comment signs, spaces around '=', hex digits in either case and an upper-case
// extension. Buttons stand on both sides of Image, so a button line may come before the image its
// object needs. The last header has no keys and still counts as an object.
const char kFullSkin[] = "\xEF\xBB\xBF; the plain skin\r\n"
                         "[Dialog]\r\n"
                         "Color = #D8dce4\r\n"
                         "ButtonColor=#c0c8d8\r\n"
                         "Background=back.PNG\r\n"
                         "\r\n"
                         "# sliders\n"
                         "[SpeakerV]\n"
                         "Rect=12, 40, 24, 160\n"
                         "Slider=knob.png\n"
                         "[MainShapeWindow]\n"
                         "Button50031=10,300,80,32,call.png,call_down.png\n"
                         "Image=shape.png\n"
                         "Button50030=100,300,80,32,cancel.png,cancel_down.png\n"
                         "[Gr\xc3\xbc\xc3\x9f"
                         "e]";  // no line feed at the end

TEST(SkinFileTest, ReadsEveryKindOfValue) {
  SkinDefinition skin;
  SkinFault fault;
  ASSERT_TRUE(ParseSkin(kFullSkin, skin, fault)) << fault.line << ": " << fault.reason;
  ASSERT_EQ(skin.objects.size(), 4u);
  const SkinObject* dialog = skin.Find("Dialog");
  // Find returns null for a name it does not know, so the ASSERT ends the test before the pointer
  // is used.
  ASSERT_NE(dialog, nullptr);
  // Red ends up in the highest of the three bytes: #D8dce4 becomes 0xD8DCE4.
  EXPECT_EQ(dialog->color, 0xD8DCE4u);
  EXPECT_EQ(dialog->buttonColor, 0xC0C8D8u);
  EXPECT_EQ(dialog->images.at("Background"), "back.PNG");
  EXPECT_FALSE(dialog->rect);
  const SkinObject* speaker = skin.Find("SpeakerV");
  ASSERT_NE(speaker, nullptr);
  EXPECT_EQ(speaker->rect, (SkinRect{12, 40, 24, 160}));
  EXPECT_EQ(speaker->images.at("Slider"), "knob.png");
  const SkinObject* shape = skin.Find("MainShapeWindow");
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->images.at("Image"), "shape.png");
  ASSERT_EQ(shape->buttons.size(), 2u);
  // Buttons keep the order of the file, not of their ids: 50031 is written first and stays first.
  EXPECT_EQ(shape->buttons[0].id, 50031);
  EXPECT_EQ(shape->buttons[0].rect, (SkinRect{10, 300, 80, 32}));
  EXPECT_EQ(shape->buttons[0].pressedImage, "call_down.png");
  EXPECT_EQ(shape->buttons[1].id, 50030);
  // The literal is split because a hex escape takes in every hex digit after it; unsplit, the "e"
  // would become part of \x9f.
  EXPECT_NE(skin.Find("Gr\xc3\xbc\xc3\x9f"
                      "e"),
            nullptr);
  EXPECT_EQ(skin.Find("dialog"), nullptr);  // object names compare exactly
}

// Keys are compared without regard to case, so Color and color collide. A rectangle is judged by
// its far edge too: 2000 + 49 = 2049 is one too many. Both button ids 0 and 65536 are refused.
TEST(SkinFileTest, EveryFaultFailsTheWholeFile) {
  struct Case {
    // A std::string, since one case holds a zero byte and needs its explicit length of 26 to keep
    // the ".png" behind it.
    std::string text;
    // Counted from 1, blank lines included; 0 marks a fault of the whole text, such as its size or
    // encoding. A missing Image is reported at the header of its object, even when another section
    // follows.
    int line;
    const char* reason;  // a part of the reason
  } cases[] = {
      {"Color=#000000\n", 1, "before the first [section]"},
      {"[Dialog]\nColor=#00000\n", 2, "#rrggbb"},
      {"[Dialog]\nColor=#00000g\n", 2, "#rrggbb"},
      {"[Dialog]\nColor=000000\n", 2, "#rrggbb"},
      {"[Dialog]\nColor=#000000\ncolor=#ffffff\n", 3, "appears twice"},
      {"[Dialog]\n[Dialog]\n", 2, "appears twice"},
      {"[Dialog]\njunk\n", 2, "neither"},
      {"[Dialog\n", 1, "[name]"},
      {"[]\n", 1, "[name]"},
      {"[Dialog]\n=x.png\n", 2, "without a key"},
      {"[A]\nRect=1,2,3\n", 2, "four whole numbers"},
      {"[A]\nRect=1,2,3,4,5\n", 2, "four whole numbers"},
      {"[A]\nRect=1,2,3,x\n", 2, "four whole numbers"},
      {"[A]\nRect=1,2,3,99999999999\n", 2, "four whole numbers"},
      {"[A]\nRect=-1,2,3,4\n", 2, "within 2048x2048"},
      {"[A]\nRect=1,2,0,4\n", 2, "within 2048x2048"},
      {"[A]\nRect=2000,0,49,4\n", 2, "within 2048x2048"},
      {"[A]\nRect=0,0,2147483647,4\n", 2, "within 2048x2048"},
      {"[A]\nBackground=../back.png\n", 2, "plain .png name"},
      {"[A]\nBackground=skin/back.png\n", 2, "plain .png name"},
      {"[A]\nBackground=..\\back.png\n", 2, "plain .png name"},
      {"[A]\nBackground=/etc/back.png\n", 2, "plain .png name"},
      {"[A]\nBackground=.png\n", 2, "plain .png name"},
      {"[A]\nBackground=.hidden.png\n", 2, "plain .png name"},
      {"[A]\nBackground=back.bmp\n", 2, "plain .png name"},
      {"[A]\nBackground=C:back.png\n", 2, "plain .png name"},
      {"[A]\nBackground=\n", 2, "plain .png name"},
      {"[A]\nBackground=" + std::string(252, 'b') + ".png\n", 2, "plain .png name"},
      {"[A]\nButton50031=1,1,1,1,a.png,b.png\n", 2, "belong to object MainShapeWindow"},
      {"[MainShapeWindow]\nImage=s.png\nButton0=1,1,1,1,a.png,b.png\n", 3, "command id"},
      {"[MainShapeWindow]\nImage=s.png\nButton65536=1,1,1,1,a.png,b.png\n", 3, "command id"},
      {"[MainShapeWindow]\nImage=s.png\nButton+5=1,1,1,1,a.png,b.png\n", 3, "command id"},
      {"[MainShapeWindow]\nImage=s.png\nButton 5=1,1,1,1,a.png,b.png\n", 3, "command id"},
      {"[MainShapeWindow]\nImage=s.png\nButton5=1,1,1,1,a.png\n", 3, "normal image"},
      {"[MainShapeWindow]\nImage=s.png\nButton5=1,1,1,1,a.png,../b.png\n", 3, "plain .png"},
      {"[MainShapeWindow]\nImage=s.png\nButton5=1,1,0,1,a.png,b.png\n", 3, "within 2048"},
      {"[MainShapeWindow]\nButton5=1,1,1,1,a.png,b.png\n[Dialog]\n", 1, "has no Image"},
      {"[Dialog]\n\n[MainShapeWindow]\n", 3, "has no Image"},
      {"[Dialog]\nColor=#000000\x01\n", 2, "control character"},
      {std::string("[Dialog]\nBackground=a\0.png\n", 26), 2, "control character"},
      {"[Dialog]\nBackground=\xc3.png\n", 0, "not UTF-8"},
      {"[Dialog]\n\xed\xa0\x80\n", 0, "not UTF-8"},  // a surrogate
      {"[Dialog]\n\xc0\xaf\n", 0, "not UTF-8"},      // an overlong '/'
      {"[A]\n" + std::string(kMaxSkinFileSize, ';'), 0, "larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SkinDefinition skin;
    SkinFault fault;
    EXPECT_FALSE(ParseSkin(c.text, skin, fault)) << c.text;
    // Some cases fail after valid lines, so this also shows that nothing read before the fault is
    // handed out.
    EXPECT_TRUE(skin.objects.empty()) << c.text;
    EXPECT_EQ(fault.line, c.line) << c.text;
    EXPECT_NE(fault.reason.find(c.reason), std::string::npos) << c.text << " -> " << fault.reason;
  }
}

TEST(SkinFileTest, Limits) {
  std::string objects;
  // Each rectangle fills the permitted area exactly: 0 + 2048 = 2048 still passes.
  for (int i = 0; i < 64; ++i)
    objects += "[Object" + std::to_string(i) + "]\nRect=0,0,2048,2048\n";
  SkinDefinition skin;
  SkinFault fault;
  EXPECT_TRUE(ParseSkin(objects, skin, fault)) << fault.reason;
  EXPECT_EQ(skin.objects.size(), 64u);
  EXPECT_FALSE(ParseSkin(objects + "[One more]\n", skin, fault));
  EXPECT_EQ(fault.line, 129);
  EXPECT_EQ(fault.reason, "more than 64 objects");

  std::string padded = "[Dialog]\n";
  // Fills up to exactly the size limit with one long comment line; the limit itself is still
  // accepted.
  padded.resize(kMaxSkinFileSize, ';');
  EXPECT_TRUE(ParseSkin(padded, skin, fault)) << fault.reason;
  EXPECT_TRUE(ParseSkin("", skin, fault));
  // The same skin was just filled from the padded text, so being empty now shows that a parse
  // replaces earlier contents. Empty text is a valid skin without objects.
  EXPECT_TRUE(skin.objects.empty());
}

TEST(SkinFileTest, LoadingTracesTheFileLineAndReason) {
  talvox::test::TempDir dir("skin");
  const std::string broken = dir.File("broken.smf");
  const std::string huge = dir.File("huge.smf");
  const std::string good = dir.File("good.smf");
  ASSERT_TRUE(talvox::test::WriteText(broken, "[Dialog]\nColor=#000000\nBackground=../x.png\n"));
  ASSERT_TRUE(talvox::test::WriteText(huge, std::string(kMaxSkinFileSize + 100, ';')));
  ASSERT_TRUE(talvox::test::WriteText(good, kFullSkin));

  talvox::test::TraceCapture trace(1);
  SkinDefinition skin;
  EXPECT_FALSE(LoadSkinFile(broken, skin));
  EXPECT_TRUE(skin.objects.empty());
  // The path is followed by the line number, here 3, and then the reason.
  EXPECT_TRUE(trace.Contains("Skin\t" + broken + ":3: image Background is not a plain .png name"))
      << trace.Text();
  EXPECT_FALSE(LoadSkinFile(huge, skin));
  // A fault of the whole file has no line, so the reason follows the path directly.
  EXPECT_TRUE(trace.Contains("Skin\t" + huge + ": larger than 64 KiB")) << trace.Text();
  EXPECT_FALSE(LoadSkinFile(dir.File("missing.smf"), skin));
  EXPECT_TRUE(trace.Contains("missing.smf: cannot be read")) << trace.Text();
  // The skin used for the failed loads can be filled again.
  EXPECT_TRUE(LoadSkinFile(good, skin));
  EXPECT_EQ(skin.objects.size(), 4u);
}

}  // namespace
