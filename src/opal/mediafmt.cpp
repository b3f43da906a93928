/*
 * Keeps a process-wide register of media formats and carries out the work on their options, on
 * ordered format lists and on negotiated payload types. A named format enters the register through
 * Register() as it is built, and the constructor that takes just a name copies it back out; both
 * hold the same mutex, as does the listing of names. Callers work on copies, so changing an option
 * or payload type on one leaves the register as it was. Lists tell formats apart by name, and
 * FindFormat, Remove and Reorder select them through MatchesPattern.
 */
#include "opal/mediafmt.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <ostream>

// Defined beside the catalogue's formats: referring to it here links the catalogue (and its
// static transcoder registrations) into every program that looks a format up by name, even
// from static libraries.
void OpalLinkCatalogue();

namespace {

// The formats built so far, in order; the first of a name stays.
struct FormatRegister {
  // Guards formats. It is not recursive, so code that holds it must not build a format by name or
  // register one.
  std::mutex mutex;
  // Elements are plain OpalMediaFormat values. An OpalAudioFormat is cut down to its base on entry
  // and loses no data, because it adds options but no fields.
  std::vector<OpalMediaFormat> formats;
};

// Built on first call, because static objects in other source files create formats before main and
// may run before a namespace-scope object here would be constructed.
FormatRegister& TheRegister() {
  static FormatRegister r;
  return r;
}

bool CharEqual(char a, char b) {
  // The casts matter where char is signed: std::tolower is undefined for negative values other
  // than EOF.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Glob with "*" only: the classic backtracking over the last star, linear in practice.
bool Glob(std::string_view name, std::string_view pattern) {
  // starP is the last "*" seen and starN the name position where the text after that star is
  // currently tried. For "G.726-40k" and "G.7*k" the star is met at position 3, "k" fails against
  // "26-40", and it matches at 8, which ends both strings.
  size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    // Tested before the plain comparison, so a "*" in the pattern is a wildcard even where the
    // name itself has a "*".
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && CharEqual(pattern[p], name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and the rest of the pattern starts
      // again. Earlier stars need no retry, as the last one can absorb whatever they would have.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  // The name is used up, so what remains of the pattern must be stars, which match an empty run:
  // "G.729*" matches "G.729".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// An empty array matches nothing, which lets Remove(mask) pass an empty keep list.
bool MatchesAny(const PString& name, const PStringArray& patterns) {
  for (const PString& pattern : patterns)
    if (OpalMediaFormatList::MatchesPattern(name, pattern))
      return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

OpalMediaOption OpalMediaOption::Integer(const PString& name, int value, int minimum, int maximum) {
  // The starting value is stored as given; the bounds are applied by later SetInteger calls.
  return OpalMediaOption(name, IntegerOption, value, minimum, maximum);
}

OpalMediaOption OpalMediaOption::Boolean(const PString& name, bool value) {
  return OpalMediaOption(name, BooleanOption, value ? 1 : 0, 0, 1);
}

BOOL OpalMediaOption::SetInteger(int value) {
  // Both bounds are allowed values, and a value outside them is refused rather than clamped: with
  // bounds 1 and 7, 7 is stored while 0 and 8 return FALSE.
  if (type_ != IntegerOption || value < minimum_ || value > maximum_)
    return FALSE;
  value_ = value;
  return TRUE;
}

BOOL OpalMediaOption::SetBoolean(bool value) {
  if (type_ != BooleanOption)
    return FALSE;
  value_ = value ? 1 : 0;
  return TRUE;
}

PString OpalMediaOption::AsString() const {
  if (type_ == BooleanOption)
    return value_ != 0 ? "true" : "false";
  return PString(value_);
}

void OpalMediaOption::PrintOn(std::ostream& strm) const {
  strm << name_ << " = " << AsString();
}

// ---------------------------------------------------------------------------------------------

const PString& OpalMediaFormat::NeedsJitterOption() {
  // The option names are local statics, like the register, so that formats built during static
  // initialisation find them constructed.
  static const PString s("Needs Jitter");
  return s;
}
const PString& OpalMediaFormat::MaxBitRateOption() {
  static const PString s("Max Bit Rate");
  return s;
}
const PString& OpalMediaFormat::MaxFrameSizeOption() {
  static const PString s("Max Frame Size");
  return s;
}
const PString& OpalMediaFormat::FrameTimeOption() {
  static const PString s("Frame Time");
  return s;
}
const PString& OpalMediaFormat::ClockRateOption() {
  static const PString s("Clock Rate");
  return s;
}

OpalMediaFormat::OpalMediaFormat() = default;

OpalMediaFormat::OpalMediaFormat(const PString& name) {
  OpalLinkCatalogue();
  FormatRegister& r = TheRegister();
  // Held until the match has been copied, since a Register() on another thread could grow the
  // vector and move its elements. With no match the members keep their defaults, which is the
  // empty format.
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const OpalMediaFormat& f : r.formats)
    if (f.name_ == name) {
      *this = f;
      return;
    }
}

OpalMediaFormat::OpalMediaFormat(const PString& fullName, unsigned defaultSessionID,
                                 RTP_DataFrame::PayloadTypes rtpPayloadType,
                                 const char* encodingName, BOOL needsJitter, unsigned bandwidth,
                                 PINDEX frameSize, unsigned frameTime, unsigned clockRate,
                                 time_t timeStamp)
    : OpalMediaFormat(Unregistered{}, fullName, defaultSessionID, rtpPayloadType, encodingName,
                      needsJitter, bandwidth, frameSize, frameTime, clockRate, timeStamp) {
  // Runs after the delegated constructor has added the options, so the copy in the register has
  // them too.
  Register();
}

OpalMediaFormat::OpalMediaFormat(Unregistered, const PString& fullName, unsigned defaultSessionID,
                                 RTP_DataFrame::PayloadTypes rtpPayloadType,
                                 const char* encodingName, BOOL needsJitter, unsigned bandwidth,
                                 PINDEX frameSize, unsigned frameTime, unsigned clockRate,
                                 time_t timeStamp)
    : name_(fullName), payloadType_(rtpPayloadType),
      encodingName_(encodingName != nullptr ? encodingName : ""),
      defaultSessionID_(defaultSessionID), codecVersionTime_(timeStamp) {
  // Options hold int, so larger unsigned values stop at INT_MAX instead of turning negative:
  // 3000000000 becomes 2147483647. A negative frame size is turned into 0 before it gets here.
  auto clamp = [](unsigned long long v) { return int(std::min<unsigned long long>(v, INT_MAX)); };
  options_.push_back(OpalMediaOption::Boolean(NeedsJitterOption(), needsJitter != FALSE));
  options_.push_back(OpalMediaOption::Integer(MaxBitRateOption(), clamp(bandwidth)));
  options_.push_back(
      OpalMediaOption::Integer(MaxFrameSizeOption(), clamp(frameSize > 0 ? frameSize : 0)));
  options_.push_back(OpalMediaOption::Integer(FrameTimeOption(), clamp(frameTime)));
  options_.push_back(OpalMediaOption::Integer(ClockRateOption(), clamp(clockRate)));
}

void OpalMediaFormat::Register() const {
  // A nameless format counts as empty, so it must not become something a lookup can return.
  if (name_.IsEmpty())
    return;
  FormatRegister& r = TheRegister();
  // One lock covers both the search and the insertion; otherwise two threads could each miss the
  // name and add it twice.
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const OpalMediaFormat& f : r.formats)
    if (f.name_ == name_)
      return;
  r.formats.push_back(*this);
}

PStringArray OpalMediaFormat::GetRegisteredNames() {
  FormatRegister& r = TheRegister();
  std::lock_guard<std::mutex> lock(r.mutex);
  PStringArray names;
  for (const OpalMediaFormat& f : r.formats)
    names.AppendString(f.name_);
  return names;
}

PObject::Comparison OpalMediaFormat::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const OpalMediaFormat*>(&obj);
  // The cast also accepts derived formats, so an OpalAudioFormat and a plain format of the same
  // name compare equal.
  if (other == nullptr)
    return PObject::Compare(obj);
  return name_.Compare(other->name_);
}

void OpalMediaFormat::PrintOn(std::ostream& strm) const {
  strm << name_;
}

// The pointer goes into options_, so it lasts until AddOption grows the vector or the format is
// assigned or destroyed.
const OpalMediaOption* OpalMediaFormat::FindOption(const PString& name) const {
  for (const OpalMediaOption& o : options_)
    if (o.GetName() == name)
      return &o;
  return nullptr;
}

OpalMediaOption* OpalMediaFormat::FindOption(const PString& name) {
  // The cast to const selects the other overload; without it this function would call itself.
  // Dropping const again is allowed because this object is not const.
  return const_cast<OpalMediaOption*>(static_cast<const OpalMediaFormat*>(this)->FindOption(name));
}

BOOL OpalMediaFormat::AddOption(const OpalMediaOption& option) {
  if (FindOption(option.GetName()) != nullptr)
    return FALSE;
  options_.push_back(option);
  return TRUE;
}

int OpalMediaFormat::GetOptionInteger(const PString& name, int dflt) const {
  // The getters don't check the option's type, unlike the setters: a boolean read here gives 0 or
  // 1.
  const OpalMediaOption* o = FindOption(name);
  return o != nullptr ? o->GetInteger() : dflt;
}

bool OpalMediaFormat::GetOptionBoolean(const PString& name, bool dflt) const {
  const OpalMediaOption* o = FindOption(name);
  return o != nullptr ? o->GetBoolean() : dflt;
}

BOOL OpalMediaFormat::SetOptionInteger(const PString& name, int value) {
  OpalMediaOption* o = FindOption(name);
  // A missing option ends the test before the null pointer is used.
  return o != nullptr && o->SetInteger(value);
}

BOOL OpalMediaFormat::SetOptionBoolean(const PString& name, bool value) {
  OpalMediaOption* o = FindOption(name);
  return o != nullptr && o->SetBoolean(value);
}

void OpalMediaFormat::PrintOptions(std::ostream& strm) const {
  for (const OpalMediaOption& o : options_)
    strm << o << '\n';
}

// ---------------------------------------------------------------------------------------------

const PString& OpalAudioFormat::RxFramesPerPacketOption() {
  static const PString s("Rx Frames Per Packet");
  return s;
}
const PString& OpalAudioFormat::TxFramesPerPacketOption() {
  static const PString s("Tx Frames Per Packet");
  return s;
}

// The bit rate multiplies before it divides, to keep precision: G.729 has 10 bytes per 80 clock
// units at 8000 Hz, so 10 * 8 * 8000 / 80 = 8000 bit/s. A frame time of 0 gives 0 and avoids the
// division.
OpalAudioFormat::OpalAudioFormat(const PString& fullName,
                                 RTP_DataFrame::PayloadTypes rtpPayloadType,
                                 const char* encodingName, PINDEX frameSize, unsigned frameTime,
                                 unsigned rxFrames, unsigned txFrames, unsigned maxFrames,
                                 unsigned clockRate, time_t timeStamp)
    : OpalMediaFormat(
          Unregistered{}, fullName, DefaultAudioSessionID, rtpPayloadType, encodingName, TRUE,
          frameTime == 0 ? 0u : unsigned(unsigned(frameSize) * 8u * clockRate / frameTime),
          frameSize, frameTime, clockRate, timeStamp) {
  // Capped while still unsigned, so that the conversion to int cannot give a negative maximum.
  const int maximum = int(std::min<unsigned>(maxFrames, INT_MAX));
  AddOption(OpalMediaOption::Integer(RxFramesPerPacketOption(), int(rxFrames), 1, maximum));
  AddOption(OpalMediaOption::Integer(TxFramesPerPacketOption(), int(txFrames), 1, maximum));
  // Must come last: the register stores a copy, and one taken earlier would lack the two
  // frames-per-packet options.
  Register();
}

// ---------------------------------------------------------------------------------------------

OpalMediaFormatList& OpalMediaFormatList::operator+=(const OpalMediaFormat& format) {
  if (format.IsValid() && std::none_of(formats_.begin(), formats_.end(),
                                       [&](const OpalMediaFormat& f) { return f == format; }))
    formats_.push_back(format);
  return *this;
}

OpalMediaFormatList& OpalMediaFormatList::operator+=(const OpalMediaFormatList& formats) {
  // Appending a list to itself is harmless to the loop: every name is already present, so nothing
  // is pushed and the iterators stay valid.
  for (const OpalMediaFormat& f : formats)
    *this += f;
  return *this;
}

OpalMediaFormatList& OpalMediaFormatList::operator-=(const OpalMediaFormat& format) {
  // Equality looks at the name, so a copy with a different payload type still removes the entry.
  formats_.erase(std::remove(formats_.begin(), formats_.end(), format), formats_.end());
  return *this;
}

bool OpalMediaFormatList::MatchesPattern(const PString& name, const PString& pattern) {
  // Glob would match an empty pattern with an empty name, hence the separate test. The pattern "*"
  // matches any name.
  return !pattern.IsEmpty() && Glob(name.str(), pattern.str());
}

PINDEX OpalMediaFormatList::FindFormat(const PString& pattern) const {
  for (size_t i = 0; i < formats_.size(); ++i)
    if (MatchesPattern(formats_[i].GetName(), pattern))
      return PINDEX(i);
  return P_MAX_INDEX;
}

void OpalMediaFormatList::Remove(const PStringArray& mask) {
  Remove(mask, PStringArray());
}

void OpalMediaFormatList::Remove(const PStringArray& mask, const PStringArray& keep) {
  // Keep wins over mask: mask "G.7*" with keep "G.729" drops the G.711, G.723.1 and G.726 formats
  // and leaves G.729. The remaining formats stay in order.
  formats_.erase(std::remove_if(formats_.begin(), formats_.end(),
                                [&](const OpalMediaFormat& f) {
                                  return MatchesAny(f.GetName(), mask) &&
                                         !MatchesAny(f.GetName(), keep);
                                }),
                 formats_.end());
}

void OpalMediaFormatList::Reorder(const PStringArray& order) {
  // The rank is the index of the first matching pattern. With order "G.729", "G.711*", the list
  // PCM-16, G.711-uLaw-64k, G.729 gets ranks 2, 1, 0 and is reversed.
  auto rank = [&](const OpalMediaFormat& f) {
    PINDEX i = 0;
    for (const PString& pattern : order) {
      if (MatchesPattern(f.GetName(), pattern))
        return i;
      ++i;
    }
    return i;  // after every pattern
  };
  // Ranks are worked out once per format here, so the sort doesn't repeat the pattern matching in
  // each comparison.
  std::vector<std::pair<PINDEX, OpalMediaFormat>> ranked;
  ranked.reserve(formats_.size());
  for (const OpalMediaFormat& f : formats_)
    ranked.emplace_back(rank(f), f);
  // Has to be stable: formats of equal rank must keep their earlier order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ranked.size(); ++i)
    formats_[i] = ranked[i].second;
}

void OpalMediaFormatList::PrintOn(std::ostream& strm) const {
  for (size_t i = 0; i < formats_.size(); ++i)
    strm << (i > 0 ? "," : "") << formats_[i];
}

// ---------------------------------------------------------------------------------------------

void OpalRTPPayloadMap::SetAt(const PString& formatName, RTP_DataFrame::PayloadTypes type,
                              const PString& fmtp) {
  // Replaces the whole entry, so a call without fmtp also clears parameters stored before.
  entries_[formatName] = Entry{type, fmtp};
}

RTP_DataFrame::PayloadTypes OpalRTPPayloadMap::GetPayloadType(const PString& formatName) const {
  auto it = entries_.find(formatName);
  return it != entries_.end() ? it->second.type : RTP_DataFrame::IllegalPayloadType;
}

BOOL OpalRTPPayloadMap::UsesPayloadType(RTP_DataFrame::PayloadTypes type) const {
  // The map is keyed by format name, so finding a type means scanning the entries.
  return std::any_of(entries_.begin(), entries_.end(),
                     [type](const auto& entry) { return entry.second.type == type; });
}

PString OpalRTPPayloadMap::GetFMTP(const PString& formatName) const {
  auto it = entries_.find(formatName);
  return it != entries_.end() ? it->second.fmtp : PString();
}

void OpalRTPPayloadMap::PrintOn(std::ostream& strm) const {
  bool first = true;
  // Entries come out in the map's key order, not in the order they were set.
  for (const auto& [name, entry] : entries_) {
    strm << (first ? "" : ",") << name << '=' << unsigned(entry.type);
    first = false;
  }
}
