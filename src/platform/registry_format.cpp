// The text formats of the settings hives (registry.h): the Windows ".reg" syntax and plain INI,
// read into and written from the list of keys that a hive keeps, and the lookups on that list.
//
// ".reg": the header line "Windows Registry Editor Version 5.00" (or "REGEDIT4"), then
// "[HKEY_CURRENT_USER\<key>]" lines (HKEY_LOCAL_MACHINE, HKCU and HKLM too) each followed by its
// values, "\"name\"=\"text\"" or "\"name\"=dword:<8 hex digits>" ("@" for the unnamed value);
// text is quoted with the escapes \\ \" \n \r \t \xHH. Lines starting with ";" are comments.
// What a hand edit leaves is read as meant: another file appended with its own header line (and
// byte order mark), a key's lines again further down (its values join the key's), a value given
// again (the later one holds), blank lines, "\r\n" line ends and a last line without its end.
// INI: "[section]" lines and name=value lines, every value text, kept exactly as written after
// the "=". Either may start with a UTF-8 byte order mark.
#include "platform/registry_format.h"

#include <cstdio>
#include <cstdlib>

namespace talvox::platform {

namespace {

// Folds only A to Z and, unlike tolower, does not depend on the locale; the bytes of a UTF-8 name
// pass unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

}  // namespace

namespace registry_format {

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[i]) != Lower(prefix[i]))
      return false;
  return true;
}

// The one pass drops a backslash at the start or after another backslash, so at most one is left
// at the end for the last loop. A path of backslashes alone becomes "", the root itself.
std::string NormalizeKey(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '\\' && (out.empty() || out.back() == '\\'))
      continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\')
    out.pop_back();
  return out;
}

// A linear search that returns the first match. The pointer leads into the vector, so adding or
// removing a key can leave it dangling.
RegistryHive::Key* FindKey(Keys& keys, const std::string& path) {
  for (auto& k : keys)
    if (RegistryNamesEqual(k.path, path))
      return &k;
  return nullptr;
}

// A new key goes to the end, which keeps the order of creation; an existing one keeps its first
// spelling. The reference holds until the next key is added.
RegistryHive::Key& FindOrAddKey(Keys& keys, const std::string& path) {
  if (auto* k = FindKey(keys, path))
    return *k;
  keys.push_back({path, {}});
  return keys.back();
}

RegistryValue* FindValue(RegistryHive::Key& key, const std::string& name) {
  for (auto& v : key.values)
    if (RegistryNamesEqual(v.name, name))
      return &v;
  return nullptr;
}

void PutValue(RegistryHive::Key& key, const RegistryValue& value) {
  if (auto* v = FindValue(key, value.name)) {
    // The assignment below replaces the whole value, its type and name included, so the old
    // spelling is saved first and put back afterwards.
    std::string name = v->name;
    *v = value;
    v->name = std::move(name);
  } else {
    key.values.push_back(value);
  }
}

}  // namespace registry_format

using namespace registry_format;

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
    --e;
  return s.substr(b, e - b);
}

// Blank lines stay in the list, so that index + 1 is the line number in an error message. A final
// line end adds no extra line: "a\n" gives one line, and an empty text gives none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos)
      break;
    start = nl + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------
// The ".reg" syntax

const char kRegHeader[] = "Windows Registry Editor Version 5.00";
// ParseReg accepts each of these roots and then drops it, so the keys in the list carry no root;
// SerializeReg writes the one it is given.
const char* const kRootNames[] = {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKCU", "HKLM"};

// A quoted text at s[pos] ('"'); on success pos is just past the closing quote.
bool ParseQuoted(const std::string& s, size_t& pos, std::string& out) {
  // When the text is refused, pos stays where it was, but out may already hold the part that was
  // read.
  if (pos >= s.size() || s[pos] != '"')
    return false;
  out.clear();
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escaped character. A backslash at the very end of the line escapes nothing,
    // so the text is refused as unclosed.
    if (++i >= s.size())
      return false;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 2 >= s.size())
          return false;
        char hex[3] = {s[i + 1], s[i + 2], 0};
        char* end = nullptr;
        unsigned long v = std::strtoul(hex, &end, 16);
        // strtoul must stop just past the second digit: \x41 gives 'A', while \x4g stops after one
        // digit and is refused.
        if (end != hex + 2)
          return false;
        out += char(v);
        // Leaves i on the second digit; the loop's own step then moves past it.
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return false;
}

// The reverse of ParseQuoted. A line break must be escaped because SplitLines would otherwise cut
// the value in two. The loop takes unsigned char so that the bytes of UTF-8 text, 0x80 and above,
// do not count as negative and fall under the control characters.
void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += '\t'; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

