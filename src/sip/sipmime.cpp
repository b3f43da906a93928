/*
 * Holds the header fields of a SIP message as an ordered list of name and value pairs, and reads,
 * edits and prints them. Parse splits a header block into lines, joins continuation lines and
 * stores known and one-letter names under one canonical spelling. Later lookups and the printing
 * code rely on that spelling, while name comparisons in the lookups ignore case. Set, Add, SetList
 * and Remove change the list, and the parameter helpers work on a single value string. Append
 * writes the fields back in list order and can replace the body length on the way.
 */
#include "sip/sipmime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "sip/siptext.h"
#include "sip/sipurl.h"

using namespace siptext;

namespace {

// Each entry must start with an ASCII letter, because KnownName turns that letter into a bucket
// index from 0 to 25. The spelling here is what Parse stores and what gets printed.
constexpr std::string_view KnownNames[] = {
    "Accept",
    "Accept-Encoding",
    "Accept-Language",
    "Alert-Info",
    "Allow",
    "Allow-Events",
    "Authentication-Info",
    "Authorization",
    "Call-ID",
    "Call-Info",
    "Contact",
    "Content-Disposition",
    "Content-Encoding",
    "Content-Language",
    "Content-Length",
    "Content-Type",
    "CSeq",
    "Date",
    "Error-Info",
    "Event",
    "Expires",
    "From",
    "In-Reply-To",
    "Max-Forwards",
    "Min-Expires",
    "MIME-Version",
    "Organization",
    "Priority",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Require",
    "Record-Route",
    "Refer-To",
    "Referred-By",
    "Reply-To",
    "Require",
    "Retry-After",
    "Route",
    "Server",
    "Subject",
    "Subscription-State",
    "Supported",
    "Timestamp",
    "To",
    "Unsupported",
    "User-Agent",
    "Via",
    "Warning",
    "WWW-Authenticate",
};

// The results must be spelled exactly as in KnownNames: SingleValueBit and Append compare
// canonical names with case. An unlisted letter gives an empty view, and KnownName's callers then
// keep the name as written.
std::string_view Compact(char c) {
  switch (ToLower(c)) {
    case 'i': return "Call-ID";
    case 'm': return "Contact";
    case 'e': return "Content-Encoding";
    case 'l': return "Content-Length";
    case 'c': return "Content-Type";
    case 'f': return "From";
    case 's': return "Subject";
    case 'k': return "Supported";
    case 't': return "To";
    case 'v': return "Via";
    case 'o': return "Event";
    case 'u': return "Allow-Events";
    case 'r': return "Refer-To";
    case 'b': return "Referred-By";
    default: return {};
  }
}

// The canonical spelling of a known or compact name; empty for any other name. Every header
// name of every message is looked up here: the names are kept in buckets by their first letter.
std::string_view KnownName(std::string_view name) {
  // No full name has a single letter, so a one-letter name is settled here and never reaches the
  // buckets.
  if (name.size() == 1)
    return Compact(name[0]);
  // Built once, on the first call, and only read afterwards. The views point into KnownNames,
  // which lives as long as the program.
  static const auto buckets = [] {
    std::array<std::vector<std::string_view>, 26> b;
    for (std::string_view known : KnownNames)
      b[size_t(ToLower(known[0]) - 'a')].push_back(known);
    return b;
  }();
  // This guard keeps the index below in range: a token may start with a digit or a symbol, which
  // has no bucket.
  if (name.empty() || !IsAlpha(name[0]))
    return {};
  for (std::string_view known : buckets[size_t(ToLower(name[0]) - 'a')])
    if (IEquals(name, known))
      return known;
  return {};
}

// A byte below 0x20 other than tab, or DEL. Eight bytes at a time: the header block is the
// largest part of every message read.
bool HasControlCharacter(std::string_view line) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  size_t i = 0;
  // The loop takes whole groups of eight only, so it never reads past the end of the view. Up to
  // seven bytes are left for the loop below.
  for (; i + 8 <= line.size(); i += 8) {
    uint64_t w;
    // The copy avoids an unaligned read through a cast pointer. Byte order does not matter, since
    // the tests only ask whether some byte matches.
    std::memcpy(&w, line.data() + i, 8);
    // Non-zero when a byte is below 0x20, or is DEL (a zero byte after the XOR).
    uint64_t below = (w - ones * 0x20) & ~w & highs;
    // The subtraction sets the high bit of a byte that was zero, thus of a DEL. A borrow can mark
    // a neighbour wrongly, but only when a real match lies below it, so comparing the whole word
    // with zero stays exact. The same holds for the test below 0x20, where ~w keeps bytes from
    // 0x80 up, such as UTF-8, from counting.
    uint64_t del = w ^ (ones * 0x7f);
    del = (del - ones) & ~del & highs;
    if ((below | del) != 0)
      break;  // a tab, or a fault: these bytes one by one
  }
  // After a break, i still stands at the start of the group that stopped the loop, so that group
  // and the rest of the line are checked here. A tab passes.
  for (; i < line.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(line[i]);
    if ((u < 0x20 && u != '\t') || u == 0x7f)
      return true;
  }
  return false;
}

