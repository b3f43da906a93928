// Skin files: any bytes either fail with a reason and an empty skin, or give objects within the
// limits whose images are plain names inside the skin's folder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gui/skin/skinfile.h"

namespace {

void CheckRect(const SkinRect& r) {
  if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || r.x + r.width > kMaxSkinPixels ||
      r.y + r.height > kMaxSkinPixels)
    std::abort();
}

void CheckImage(const std::string& name) {
  if (!IsPlainImageName(name) || name.find('/') != std::string::npos || name.front() == '.')
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SkinDefinition skin;
  SkinFault fault;
  if (!ParseSkin(text, skin, fault)) {
    if (!skin.objects.empty() || fault.reason.empty() || fault.line < 0)
      std::abort();
    return 0;
  }
  if (skin.objects.size() > kMaxSkinObjects || size > kMaxSkinFileSize)
    std::abort();
  for (const SkinObject& object : skin.objects) {
    if (object.name.empty() || skin.Find(object.name) != &object)
      std::abort();
    if (object.rect)
      CheckRect(*object.rect);
    for (const auto& [key, file] : object.images)
      CheckImage(file);
    if (object.name == "MainShapeWindow" && object.images.count("Image") == 0)
      std::abort();
    for (const SkinButton& button : object.buttons) {
      if (object.name != "MainShapeWindow" || button.id < 1 || button.id > 65535)
        std::abort();
      CheckRect(button.rect);
      CheckImage(button.normalImage);
      CheckImage(button.pressedImage);
    }
  }
  return 0;
}