bool IsRegHeader(const std::string& line) {
  return line == kRegHeader || line == "REGEDIT4";
}

// Works line by line: first the header, then key lines that set the current key, then values that
// go into it. The first bad line ends the parse with an error and an empty list, so a caller does
// not get half a hive.
bool ParseReg(const std::string& text, Keys& keys, std::string& error) {
  keys.clear();
  auto lines = SplitLines(text);
  bool header = false;
  // Points into keys, which may move when a key is added; that is sound because the only call that
  // adds one also sets this pointer anew.
  RegistryHive::Key* current = nullptr;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string line = Trim(lines[n]);
    // The mark begins a file, and a file appended to this one brings its own.
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0)
      line = Trim(line.substr(3));
    auto fail = [&](const std::string& what) {
      error = "line " + std::to_string(n + 1) + ": " + what;
      keys.clear();
      return false;
    };
    if (line.empty() || line[0] == ';')
      continue;
    if (!header) {
      if (!IsRegHeader(line))
        return fail("the file does not begin with the line \"" + std::string(kRegHeader) + "\"");
      header = true;
      continue;
    }
    // A repeated header does not end the current key: values that follow it directly still join
    // that key.
    if (IsRegHeader(line))
      continue;
    if (line[0] == '[') {
      // This also refuses a lone "[", so the line has at least two characters when the brackets
      // are cut off below.
      if (line.back() != ']')
        return fail("the key line does not end with ']'");
      std::string full = line.substr(1, line.size() - 2);
      std::string path;
      bool rootFound = false;
      for (const char* root : kRootNames) {
        std::string r = root;
        // The root must be followed by the end or a backslash, otherwise "HKCUX" would pass as
        // HKCU.
        if (RegistryNamesEqual(full.substr(0, r.size()), r) &&
            (full.size() == r.size() || full[r.size()] == '\\')) {
          // The rest still starts with its backslash, which NormalizeKey drops: "HKCU\A\\B\" gives
          // "A\B", and a bare "HKCU" gives "", the root key itself.
          path = NormalizeKey(full.substr(r.size()));
          rootFound = true;
          break;
        }
      }
      if (!rootFound)
        return fail("the key \"" + full +
                    "\" is not under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE");
      current = &FindOrAddKey(keys, path);
      continue;
    }
    if (!current)
      return fail("a value before the first [key] line");
    size_t pos = 0;
    std::string name;
    // The name stays empty for "@", which is how the unnamed value is kept in the list.
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] != '"') {
      return fail("the line is neither a [key] line nor a \"name\"=value line");
    } else if (!ParseQuoted(line, pos, name)) {
      return fail("the value's name has no closing quote");
    }
    // ParseQuoted left pos just past the closing quote, so a blank before the '=' is refused too.
    if (pos >= line.size() || line[pos] != '=')
      return fail("no '=' follows the value's name");
    std::string data = line.substr(pos + 1);
    RegistryValue value;
    if (!data.empty() && data[0] == '"') {
      size_t dpos = 0;
      std::string s;
      // Nothing may follow the closing quote. An inner quote without its backslash, as in "a"b",
      // closes the text after a and is caught here by the b" left over.
      if (!ParseQuoted(data, dpos, s) || dpos != data.size())
        return fail("the value is not one quoted text; a quote in it is written \\\" and a "
                    "backslash \\\\");
      value = RegistryValue::String(name, s);
    } else if (StartsWithNoCase(data, "dword:")) {
      std::string hex = data.substr(6);
      // Eight hexadecimal digits at most fit 32 bits, so strtoul cannot overflow below; the
      // character check also keeps out signs and "0x", which strtoul would take. "dword:1f" gives
      // 31.
      if (hex.empty() || hex.size() > 8 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return fail("a dword value is not 1 to 8 hexadecimal digits");
      value = RegistryValue::DWord(name, uint32_t(std::strtoul(hex.c_str(), nullptr, 16)));
    } else {
      return fail("the value is neither a quoted text nor dword:<hexadecimal digits>");
    }
    PutValue(*current, value);
  }
  return true;
}