// Headers a message may carry once: a bit each, 0 for any other.
unsigned SingleValueBit(std::string_view canonical) {
  constexpr std::string_view single[] = {"Call-ID",      "CSeq",           "From",        "To",
                                         "Max-Forwards", "Content-Length", "Content-Type"};
  // The position in the array gives the bit: Call-ID is 1, CSeq 2, From 4, up to Content-Type at
  // 64. The comparison is exact, so the caller must pass a canonical name.
  for (size_t i = 0; i < std::size(single); ++i)
    if (canonical == single[i])
      return 1u << i;
  return 0;
}

// The part of a header value that carries its parameters: after the ">" of a name-addr, else
// after the first ";". Empty when there are none.
std::string_view ParamPart(std::string_view value) {
  bool bad = false;
  size_t gt = FindOutside(value, '>', 0, false, &bad);
  size_t from = gt == std::string_view::npos ? 0 : gt + 1;
  size_t semi = FindOutside(value, ';', from, true, &bad);
  // The view begins at the semicolon itself and points into the caller's text. SetFieldParameter
  // depends on both: it computes an offset from the pointer and expects a semicolon there.
  return semi == std::string_view::npos ? std::string_view() : value.substr(semi);
}

}  // namespace

// "f" becomes "From" and "call-id" becomes "Call-ID", while "X-Foo" comes back unchanged.
PString SIPMIMEInfo::CanonicalName(const PString& name) {
  std::string_view known = KnownName(name.str());
  return !known.empty() ? PString(known) : name;
}

// Replaces the whole list. On a fault it returns false with the reason in error, and the fields
// read before the fault stay in the list, so a caller must look at the result. On success error is
// not touched.
bool SIPMIMEInfo::Parse(std::string_view block, std::string& error) {
  fields_.clear();
  fields_.reserve(16);
  unsigned seenSingle = 0;  // SingleValueBit of the fields so far
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    size_t next = nl == std::string_view::npos ? block.size() : nl + 1;
    std::string_view line =
        block.substr(pos, (nl == std::string_view::npos ? block.size() : nl) - pos);
    pos = next;
    // The one CR of the line ending goes before the control check, which would reject it. A CR
    // elsewhere in the line is still a fault.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (HasControlCharacter(line)) {
      error = "control character in header";
      return false;
    }
    // Empty lines are skipped and do not end the block.
    if (line.empty())
      continue;
    // A line that starts with white space continues the previous value, joined by one space:
    // "Subject: a" followed by "  b" gives "a b". A line of white space alone adds nothing.
    if (IsWsp(line[0])) {
      if (fields_.empty()) {
        error = "continuation line before the first header";
        return false;
      }
      std::string_view more = Trim(line);
      if (!more.empty()) {
        std::string& value = fields_.back().value;
        if (!value.empty())
          value += ' ';
        value.append(more);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      error = "header line without a colon";
      return false;
    }
    std::string_view name = line.substr(0, colon);
    // White space between name and colon is accepted, as in "To : x", but must go before the token
    // test.
    while (!name.empty() && IsWsp(name.back()))
      name.remove_suffix(1);
    if (!IsToken(name)) {
      error = "bad header name";
      return false;
    }
    std::string_view known = KnownName(name);
    // A message is printed with a Content-Length of its own, so one more field than the limit is
    // taken when it is that one: what we print is read back.
    if (fields_.size() >= MaxFields &&
        !(fields_.size() == MaxFields && known == "Content-Length")) {
      error = "too many header fields";
      return false;
    }
    if (!known.empty()) {
      unsigned bit = SingleValueBit(known);
      // Names are canonical by now, so "i: 1" followed by "Call-ID: 2" counts as a duplicate. The
      // bit is 0 for headers that may repeat, such as Via, and the test then never hits.
      if ((seenSingle & bit) != 0) {
        error = "duplicated " + std::string(known) + " header";
        return false;
      }
      seenSingle |= bit;
    }
    fields_.push_back(Field{std::string(!known.empty() ? known : name),
                            std::string(Trim(line.substr(colon + 1)))});
  }
  return true;
}

// Returns the first match in list order. The pointer goes into fields_, so it must not be used
// after a change to the list.
const SIPMIMEInfo::Field* SIPMIMEInfo::Find(std::string_view name) const {
  for (const Field& f : fields_)
    if (IEquals(f.name, name))
      return &f;
  // A one-letter name is tried again in its full form, since Parse stores that one. The recursion
  // ends there, because no full name has one letter.
  if (name.size() == 1) {
    std::string_view full = Compact(name[0]);
    if (!full.empty())
      return Find(full);
  }
  return nullptr;
}

