// Transcoders: objects that turn RTP frames of one media format into frames of another, found
// in a factory by the (input, output) pair of format names.
//
// Every codec here is registered both ways against "PCM-16" and nothing else, so two codecs
// meet through "PCM-16" as an intermediate format, and what a call can offer is the formats it
// has plus everything one or two transcoders away (GetPossibleFormats).
//
// Conversion of one packet (ConvertFrames): the output frames keep the input's timestamp and
// marker and carry the output format's payload type, or the one the payload map gives for it.
// Output longer than the maximum output size is cut into several frames at whole output units
// (a codec frame; a whole number of samples on a byte boundary), each stamped the time of its
// first unit later; only the first keeps the marker.
//
// A transcoder whose set-up failed (its codec cannot be started) is never handed out by Create.
// The first time a program asks what can be offered, each registered transcoder is made once as
// a check; a codec that fails either way is left out of what GetPossibleFormats gives, so a call
// neither offers nor accepts it, and is traced once at level 1 ("Codec\t<name> unavailable:
// <status>", or the probe's reason). A codec with a probe (OpalCodecProbe) is asked instead of
// made: its coder opens a library, which asking what a call can offer must not load.
//
// Failures of single packets are traced at most once a second per transcoder, with the number
// left out since: a peer that sends garbage must not flood the trace.
#pragma once

#include <mutex>

#include "opal/mediafmt.h"
#include "ptlib/factory.h"
#include "ptlib/notifier.h"

class OpalMediaFormatPair : public PObject {
  PCLASSINFO(OpalMediaFormatPair, PObject);

public:
  OpalMediaFormatPair(const OpalMediaFormat& inputMediaFormat,
                      const OpalMediaFormat& outputMediaFormat);

  // By input name, then output name.
  Comparison Compare(const PObject& obj) const override;
  // "<input>-><output>".
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new OpalMediaFormatPair(*this); }

  const OpalMediaFormat& GetInputFormat() const { return inputMediaFormat; }
  const OpalMediaFormat& GetOutputFormat() const { return outputMediaFormat; }

protected:
  OpalMediaFormat inputMediaFormat;
  OpalMediaFormat outputMediaFormat;
};

// A request passed along a media path (for codecs that can act on one); the name says what.
class OpalMediaCommand : public PObject {
  PCLASSINFO(OpalMediaCommand, PObject);

public:
  explicit OpalMediaCommand(const PString& name) : name_(name) {}
  virtual PString GetName() const { return name_; }
  Comparison Compare(const PObject& obj) const override;
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new OpalMediaCommand(*this); }

private:
  PString name_;
};

class OpalTranscoder;
typedef PFactory<OpalTranscoder, OpalMediaFormatPair> OpalTranscoderFactory;

// Answers the check for the transcoders of one codec format without making them: empty when
// they can be set up, else why not.
using OpalCodecProbe = PString (*)(const OpalMediaFormat& codec);

// Made beside the codec's registrations; the last probe registered for a name holds.
class OpalCodecProbeRegistration {
public:
  OpalCodecProbeRegistration(const char* formatName, OpalCodecProbe probe);
};