// Stops at the first key it cannot store and then leaves partial text in out, which is of use only
// when the result is true.
bool SerializeReg(const Keys& keys, const std::string& rootName, std::string& out,
                  std::string& error) {
  out = kRegHeader;
  out += "\n";
  for (const auto& key : keys) {
    // Key names are written without escapes, so a line break in one would split the key line.
    if (key.path.find_first_of("\r\n") != std::string::npos || Trim(key.path) != key.path) {
      error = "key name \"" + key.path + "\" cannot be stored";
      return false;
    }
    out += "\n[" + rootName;
    if (!key.path.empty())
      out += "\\" + key.path;
    out += "]\n";
    for (const auto& v : key.values) {
      if (v.name.empty()) {
        out += "@";
      } else {
        AppendQuoted(out, v.name);
      }
      out += "=";
      if (v.type == RegistryValue::Type::DWord) {
        char buf[16];
        // Padded to eight digits: 31 is written as dword:0000001f.
        std::snprintf(buf, sizeof buf, "dword:%08x", unsigned(v.dword));
        out += buf;
      } else {
        AppendQuoted(out, v.text);
      }
      out += "\n";
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Plain INI

bool ParseIni(const std::string& text, Keys& keys, std::string& error) {
  keys.clear();
  auto lines = SplitLines(text);
  RegistryHive::Key* current = nullptr;
  for (size_t n = 0; n < lines.size(); ++n) {
    // The untrimmed line is kept beside the trimmed one: the trimmed one tells what kind of line
    // it is, the raw one supplies the value with its blanks.
    std::string raw = lines[n];
    if (n == 0 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
      raw = raw.substr(3);
    std::string line = Trim(raw);
    auto fail = [&](const std::string& what) {
      error = "line " + std::to_string(n + 1) + ": " + what;
      keys.clear();
      return false;
    };
    if (line.empty() || line[0] == ';' || line[0] == '#')
      continue;
    if (line[0] == '[') {
      if (line.back() != ']')
        return fail("section line without closing ']'");
      current = &FindOrAddKey(keys, Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    // The first '=' splits the line and later ones belong to the value: "a = b=c" gives the name
    // "a" and the value " b=c".
    size_t eq = raw.find('=');
    if (eq == std::string::npos)
      return fail("expected name=value");
    if (!current)
      return fail("value outside any section");
    std::string name = Trim(raw.substr(0, eq));
    if (name.empty())
      return fail("value without a name");
    // The value is kept exactly as written: a value of one blank is a valid setting.
    PutValue(*current, RegistryValue::String(name, raw.substr(eq + 1)));
  }
  return true;
}

// INI has no escapes, so whatever ParseIni would read back differently has to be refused here
// rather than stored changed. As in SerializeReg, out is partial after a failure.
bool SerializeIni(const Keys& keys, std::string& out, std::string& error) {
  out.clear();
  for (const auto& key : keys) {
    if (key.path.empty() || key.path.find_first_of("\r\n") != std::string::npos ||
        Trim(key.path) != key.path) {
      error = "section name \"" + key.path + "\" cannot be stored in an INI file";
      return false;
    }
    if (!out.empty())
      out += "\n";
    out += "[" + key.path + "]\n";
    for (const auto& v : key.values) {
      // An '=' in the name would move the split, blanks around it would be trimmed, and a leading
      // '[', ';' or '#' would turn the line into a section or a comment.
      if (v.name.empty() || v.name.find_first_of("=\r\n") != std::string::npos ||
          Trim(v.name) != v.name || v.name[0] == '[' || v.name[0] == ';' || v.name[0] == '#') {
        error = "value name \"" + v.name + "\" cannot be stored in an INI file";
        return false;
      }
      // A DWord is written as a signed decimal number, so 0xFFFFFFFF becomes -1. ParseIni reads it
      // back as a String value, since the file does not record the type.
      std::string data =
          v.type == RegistryValue::Type::DWord ? std::to_string(int32_t(v.dword)) : v.text;
      if (data.find_first_of("\r\n") != std::string::npos) {
        error = "the value of \"" + v.name + "\" holds a line break, which an INI file cannot keep";
        return false;
      }
      out += v.name + "=" + data + "\n";
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

RegistryValue RegistryValue::String(std::string name, std::string text) {
  // The dword member stays 0: the defaulted comparison looks at every member whatever the type, so
  // the unused one must be the same in equal values.
  RegistryValue v;
  v.name = std::move(name);
  v.type = Type::String;
  v.text = std::move(text);
  return v;
}

RegistryValue RegistryValue::DWord(std::string name, uint32_t value) {
  RegistryValue v;
  v.name = std::move(name);
  v.type = Type::DWord;
  v.dword = value;
  return v;
}

// With equal sizes the prefix test covers the whole name.
bool RegistryNamesEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

bool RegistryHive::Parse(const std::string& text, Format format, std::vector<Key>& keys,
                         std::string& error) {
  return format == Format::Ini ? ParseIni(text, keys, error) : ParseReg(text, keys, error);
}

// The root name matters to the ".reg" form alone; INI sections are written without one.
bool RegistryHive::Serialize(const std::vector<Key>& keys, Format format,
                             const std::string& rootName, std::string& text, std::string& error) {
  return format == Format::Ini ? SerializeIni(keys, text, error)
                               : SerializeReg(keys, rootName, text, error);
}

}  // namespace talvox::platform