const std::string* SIPMIMEInfo::FindValue(std::string_view name) const {
  const Field* f = Find(name);
  return f != nullptr ? &f->value : nullptr;
}

// The entry is a view into the stored value and holds only until the list changes. A field with
// nothing but blank entries is passed over for the next one of that name.
bool SIPMIMEInfo::GetFirstListEntry(std::string_view name, std::string_view& entry) const {
  for (const Field& f : fields_) {
    if (!IEquals(f.name, name))
      continue;
    // The entries as SplitList finds them, keeping only the first.
    std::string_view value = f.value, first;
    size_t start = 0;
    bool bad = false;
    for (;;) {
      size_t comma = FindOutside(value, ',', start, true, &bad);
      if (bad)
        break;
      // The scan goes on after the first entry is found, because an unclosed quote further on
      // changes the answer to the whole value. Blank entries are skipped: " , a" gives "a".
      if (first.empty())
        first = Trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                         : comma - start));
      if (comma == std::string_view::npos)
        break;
      start = comma + 1;
    }
    if (bad) {
      entry = f.value;  // an unclosed quote: the value whole, as GetList gives it
      return true;
    }
    if (!first.empty()) {
      entry = first;
      return true;
    }
  }
  return false;
}

PString SIPMIMEInfo::GetNameAt(PINDEX i) const {
  return i >= 0 && size_t(i) < fields_.size() ? PString(fields_[size_t(i)].name) : PString();
}

PString SIPMIMEInfo::GetValueAt(PINDEX i) const {
  return i >= 0 && size_t(i) < fields_.size() ? PString(fields_[size_t(i)].value) : PString();
}

void SIPMIMEInfo::SetValueAt(PINDEX i, const PString& value) {
  if (i >= 0 && size_t(i) < fields_.size())
    fields_[size_t(i)].value = value.str();
}

PString SIPMIMEInfo::Get(const PString& name, const char* dflt) const {
  const Field* f = Find(name.str());
  return f != nullptr ? PString(f->value) : PString(dflt);
}

PStringArray SIPMIMEInfo::GetAll(const PString& name) const {
  PStringArray all;
  std::string full = CanonicalName(name).str();
  for (const Field& f : fields_)
    if (IEquals(f.name, full))
      all.AppendString(PString(f.value));
  return all;
}

// Leaves exactly one field of that name, at the place of the first one, or at the end if there was
// none.
void SIPMIMEInfo::Set(const PString& name, const PString& value) {
  std::string full = CanonicalName(name).str();
  auto first = fields_.end();
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (IEquals(it->name, full)) {
      if (first == fields_.end()) {
        it->value = value.str();
        first = it;
        ++it;
      } else {
        // Erasing here leaves the iterator in first valid, since it lies before the erased field.
        // No erase happens while first still holds the old end, so the comparison with end() stays
        // sound.
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (first == fields_.end())
    fields_.push_back(Field{full, value.str()});
}

// Appends without looking for an existing field of that name, as headers like Via may occur
// several times.
void SIPMIMEInfo::Add(const PString& name, const PString& value) {
  fields_.push_back(Field{CanonicalName(name).str(), value.str()});
}

BOOL SIPMIMEInfo::Remove(const PString& name) {
  std::string full = CanonicalName(name).str();
  size_t before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return IEquals(f.name, full); }),
                fields_.end());
  return fields_.size() != before;
}

PStringList SIPMIMEInfo::GetList(const char* name) const {
  PStringList list;
  for (const Field& f : fields_) {
    if (!IEquals(f.name, name))
      continue;
    std::vector<std::string_view> items;
    if (!SplitList(f.value, items))
      items.assign(1, std::string_view(f.value));  // an unclosed quote: keep the value whole
    for (std::string_view item : items)
      list.AppendString(PString(item));
  }
  return list;
}

void SIPMIMEInfo::SetList(const char* name, const PStringList& list) {
  // One field per entry, placed where the first field of that name was.
  size_t at = fields_.size();
  for (size_t i = 0; i < fields_.size(); ++i)
    if (IEquals(fields_[i].name, name)) {
      at = i;
      break;
    }
  // No field of that name stands before position at, so the removal does not shift it. An empty
  // list therefore just removes the header.
  Remove(name);
  std::vector<Field> entries;
  for (const PString& item : list)
    entries.push_back(Field{name, item.str()});
  fields_.insert(fields_.begin() + long(std::min(at, fields_.size())), entries.begin(),
                 entries.end());
}

