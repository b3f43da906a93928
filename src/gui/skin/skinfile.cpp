/*
 * Turns skin text into a SkinDefinition, or into an empty one plus a fault with line and reason.
 * ParseSkin cuts the text into lines and feeds them to a Parser, which appends an object at a
 * section header and stores values in the last object. The parser writes straight into the
 * caller's definition, so a failure has to clear it again. LoadSkinFile adds reading from disk and
 * tracing the fault.
 */
#include "gui/skin/skinfile.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>

#include "gui/utf8.h"
#include "ptlib/ptrace.h"

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters, so the result does not depend on the locale and other UTF-8 bytes must
// match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The number must fill the whole text: "12px", "+5" and values too large for an int fail. "-3" is
// accepted, so callers check the range.
bool ParseInt(std::string_view text, int& value) {
  text = TrimBlanks(text);
  if (text.empty())
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty fields, so "1,,2" gives three parts and an empty text gives one; callers rely on the
// count to notice missing fields.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // At the last field comma is npos, and the huge length that results is cut by substr to the
    // end of the text.
    parts.push_back(TrimBlanks(text.substr(start, comma - start)));
    if (comma == std::string_view::npos)
      return parts;
    start = comma + 1;
  }
}

// x,y,width,height inside the layout's square.
bool ParseRect(const std::vector<std::string_view>& parts, SkinRect& rect, std::string& reason) {
  if (parts.size() != 4 || !ParseInt(parts[0], rect.x) || !ParseInt(parts[1], rect.y) ||
      !ParseInt(parts[2], rect.width) || !ParseInt(parts[3], rect.height)) {
    reason = "a rectangle is four whole numbers x,y,width,height";
    return false;
  }
  // Subtracting from the limit avoids the overflow that x + width could have with large input.
  // With x 2000, width 48 is accepted and 49 refused.
  if (rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 ||
      rect.width > kMaxSkinPixels - rect.x || rect.height > kMaxSkinPixels - rect.y) {
    reason = "the rectangle does not lie within 2048x2048 pixels";
    return false;
  }
  return true;
}

// Takes exactly six hex digits after the "#": "#d8dce4" becomes 0xD8DCE4.
bool ParseColor(std::string_view text, uint32_t& color) {
  if (text.size() != 7 || text[0] != '#')
    return false;
  auto [end, ec] = std::from_chars(text.data() + 1, text.data() + 7, color, 16);
  return ec == std::errc() && end == text.data() + 7;
}

bool ParseButton(std::string_view key, std::string_view value, SkinButton& button,
                 std::string& reason) {
  // The caller guarantees a key longer than the six letters of "Button". The digit test comes
  // before ParseInt because ParseInt alone would let a sign or blanks through, as in "Button 7".
  std::string_view digits = key.substr(6);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos ||
      !ParseInt(digits, button.id) || button.id < 1 || button.id > 65535) {
    reason = "a button key is Button followed by a command id from 1 to 65535";
    return false;
  }
  std::vector<std::string_view> parts = SplitCommas(value);
  if (parts.size() != 6) {
    reason = "a button is x,y,width,height,normal image,pressed image";
    return false;
  }
  if (!ParseRect({parts.begin(), parts.begin() + 4}, button.rect, reason))
    return false;
  if (!IsPlainImageName(parts[4]) || !IsPlainImageName(parts[5])) {
    reason = "a button image is not a plain .png name inside the skin's folder";
    return false;
  }
  button.normalImage = parts[4];
  button.pressedImage = parts[5];
  return true;
}

// State kept between lines. The caller sets line before each call of Line, updates objectLine
// after an accepted section header, and calls Finish after the last line.
class Parser {
public:
  explicit Parser(SkinDefinition& skin) : skin(skin) {}

  bool Line(std::string_view line, std::string& reason) {
    // Checked before trimming and before comments are skipped, so a control character in a comment
    // is a fault too.
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        reason = "a control character";
        return false;
      }
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#')
      return true;
    if (line.front() == '[')
      return Section(line, reason);
    // Splits at the first "=", so further ones belong to the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      reason = "neither a [section] nor a key=value line";
      return false;
    }
    return Value(TrimBlanks(line.substr(0, eq)), TrimBlanks(line.substr(eq + 1)), reason);
  }

  // Checks the last object, which no later section header closes.
  bool Finish(std::string& reason) {
    if (!ShapeHasImage(reason))
      return false;
    return true;
  }

  // Line of the latest accepted section header, used when a fault concerns an object as a whole.
  int objectLine = 0;

