// Skin files: how a skin describes the look of the windows.
//
// Skin N is the text file skins/N.smf (UTF-8, at most 64 KiB) with its images in the folder
// skins/N/. The text is INI-like, one [section] per skin object:
//
//   ; a comment (also "#"); blank lines are ignored
//   [Dialog]
//   Color=#d8dce4            the window colour
//   ButtonColor=#c0c8d8      the colour of buttons
//   Background=back.png      any other key names an image of the object
//   [SpeakerV]
//   Rect=12,40,24,160        x,y,width,height in pixels
//   Slider=knob.png
//   [MainShapeWindow]
//   Image=shape.png          required here: its alpha is the window's shape, its size the window's
//   Button50031=10,300,80,32,call.png,call_down.png
//                            a button sending that command id: rectangle, normal and pressed image
//
// Names the program asks for: objects "MainShapeWindow", "Dialog", "SpeakerV", "MicrophoneV",
// "SpeakerH", "MicrophoneH", "SpeakerObject", "MicrophoneObject"; images "Background", "Slider".
//
// Images are PNG files named plainly inside the skin's folder (no folder part, no leading dot),
// at most 2048x2048 pixels; rectangles lie within 2048x2048. At most 64 objects; an object
// appears once, a key once per object. Any fault fails the whole file: a skin is used entirely
// or not at all, and the fault is reported with its line and reason.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kMaxSkinFileSize = 64 * 1024;
constexpr size_t kMaxSkinObjects = 64;
constexpr int kMaxSkinPixels = 2048;  // width and height of images and of the layout

struct SkinRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const SkinRect&) const = default;
};

struct SkinButton {
  int id = 0;
  SkinRect rect;
  std::string normalImage;
  std::string pressedImage;
};

struct SkinObject {
  std::string name;
  std::optional<SkinRect> rect;
  std::optional<uint32_t> color;              // 0xRRGGBB
  std::optional<uint32_t> buttonColor;        // 0xRRGGBB
  std::map<std::string, std::string> images;  // image name -> file name in the skin's folder
  std::vector<SkinButton> buttons;            // in file order
};

struct SkinDefinition {
  std::vector<SkinObject> objects;  // in file order
  const SkinObject* Find(std::string_view name) const;
};

struct SkinFault {
  int line = 0;  // 0: the file as a whole
  std::string reason;
};

// Parses the text of a skin file; on a fault `skin` is left empty.
bool ParseSkin(std::string_view text, SkinDefinition& skin, SkinFault& fault);

// True for a file name an image may have: "name.png" (any letter case), no folder part, no
// leading dot, no control characters, at most 255 bytes.
bool IsPlainImageName(std::string_view name);

// Reads and parses skins/<name>.smf's text at `path`; a fault is traced at level 1 with the file,
// the line and the reason.
bool LoadSkinFile(const std::string& path, SkinDefinition& skin);
