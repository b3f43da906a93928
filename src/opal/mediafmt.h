// Media formats: what a stream carries (a codec, or linear PCM), by name.
//
// A format is a value: its name, RTP payload type, encoding name, media session and a set of
// typed options ("Frame Time", "Clock Rate" ...). Copies are independent, so a copy can carry
// the payload type that a call negotiated; equality and ordering look at the name alone, so
// that copy is still the same format.
//
// Every format built with the full constructor enters a process-wide register (the first one of
// a name stays); OpalMediaFormat("G.729") copies the registered format of that name, or gives
// an empty format when there is none. The catalogue (opal/mediafmts.h) builds the system's
// formats.
//
// Format lists hold one format per name, in order. Settings select formats with name patterns
// in which "*" stands for any run of characters, anywhere in the pattern ("G.711*", "*k",
// "G.7*k"); the match ignores case, since the patterns come from hand-edited settings. An empty
// pattern selects nothing.
#pragma once

#include <climits>
#include <ctime>
#include <iosfwd>
#include <map>
#include <vector>

#include "ptlib/pstring.h"
#include "rtp/rtpframe.h"

// One named option of a format: an integer with its bounds, or a boolean.
class OpalMediaOption : public PObject {
  PCLASSINFO(OpalMediaOption, PObject);

public:
  enum Type { IntegerOption, BooleanOption };

  static OpalMediaOption Integer(const PString& name, int value, int minimum = 0,
                                 int maximum = INT_MAX);
  static OpalMediaOption Boolean(const PString& name, bool value);

  const PString& GetName() const { return name_; }
  Type GetType() const { return type_; }
  int GetMinimum() const { return minimum_; }
  int GetMaximum() const { return maximum_; }
  // A boolean reads as 0 or 1.
  int GetInteger() const { return value_; }
  bool GetBoolean() const { return value_ != 0; }
  // FALSE (value unchanged) outside the bounds or for a boolean option.
  BOOL SetInteger(int value);
  // FALSE for an integer option.
  BOOL SetBoolean(bool value);

  // The value as printed: the number, or "true"/"false".
  PString AsString() const;
  // "<name> = <value>".
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new OpalMediaOption(*this); }

private:
  OpalMediaOption(const PString& name, Type type, int value, int minimum, int maximum)
      : name_(name), type_(type), value_(value), minimum_(minimum), maximum_(maximum) {}

  PString name_;
  Type type_;
  int value_;
  int minimum_;
  int maximum_;
};

class OpalMediaFormat : public PObject {
  PCLASSINFO(OpalMediaFormat, PObject);

public:
  // Session ids of the media a format belongs to.
  enum { DefaultAudioSessionID = 1, DefaultVideoSessionID = 2, DefaultDataSessionID = 3 };

  // The empty format: no name, payload type 128, no options.
  OpalMediaFormat();
  // A copy of the registered format of this name; the empty format when there is none.
  explicit OpalMediaFormat(const PString& name);
  explicit OpalMediaFormat(const char* name) : OpalMediaFormat(PString(name)) {}
  // A new format with the options "Needs Jitter", "Max Bit Rate" (bandwidth, bit/s), "Max Frame
  // Size" (frameSize, bytes), "Frame Time" (clock units of one frame) and "Clock Rate" (Hz).
  // It enters the register unless a format of that name is there already.
  OpalMediaFormat(const PString& fullName, unsigned defaultSessionID,
                  RTP_DataFrame::PayloadTypes rtpPayloadType, const char* encodingName,
                  BOOL needsJitter, unsigned bandwidth, PINDEX frameSize, unsigned frameTime,
                  unsigned clockRate, time_t timeStamp = 0);

  // Option names.
  static const PString& NeedsJitterOption();   // "Needs Jitter"
  static const PString& MaxBitRateOption();    // "Max Bit Rate"
  static const PString& MaxFrameSizeOption();  // "Max Frame Size"
  static const PString& FrameTimeOption();     // "Frame Time"
  static const PString& ClockRateOption();     // "Clock Rate"