unsigned SIPMIMEInfo::GetUnsigned(const char* name, unsigned dflt) const {
  const Field* f = Find(name);
  uint64_t v = 0;
  if (f == nullptr || !ParseUnsigned(Trim(f->value), UINT64_MAX, v))
    return dflt;
  // Too large a number is held at the limit instead of wrapping: with a 32-bit unsigned,
  // 4294967296 gives 4294967295, not 0.
  return v > UINT_MAX ? UINT_MAX : unsigned(v);
}

unsigned SIPMIMEInfo::GetCSeqIndex() const {
  const Field* f = Find("CSeq");
  if (f == nullptr)
    return 0;
  std::string_view v = Trim(f->value);
  size_t i = 0;
  // Only the leading digits count: "314 INVITE" gives 314. A missing or unusable number gives 0,
  // which looks the same as a real 0.
  while (i < v.size() && IsDigit(v[i]))
    ++i;
  uint64_t n = 0;
  return ParseUnsigned(v.substr(0, i), 0x7fffffff, n) ? unsigned(n) : 0;
}

PINDEX SIPMIMEInfo::GetContentLength() const {
  const Field* f = Find("Content-Length");
  uint64_t v = 0;
  // -1 means no usable length, which keeps it apart from 0, a stated empty body.
  if (f == nullptr || !ParseUnsigned(Trim(f->value), 0x7fffffff, v))
    return -1;
  return PINDEX(v);
}

void SIPMIMEInfo::SetContact(const SIPURL& url) {
  Set("Contact", url.AsQuotedString());
}

BOOL SIPMIMEInfo::HasFieldParameter(const PString& paramName, const PString& fieldValue) {
  ParamList params;
  ParseParams(ParamPart(fieldValue.str()), ';', params);
  for (const auto& p : params)
    if (IEquals(p.first, paramName.str()))
      return TRUE;
  return FALSE;
}

PString SIPMIMEInfo::GetFieldParameter(const PString& paramName, const PString& fieldValue) {
  ParamList params;
  ParseParams(ParamPart(fieldValue.str()), ';', params);
  for (const auto& p : params)
    if (IEquals(p.first, paramName.str()))
      return PString(Unquote(p.second));
  return PString();
}

void SIPMIMEInfo::SetFieldParameter(const PString& paramName, PString& fieldValue,
                                    const PString& newValue) {
  std::string& text = fieldValue.str();
  std::string_view part = ParamPart(text);
  // Without parameters the offset is the end of the text, so the loop does not run and the
  // parameter is appended.
  size_t base = part.empty() ? text.size() : size_t(part.data() - text.data());
  // Walk ";name[=value]" entries of the parameter part to find the one to replace.
  size_t i = base;
  while (i < text.size()) {
    bool bad = false;
    size_t next = FindOutside(text, ';', i + 1, false, &bad);
    size_t end = next == std::string::npos ? text.size() : next;
    std::string_view entry = std::string_view(text).substr(i + 1, end - i - 1);
    size_t eq = entry.find('=');
    if (IEquals(Trim(entry.substr(0, eq)), paramName.str())) {
      std::string repl = paramName.str();
      if (!newValue.IsEmpty())
        repl += "=" + newValue.str();
      // With "<sip:a>;tag=1;x=2" and tag set to 9, i is 7 and end is 13, so "tag=1" is replaced
      // and both semicolons stay. An empty new value leaves the bare name. The entry view is stale
      // after this, hence the return at once.
      text.replace(i + 1, end - i - 1, repl);
      return;
    }
    if (next == std::string::npos || bad)
      break;
    i = next;
  }
  text += ";" + paramName.str();
  if (!newValue.IsEmpty())
    text += "=" + newValue.str();
}

// A bodyLength of 0 or more overrides the stored Content-Length, or adds one at the end if there
// is none. A negative one prints the fields as stored.
void SIPMIMEInfo::Append(std::string& out, long bodyLength) const {
  bool lengthDone = false;
  for (const Field& f : fields_) {
    out += f.name;
    out += ": ";
    if (bodyLength >= 0 && f.name == "Content-Length") {
      if (lengthDone) {
        // Takes back the name and ": " just written, 16 characters, so that a second
        // Content-Length leaves no trace in the output.
        out.resize(out.size() - f.name.size() - 2);
        continue;
      }
      AppendUnsigned(out, uint64_t(bodyLength));
      lengthDone = true;
    } else {
      out += f.value;
    }
    out += "\r\n";
  }
  if (bodyLength >= 0 && !lengthDone) {
    out += "Content-Length: ";
    AppendUnsigned(out, uint64_t(bodyLength));
    out += "\r\n";
  }
}

void SIPMIMEInfo::PrintOn(std::ostream& strm) const {
  std::string out;
  Append(out, -1);
  strm << out;
}