class OpalTranscoder : public OpalMediaFormatPair {
  PCLASSINFO(OpalTranscoder, OpalMediaFormatPair);

public:
  OpalTranscoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat);

  // Bytes of input (input TRUE) or output the transcoder works on best at a time.
  virtual PINDEX GetOptimalDataFrameSize(BOOL input) const = 0;

  // Converts one packet into the list, which owns its frames and is reused from call to call
  // (one frame, or several when the output is cut at the maximum output size). FALSE when the
  // packet could not be converted; the list then holds nothing usable.
  virtual BOOL ConvertFrames(const RTP_DataFrame& input, RTP_DataFrameList& output);
  // Converts the payload of one packet into the payload of one frame.
  virtual BOOL Convert(const RTP_DataFrame& input, RTP_DataFrame& output) = 0;

  // Takes a new output format of the same name (a negotiated payload type, changed options);
  // FALSE for another format.
  virtual BOOL UpdateOutputMediaFormat(const OpalMediaFormat& mediaFormat);
  // No codec here acts on commands: FALSE.
  virtual BOOL ExecuteCommand(const OpalMediaCommand& command);
  void SetCommandNotifier(const PNotifier& notifier) { commandNotifier = notifier; }
  const PNotifier& GetCommandNotifier() const { return commandNotifier; }

  void SetRTPPayloadMap(const OpalRTPPayloadMap& map);
  // 0 (the default): no limit.
  void SetMaxOutputSize(PINDEX size) { maxOutputSize = size > 0 ? size : 0; }
  PINDEX GetMaxOutputSize() const { return maxOutputSize; }
  // The payload type the output frames carry.
  RTP_DataFrame::PayloadTypes GetOutputPayloadType() const { return outputPayloadType; }

  // Empty when the transcoder is ready to convert; otherwise why not (for a codec of the kit,
  // the status name of the failed set-up step).
  virtual PString GetSetUpError() const { return PString(); }

  // A new transcoder for the pair; NULL when none is registered or its set-up failed.
  static OpalTranscoder* Create(const OpalMediaFormat& srcFormat, const OpalMediaFormat& dstFormat);
  // A format with transcoders registered from src to it and from it to dst (src and dst
  // themselves excluded, and codecs that failed their check); FALSE when there is none.
  static BOOL FindIntermediateFormat(const OpalMediaFormat& srcFormat,
                                     const OpalMediaFormat& dstFormat,
                                     OpalMediaFormat& intermediateFormat);
  // The formats given plus every format one transcoder away from one of them, or two through an
  // intermediate format, in the order of registration; codecs that failed their check are left
  // out, also when given.
  static OpalMediaFormatList GetPossibleFormats(const OpalMediaFormatList& formats);
  // Whether the format passed the check (formats that no transcoder touches pass).
  static BOOL IsAvailable(const OpalMediaFormat& format);

protected:
  // How the output is cut at the maximum output size: the bytes of one unit, and the clock units
  // that a byte count of output spans.
  void SetOutputUnit(PINDEX bytes) { outputUnitBytes = bytes > 0 ? bytes : 1; }
  DWORD OutputTime(PINDEX bytes) const;

  // Failure traces: TRUE when this one may be traced, with `leftOut` the number suppressed
  // since the last one traced. Each transcoder keeps its own count.
  bool AllowFailureTrace(unsigned& leftOut);

  PINDEX maxOutputSize = 0;
  OpalRTPPayloadMap payloadTypeMap;
  PNotifier commandNotifier;

private:
  void UpdateOutputPayloadType();

  RTP_DataFrame::PayloadTypes outputPayloadType;
  PINDEX outputUnitBytes = 1;

  std::mutex failureMutex;
  PInt64 lastFailureTrace = 0;
  bool failureTraced = false;
  unsigned failuresLeftOut = 0;
};

// Writes " (<n> more left out)" when n is not 0: the tail of a rate-limited failure trace.
struct OpalLeftOut {
  unsigned count;
};
std::ostream& operator<<(std::ostream& strm, const OpalLeftOut& leftOut);

// Sample by sample: whole samples of inputBits become samples of outputBits. Bits at the end of
// a packet short of a whole sample are dropped; a last partial output byte is zero-filled. The
// optimal block is 160 samples (20 ms at 8000 Hz).
class OpalStreamedTranscoder : public OpalTranscoder {
  PCLASSINFO(OpalStreamedTranscoder, OpalTranscoder);

public:
  OpalStreamedTranscoder(const OpalMediaFormat& inputMediaFormat,
                         const OpalMediaFormat& outputMediaFormat, unsigned inputBits,
                         unsigned outputBits);

  PINDEX GetOptimalDataFrameSize(BOOL input) const override;
  BOOL Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override;

protected:
  // Converts `samples` whole samples: the input holds at least their bits, the output has room
  // for theirs rounded up to a byte.
  virtual BOOL ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) = 0;

  unsigned inputBitsPerSample;
  unsigned outputBitsPerSample;
};

// Frame by frame, through ConvertFrame: each call is given the bytes left in the packet (at most
// one input frame) as `consumed` and room for one output frame as `created`, and says how many
// it used and made; the packet advances by those. One frame that fails fails the packet, and so
// does a frame that uses no input or claims more than it was given. An empty packet gives one
// output frame of zeros.
class OpalFramedTranscoder : public OpalTranscoder {
  PCLASSINFO(OpalFramedTranscoder, OpalTranscoder);

public:
  OpalFramedTranscoder(const OpalMediaFormat& inputMediaFormat,
                       const OpalMediaFormat& outputMediaFormat, PINDEX inputBytesPerFrame,
                       PINDEX outputBytesPerFrame);

  PINDEX GetOptimalDataFrameSize(BOOL input) const override;
  BOOL Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override;

  virtual BOOL ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output, PINDEX& created) = 0;

protected:
  PINDEX inputBytesPerFrame;
  PINDEX outputBytesPerFrame;
};