  // Orders and compares by name only.
  Comparison Compare(const PObject& obj) const override;
  bool operator==(const OpalMediaFormat& other) const { return name_ == other.name_; }
  bool operator!=(const OpalMediaFormat& other) const { return name_ != other.name_; }
  bool operator==(const char* name) const { return name_ == name; }
  bool operator!=(const char* name) const { return name_ != name; }
  // The name.
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new OpalMediaFormat(*this); }

  const PString& GetName() const { return name_; }
  BOOL IsEmpty() const { return name_.IsEmpty(); }
  BOOL IsValid() const { return !name_.IsEmpty(); }

  RTP_DataFrame::PayloadTypes GetPayloadType() const { return payloadType_; }
  void SetPayloadType(RTP_DataFrame::PayloadTypes type) { payloadType_ = type; }
  const PString& GetEncodingName() const { return encodingName_; }
  unsigned GetDefaultSessionID() const { return defaultSessionID_; }
  time_t GetCodecVersionTime() const { return codecVersionTime_; }

  BOOL NeedsJitterBuffer() const { return GetOptionBoolean(NeedsJitterOption()); }
  unsigned GetBandwidth() const { return unsigned(GetOptionInteger(MaxBitRateOption())); }
  PINDEX GetFrameSize() const { return GetOptionInteger(MaxFrameSizeOption()); }
  unsigned GetFrameTime() const { return unsigned(GetOptionInteger(FrameTimeOption())); }
  unsigned GetClockRate() const { return unsigned(GetOptionInteger(ClockRateOption())); }
  // Clock units per millisecond.
  unsigned GetTimeUnits() const { return GetClockRate() / 1000; }

  // ---- options
  PINDEX GetOptionCount() const { return PINDEX(options_.size()); }
  const OpalMediaOption& GetOption(PINDEX index) const { return options_[size_t(index)]; }
  BOOL HasOption(const PString& name) const { return FindOption(name) != nullptr; }
  // Adds an option; FALSE when one of that name exists (it stays as it was).
  BOOL AddOption(const OpalMediaOption& option);
  // The value, or dflt when there is no such option.
  int GetOptionInteger(const PString& name, int dflt = 0) const;
  bool GetOptionBoolean(const PString& name, bool dflt = false) const;
  // FALSE when there is no such option, it has the other type or the value is out of bounds.
  BOOL SetOptionInteger(const PString& name, int value);
  BOOL SetOptionBoolean(const PString& name, bool value);
  // One "<name> = <value>" line per option, in the order they were added.
  void PrintOptions(std::ostream& strm) const;

  // The names of the registered formats, in the order they were built.
  static PStringArray GetRegisteredNames();

protected:
  // The full constructor without entering the register: derived formats register once their
  // own options are in place.
  struct Unregistered {};
  OpalMediaFormat(Unregistered, const PString& fullName, unsigned defaultSessionID,
                  RTP_DataFrame::PayloadTypes rtpPayloadType, const char* encodingName,
                  BOOL needsJitter, unsigned bandwidth, PINDEX frameSize, unsigned frameTime,
                  unsigned clockRate, time_t timeStamp);
  // Enters the register when no format of this name is there.
  void Register() const;

  const OpalMediaOption* FindOption(const PString& name) const;
  OpalMediaOption* FindOption(const PString& name);

private:
  PString name_;
  RTP_DataFrame::PayloadTypes payloadType_ = RTP_DataFrame::IllegalPayloadType;
  PString encodingName_;
  unsigned defaultSessionID_ = 0;
  time_t codecVersionTime_ = 0;
  std::vector<OpalMediaOption> options_;
};

// An audio format: session 1, its bandwidth computed from the frame (bytes per frame × 8 ×
// clock rate / frame time, in unsigned integers), and two more options "Rx Frames Per Packet"
// and "Tx Frames Per Packet" bounded by 1 and the maximum frames per packet.
class OpalAudioFormat : public OpalMediaFormat {
  PCLASSINFO(OpalAudioFormat, OpalMediaFormat);

public:
  OpalAudioFormat(const PString& fullName, RTP_DataFrame::PayloadTypes rtpPayloadType,
                  const char* encodingName, PINDEX frameSize, unsigned frameTime, unsigned rxFrames,
                  unsigned txFrames, unsigned maxFrames = 256, unsigned clockRate = 8000,
                  time_t timeStamp = 0);