private:
  bool Section(std::string_view line, std::string& reason) {
    // A new header ends the previous object, so that one is checked before another is appended and
    // becomes objects.back().
    if (!ShapeHasImage(reason))
      return false;
    if (line.back() != ']' || line.size() < 3) {
      reason = "a section is [name]";
      return false;
    }
    std::string_view name = TrimBlanks(line.substr(1, line.size() - 2));
    if (name.empty() || name.find_first_of("[]") != std::string_view::npos) {
      reason = "a section is [name]";
      return false;
    }
    // Object names are case-sensitive, unlike keys: "[Dialog]" and "[dialog]" are two objects.
    if (skin.Find(name) != nullptr) {
      reason = "object " + std::string(name) + " appears twice";
      return false;
    }
    if (skin.objects.size() >= kMaxSkinObjects) {
      reason = "more than 64 objects";
      return false;
    }
    skin.objects.push_back(SkinObject{std::string(name), {}, {}, {}, {}, {}});
    keys.clear();
    return true;
  }

  bool Value(std::string_view key, std::string_view value, std::string& reason) {
    if (skin.objects.empty()) {
      reason = "a value before the first [section]";
      return false;
    }
    if (key.empty()) {
      reason = "a value without a key";
      return false;
    }
    std::string lowered(key);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    // Compared in lower case, so "Color" and "color" in one object count as a repeat. The set is
    // emptied at each new section.
    if (!keys.insert(lowered).second) {
      reason = "key " + std::string(key) + " appears twice in the object";
      return false;
    }
    SkinObject& object = skin.objects.back();
    if (EqualNoCase(key, "Rect")) {
      SkinRect rect;
      if (!ParseRect(SplitCommas(value), rect, reason))
        return false;
      object.rect = rect;
      return true;
    }
    if (EqualNoCase(key, "Color") || EqualNoCase(key, "ButtonColor")) {
      uint32_t color = 0;
      if (!ParseColor(value, color)) {
        reason = "a colour is #rrggbb";
        return false;
      }
      (EqualNoCase(key, "Color") ? object.color : object.buttonColor) = color;
      return true;
    }
    // Must follow the ButtonColor test, which would otherwise be taken for a button with a bad id.
    // A key of just "Button" falls through and names an image.
    if (key.size() > 6 && EqualNoCase(key.substr(0, 6), "Button")) {
      if (object.name != "MainShapeWindow") {
        reason = "buttons belong to object MainShapeWindow";
        return false;
      }
      SkinButton button;
      if (!ParseButton(key, value, button, reason))
        return false;
      object.buttons.push_back(button);
      return true;
    }
    if (!IsPlainImageName(value)) {
      reason = "image " + std::string(key) + " is not a plain .png name inside the skin's folder";
      return false;
    }
    // The key keeps its spelling, and lookups such as the one for "Image" in ShapeHasImage are
    // case-sensitive.
    object.images[std::string(key)] = std::string(value);
    return true;
  }

  // Moves line back to the object's header, since the missing image has no line of its own to
  // report.
  bool ShapeHasImage(std::string& reason) {
    if (!skin.objects.empty() && skin.objects.back().name == "MainShapeWindow" &&
        skin.objects.back().images.count("Image") == 0) {
      reason = "object MainShapeWindow has no Image";
      line = objectLine;
      return false;
    }
    return true;
  }

  SkinDefinition& skin;
  std::set<std::string> keys;  // of the current object, lower case

public:
  // The line a fault is reported at; ParseSkin reads it after a failure because ShapeHasImage may
  // have changed it.
  int line = 0;
};

}  // namespace

// The pointer leads into the vector and is void once objects are added or the definition is
// replaced.
const SkinObject* SkinDefinition::Find(std::string_view name) const {
  for (const SkinObject& object : objects)
    if (object.name == name)
      return &object;
  return nullptr;
}

// The least length of 5 leaves one character before ".png". Separators and the colon are refused
// so that a name cannot lead out of the skin's folder.
bool IsPlainImageName(std::string_view name) {
  if (name.size() < 5 || name.size() > 255 || name.front() == '.' ||
      !EqualNoCase(name.substr(name.size() - 4), ".png"))
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':')
      return false;
  return true;
}

bool ParseSkin(std::string_view text, SkinDefinition& skin, SkinFault& fault) {
  skin = SkinDefinition();
  fault = SkinFault();
  auto fail = [&](int line, std::string reason) {
    skin = SkinDefinition();
    fault = SkinFault{line, std::move(reason)};
    return false;
  };
  if (text.size() > kMaxSkinFileSize)
    return fail(0, "larger than 64 KiB");
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first line and hide a
  // section header there.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  if (!utf8::IsValid(text))
    return fail(0, "not UTF-8 text");

  Parser parser(skin);
  int lineNumber = 0;
  size_t start = 0;
  // With "<=" an empty text, or the rest after a final newline, still passes as one empty line. An
  // empty file is therefore a valid skin without objects.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    std::string reason;
    bool section = !TrimBlanks(line).empty() && TrimBlanks(line).front() == '[';
    parser.line = lineNumber;
    if (!parser.Line(line, reason))
      return fail(parser.line, reason);
    // Set only after Line has succeeded: while Line handles a header, the check of the previous
    // object still needs that object's line.
    if (section)
      parser.objectLine = lineNumber;
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  std::string reason;
  if (!parser.Finish(reason))
    return fail(parser.line, reason);
  return true;
}

bool LoadSkinFile(const std::string& path, SkinDefinition& skin) {
  skin = SkinDefinition();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    PTRACE(1, "Skin\t" << path << ": cannot be read");
    return false;
  }
  // One byte past the limit tells a file at the limit from a larger one without reading it all.
  std::string text(kMaxSkinFileSize + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // Reading a shorter file sets the stream's fail state, so the byte count, not the state, tells
  // what was read.
  text.resize(size_t(in.gcount()));
  SkinFault fault;
  if (!ParseSkin(text, skin, fault)) {
    if (fault.line > 0)
      PTRACE(1, "Skin\t" << path << ":" << fault.line << ": " << fault.reason);
    else
      PTRACE(1, "Skin\t" << path << ": " << fault.reason);
    return false;
  }
  return true;
}