  static const PString& RxFramesPerPacketOption();  // "Rx Frames Per Packet"
  static const PString& TxFramesPerPacketOption();  // "Tx Frames Per Packet"

  PObject* Clone() const override { return new OpalAudioFormat(*this); }
};

// Formats in order, one per name.
class OpalMediaFormatList : public PObject {
  PCLASSINFO(OpalMediaFormatList, PObject);

public:
  OpalMediaFormatList() = default;
  OpalMediaFormatList(const OpalMediaFormat& format) { *this += format; }

  // Appends a valid format whose name is not in the list yet (a format already there stays).
  OpalMediaFormatList& operator+=(const OpalMediaFormat& format);
  OpalMediaFormatList& operator+=(const OpalMediaFormatList& formats);
  // Removes the format of that name.
  OpalMediaFormatList& operator-=(const OpalMediaFormat& format);

  PINDEX GetSize() const { return PINDEX(formats_.size()); }
  BOOL IsEmpty() const { return formats_.empty(); }
  void RemoveAll() { formats_.clear(); }
  const OpalMediaFormat& operator[](PINDEX index) const { return formats_[size_t(index)]; }
  std::vector<OpalMediaFormat>::const_iterator begin() const { return formats_.begin(); }
  std::vector<OpalMediaFormat>::const_iterator end() const { return formats_.end(); }

  // The index of the first format whose name matches the pattern; P_MAX_INDEX when none.
  PINDEX FindFormat(const PString& pattern) const;
  BOOL HasFormat(const PString& pattern) const { return FindFormat(pattern) != P_MAX_INDEX; }

  // Removes every format that matches a pattern of the mask.
  void Remove(const PStringArray& mask);
  // Removes every format that matches a pattern of the mask and none of `keep`.
  void Remove(const PStringArray& mask, const PStringArray& keep);
  // Sorts by the first pattern of `order` that each format matches; formats matching the same
  // pattern keep their order among themselves, and those matching none follow in their order.
  void Reorder(const PStringArray& order);

  // Whether the name matches the pattern ("*" for any run of characters, case ignored).
  static bool MatchesPattern(const PString& name, const PString& pattern);

  // The names separated by ",".
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new OpalMediaFormatList(*this); }

private:
  std::vector<OpalMediaFormat> formats_;
};

// The payload types a call has agreed for its formats, by format name. A peer may choose its own
// numbers for the dynamic formats (several of which share the placeholder 96 until then).
// Each entry can also keep the format parameters ("fmtp") the peer gave with it.
class OpalRTPPayloadMap : public PObject {
  PCLASSINFO(OpalRTPPayloadMap, PObject);

public:
  void SetAt(const PString& formatName, RTP_DataFrame::PayloadTypes type,
             const PString& fmtp = PString());
  // IllegalPayloadType when the format has no entry.
  RTP_DataFrame::PayloadTypes GetPayloadType(const PString& formatName) const;
  // Empty when the format has no entry or the peer gave no parameters.
  PString GetFMTP(const PString& formatName) const;
  BOOL Contains(const PString& formatName) const { return entries_.count(formatName) > 0; }
  // Whether some format has this payload type.
  BOOL UsesPayloadType(RTP_DataFrame::PayloadTypes type) const;
  void RemoveAt(const PString& formatName) { entries_.erase(formatName); }
  void RemoveAll() { entries_.clear(); }
  PINDEX GetSize() const { return PINDEX(entries_.size()); }
  BOOL IsEmpty() const { return entries_.empty(); }

  // "<name>=<type>" entries separated by ",".
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new OpalRTPPayloadMap(*this); }

private:
  struct Entry {
    RTP_DataFrame::PayloadTypes type;
    PString fmtp;
  };
  std::map<PString, Entry> entries_;
};
