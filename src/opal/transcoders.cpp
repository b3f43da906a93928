/*
 * Converts media between formats: it finds and builds transcoders from a registry, works out which
 * formats can be reached in one or two steps, and turns converted payloads into RTP frames.
 * ConvertFrames is the packet path; it calls the virtual Convert, which hands whole samples or
 * single codec frames to the concrete codec, then splits and stamps the result. Questions about
 * reachable formats rest on a check of the registered codecs that runs once per process.
 * Transcoders and probes must therefore be registered before the first such question, since later
 * ones are not checked.
 */
#include "opal/transcoders.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>

#include "ptlib/ptime.h"
#include "ptlib/ptrace.h"

// Beside the catalogue's formats and registrations (see mediafmt.cpp).
void OpalLinkCatalogue();

namespace {

// Formats whose codec failed the once-per-process check.
struct CodecCheck {
  std::once_flag once;
  std::vector<PString> unavailable;  // written once, read-only afterwards
};

CodecCheck& GetCodecCheck() {
  static CodecCheck check;
  return check;
}

// Registered during static initialisation, read-only once the check runs.
std::map<PString, OpalCodecProbe>& GetCodecProbes() {
  // A function-local static is built on first use, so registrations from other files work whatever
  // the order of static initialisation.
  static std::map<PString, OpalCodecProbe> probes;
  return probes;
}

// Why the pair's transcoder cannot be set up, empty when it can: its codec's probe's answer, or
// the set-up error of one made for the purpose.
PString CheckPair(const OpalMediaFormatPair& pair) {
  const std::map<PString, OpalCodecProbe>& probes = GetCodecProbes();
  // The input format is looked up first, and the first probe found answers for the whole pair
  // without building a transcoder. For "PCM-16" to a probed codec the first lookup misses and the
  // second decides.
  for (const OpalMediaFormat* format : {&pair.GetInputFormat(), &pair.GetOutputFormat()}) {
    const auto probe = probes.find(format->GetName());
    if (probe != probes.end())
      return probe->second(*format);
  }
  // The trial transcoder is freed on return; only its error text survives.
  std::unique_ptr<OpalTranscoder> transcoder(OpalTranscoderFactory::CreateInstance(pair));
  return transcoder ? transcoder->GetSetUpError() : PString("no transcoder was made");
}

// Checks every registered transcoder once. A codec is a format that can go on the wire (it has
// an encoding name): "PCM-16" is never left out because a codec next to it failed.
const std::vector<PString>& UnavailableCodecs() {
  OpalLinkCatalogue();
  CodecCheck& check = GetCodecCheck();
  // Concurrent first callers wait here until the list is complete, which is why it can be read
  // without a lock afterwards.
  std::call_once(check.once, [&check] {
    for (const OpalMediaFormatPair& pair : OpalTranscoderFactory::GetKeyListInRegistrationOrder()) {
      const PString error = CheckPair(pair);
      if (error.IsEmpty())
        continue;
      // A failure in one direction takes the codec out in both: if only the encoder fails, the
      // decoder is no longer offered either.
      for (const OpalMediaFormat* format : {&pair.GetInputFormat(), &pair.GetOutputFormat()}) {
        const PString& name = format->GetName();
        // When both directions fail, the name is listed and traced once, with the first error.
        if (format->GetEncodingName().IsEmpty() ||
            std::find(check.unavailable.begin(), check.unavailable.end(), name) !=
                check.unavailable.end())
          continue;
        check.unavailable.push_back(name);
        PTRACE(1, "Codec\t" << name << " unavailable: " << error);
      }
    }
  });
  return check.unavailable;
}

// Compares names only, so a payload type negotiated for the format makes no difference.
bool Available(const std::vector<PString>& unavailable, const OpalMediaFormat& format) {
  return std::find(unavailable.begin(), unavailable.end(), format.GetName()) == unavailable.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

OpalCodecProbeRegistration::OpalCodecProbeRegistration(const char* formatName,
                                                       OpalCodecProbe probe) {
  // A second probe for the same name replaces the first.
  GetCodecProbes()[PString(formatName)] = probe;
}

OpalMediaFormatPair::OpalMediaFormatPair(const OpalMediaFormat& inputMediaFormat,
                                         const OpalMediaFormat& outputMediaFormat)
    : inputMediaFormat(inputMediaFormat), outputMediaFormat(outputMediaFormat) {}

// Orders by input format and then by output, so A->B and B->A are different keys.
PObject::Comparison OpalMediaFormatPair::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const OpalMediaFormatPair*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  Comparison c = inputMediaFormat.Compare(other->inputMediaFormat);
  return c != EqualTo ? c : outputMediaFormat.Compare(other->outputMediaFormat);
}

void OpalMediaFormatPair::PrintOn(std::ostream& strm) const {
  strm << inputMediaFormat << "->" << outputMediaFormat;
}

// Commands with the same name are equal, whatever else they carry.
PObject::Comparison OpalMediaCommand::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const OpalMediaCommand*>(&obj);
  return other == nullptr ? PObject::Compare(obj) : GetName().Compare(other->GetName());
}

void OpalMediaCommand::PrintOn(std::ostream& strm) const {
  strm << GetName();
}

// Prints nothing for zero, so a message can append it unconditionally; 3 gives " (3 more left
// out)".
std::ostream& operator<<(std::ostream& strm, const OpalLeftOut& leftOut) {
  if (leftOut.count > 0)
    strm << " (" << leftOut.count << " more left out)";
  return strm;
}

// ---------------------------------------------------------------------------------------------

OpalTranscoder::OpalTranscoder(const OpalMediaFormat& inputMediaFormat,
                               const OpalMediaFormat& outputMediaFormat)
    : OpalMediaFormatPair(inputMediaFormat, outputMediaFormat) {
  UpdateOutputPayloadType();
}

void OpalTranscoder::UpdateOutputPayloadType() {
  // The call's map wins over the format's own number. A value above MaxPayloadType counts as no
  // number in either place.
  RTP_DataFrame::PayloadTypes type = payloadTypeMap.GetPayloadType(outputMediaFormat.GetName());
  if (type > RTP_DataFrame::MaxPayloadType)
    type = outputMediaFormat.GetPayloadType();
  // A format without a payload type of its own still gives frames a valid field.
  outputPayloadType = type > RTP_DataFrame::MaxPayloadType ? RTP_DataFrame::MaxPayloadType : type;
}

void OpalTranscoder::SetRTPPayloadMap(const OpalRTPPayloadMap& map) {
  payloadTypeMap = map;
  UpdateOutputPayloadType();
}

// Accepts only a format that compares equal to the present one, and takes over its details. The
// payload type is worked out again because it may be among them.
BOOL OpalTranscoder::UpdateOutputMediaFormat(const OpalMediaFormat& mediaFormat) {
  if (mediaFormat != outputMediaFormat)
    return FALSE;
  outputMediaFormat = mediaFormat;
  UpdateOutputPayloadType();
  return TRUE;
}

BOOL OpalTranscoder::ExecuteCommand(const OpalMediaCommand&) {
  return FALSE;
}

// Turns an output byte offset into timestamp units. With 10-byte frames lasting 80 units, 20 bytes
// give 20 * 80 / 10 = 160. The 64-bit product cannot overflow on the way, and a format without a
// frame size gives 0.
DWORD OpalTranscoder::OutputTime(PINDEX bytes) const {
  const PUInt64 frameSize = PUInt64(std::max<PINDEX>(outputMediaFormat.GetFrameSize(), 0));
  if (frameSize == 0)
    return 0;
  return DWORD(PUInt64(bytes) * outputMediaFormat.GetFrameTime() / frameSize);
}

// Lets one failure message through per second and counts the rest. Failures at 0, 300, 900 and
// 1000 ms trace the first, count two, and trace the last with leftOut 2. When the result is false,
// leftOut is not written.
bool OpalTranscoder::AllowFailureTrace(unsigned& leftOut) {
  std::lock_guard<std::mutex> lock(failureMutex);
  const PInt64 now = PClock::TickMilliseconds();
  if (failureTraced && now - lastFailureTrace < 1000) {
    ++failuresLeftOut;
    return false;
  }
  leftOut = failuresLeftOut;
  failuresLeftOut = 0;
  lastFailureTrace = now;
  failureTraced = true;
  return true;
}

// Converts the whole input into the first frame, then moves what exceeds the size limit into
// further frames. The caller may pass the same list again, as its frames are reused. After FALSE
// the frames have not been stamped and must not be used.
BOOL OpalTranscoder::ConvertFrames(const RTP_DataFrame& input, RTP_DataFrameList& output) {
  if (output.GetSize() == 0)
    output.Append(new RTP_DataFrame(0));
  RTP_DataFrame& first = output[0];
  if (!Convert(input, first))
    return FALSE;

  const PINDEX total = first.GetPayloadSize();
  // Pieces are whole output units. With 100 bytes, a limit of 48 and a unit of 10, the chunk is 40
  // and the pieces are 40, 40 and 20. A unit larger than the limit still goes out whole.
  PINDEX chunk = total;
  if (maxOutputSize > 0 && total > maxOutputSize)
    chunk = std::max(outputUnitBytes, maxOutputSize / outputUnitBytes * outputUnitBytes);
  // Rounded up for a shorter last piece; an empty result still keeps one frame.
  const PINDEX count = chunk > 0 ? (total + chunk - 1) / chunk : 1;
  // Frames left from an earlier, larger packet would otherwise be taken for output of this one.
  while (output.GetSize() > std::max<PINDEX>(count, 1))
    output.RemoveTail();
  while (output.GetSize() < count)
    output.Append(new RTP_DataFrame(0));

  const DWORD timestamp = input.GetTimestamp();
  // The later pieces first: they are copied out of the first frame before it is cut.
  for (PINDEX i = count - 1; i >= 1; --i) {
    RTP_DataFrame& piece = output[i];
    const PINDEX offset = i * chunk;
    const PINDEX size = std::min(chunk, total - offset);
    piece.SetPayloadSize(size);
    std::memcpy(piece.GetPayloadPtr(), first.GetPayloadPtr() + offset, size_t(size));
    piece.SetTimestamp(timestamp + OutputTime(offset));
    // Only the first piece takes the input's marker, so one marked packet does not become several.
    piece.SetMarker(FALSE);
    piece.SetPayloadType(outputPayloadType);
  }
  if (count > 1)
    first.SetPayloadSize(chunk);
  first.SetTimestamp(timestamp);
  first.SetMarker(input.GetMarker());
  first.SetPayloadType(outputPayloadType);
  return TRUE;
}

// The caller owns the result. Null means either that no such transcoder is registered or that its
// set-up failed; only the second is traced here.
OpalTranscoder* OpalTranscoder::Create(const OpalMediaFormat& srcFormat,
                                       const OpalMediaFormat& dstFormat) {
  OpalLinkCatalogue();
  OpalTranscoder* transcoder =
      OpalTranscoderFactory::CreateInstance(OpalMediaFormatPair(srcFormat, dstFormat));
  if (transcoder == nullptr)
    return nullptr;
  const PString error = transcoder->GetSetUpError();
  if (!error.IsEmpty()) {
    PTRACE(2, "Codec\tNo transcoder " << srcFormat << "->" << dstFormat << ": " << error);
    delete transcoder;
    return nullptr;
  }
  // The caller's formats may carry what the call negotiated (a payload type).
  transcoder->inputMediaFormat = srcFormat;
  // Goes through the update method so that the payload type follows the new format; the input
  // format above has nothing derived from it here.
  transcoder->UpdateOutputMediaFormat(dstFormat);
  return transcoder;
}

// Looks for a single format in the middle and takes the first in registration order. It does not
// test for a direct transcoder, and on FALSE intermediateFormat is left as it was.
BOOL OpalTranscoder::FindIntermediateFormat(const OpalMediaFormat& srcFormat,
                                            const OpalMediaFormat& dstFormat,
                                            OpalMediaFormat& intermediateFormat) {
  const std::vector<PString>& unavailable = UnavailableCodecs();
  if (!Available(unavailable, srcFormat) || !Available(unavailable, dstFormat))
    return FALSE;
  for (const OpalMediaFormatPair& pair : OpalTranscoderFactory::GetKeyListInRegistrationOrder()) {
    const OpalMediaFormat& middle = pair.GetOutputFormat();
    // A middle equal to either end would not be a step between them.
    if (pair.GetInputFormat() != srcFormat || middle == srcFormat || middle == dstFormat ||
        !Available(unavailable, middle))
      continue;
    if (OpalTranscoderFactory::IsRegistered(OpalMediaFormatPair(middle, dstFormat))) {
      intermediateFormat = middle;
      return TRUE;
    }
  }
  return FALSE;
}

OpalMediaFormatList OpalTranscoder::GetPossibleFormats(const OpalMediaFormatList& formats) {
  const std::vector<PString>& unavailable = UnavailableCodecs();
  const auto pairs = OpalTranscoderFactory::GetKeyListInRegistrationOrder();
  // The formats one transcoder away from `from`, in registration order.
  auto next = [&](const OpalMediaFormat& from) {
    std::vector<OpalMediaFormat> out;
    for (const OpalMediaFormatPair& pair : pairs)
      if (pair.GetInputFormat() == from && Available(unavailable, pair.GetOutputFormat()))
        out.push_back(pair.GetOutputFormat());
    return out;
  };

  // The result starts with the given formats themselves, followed for each by what one conversion
  // reaches and then two. An unavailable codec is dropped as a middle step too, since next()
  // filters every output.
  OpalMediaFormatList possible;
  for (const OpalMediaFormat& format : formats)
    if (Available(unavailable, format))
      possible += format;
  for (const OpalMediaFormat& format : formats) {
    if (!Available(unavailable, format))
      continue;
    const std::vector<OpalMediaFormat> direct = next(format);
    for (const OpalMediaFormat& one : direct)
      possible += one;
    for (const OpalMediaFormat& one : direct)
      for (const OpalMediaFormat& two : next(one))
        possible += two;
  }
  return possible;
}

// The first call may run the check of all codecs. TRUE means only that no check failed: a format
// nobody registered also passes.
BOOL OpalTranscoder::IsAvailable(const OpalMediaFormat& format) {
  return Available(UnavailableCodecs(), format);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Euclid's method: for 12 and 8 the remainders are 4 and then 0, giving 4.
unsigned Gcd(unsigned a, unsigned b) {
  while (b != 0) {
    unsigned t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

// Zero bits become 1, which keeps the divisions in Convert valid. The output unit for 16 bits is
// 16 / 8 = 2 bytes; for 12 bits it is 12 / 4 = 3 bytes, holding two samples.
OpalStreamedTranscoder::OpalStreamedTranscoder(const OpalMediaFormat& inputMediaFormat,
                                               const OpalMediaFormat& outputMediaFormat,
                                               unsigned inputBits, unsigned outputBits)
    : OpalTranscoder(inputMediaFormat, outputMediaFormat),
      inputBitsPerSample(inputBits > 0 ? inputBits : 1),
      outputBitsPerSample(outputBits > 0 ? outputBits : 1) {
  // The fewest output bytes that hold whole samples: lcm(bits, 8) / 8.
  SetOutputUnit(PINDEX(outputBitsPerSample / Gcd(outputBitsPerSample, 8)));
}

PINDEX OpalStreamedTranscoder::GetOptimalDataFrameSize(BOOL input) const {
  constexpr unsigned kOptimalSamples = 160;
  // Adding 7 rounds up to whole bytes: 160 samples of 3 bits are 480 bits, or 60 bytes.
  return PINDEX(((input ? inputBitsPerSample : outputBitsPerSample) * kOptimalSamples + 7) / 8);
}

BOOL OpalStreamedTranscoder::Convert(const RTP_DataFrame& input, RTP_DataFrame& output) {
  // Bits short of a whole sample are ignored: 5 bytes of 16-bit input make 2 samples. The output
  // size is rounded up instead, so 2 samples of 4 bits take 1 byte.
  const unsigned samples = unsigned(PUInt64(input.GetPayloadSize()) * 8 / inputBitsPerSample);
  output.SetPayloadSize(PINDEX((PUInt64(samples) * outputBitsPerSample + 7) / 8));
  // ConvertSamples is thus never called with nothing to convert.
  if (samples == 0)
    return TRUE;
  return ConvertSamples(input.GetPayloadPtr(), samples, output.GetPayloadPtr());
}

// ---------------------------------------------------------------------------------------------

OpalFramedTranscoder::OpalFramedTranscoder(const OpalMediaFormat& inputMediaFormat,
                                           const OpalMediaFormat& outputMediaFormat,
                                           PINDEX inputBytesPerFrame, PINDEX outputBytesPerFrame)
    : OpalTranscoder(inputMediaFormat, outputMediaFormat),
      inputBytesPerFrame(inputBytesPerFrame > 0 ? inputBytesPerFrame : 1),
      outputBytesPerFrame(outputBytesPerFrame > 0 ? outputBytesPerFrame : 1) {
  // The parameter hides the field of the same name; this-> picks the field, which is at least 1.
  SetOutputUnit(this->outputBytesPerFrame);
}

PINDEX OpalFramedTranscoder::GetOptimalDataFrameSize(BOOL input) const {
  return input ? inputBytesPerFrame : outputBytesPerFrame;
}

BOOL OpalFramedTranscoder::Convert(const RTP_DataFrame& input, RTP_DataFrame& output) {
  PINDEX left = input.GetPayloadSize();
  // An empty packet still yields one full frame of zeros, which is silence in linear PCM.
  if (left == 0) {
    output.SetPayloadSize(outputBytesPerFrame);
    std::memset(output.GetPayloadPtr(), 0, size_t(outputBytesPerFrame));
    return TRUE;
  }

  const BYTE* in = input.GetPayloadPtr();
  // Room for whole frames; frames shorter than a whole one (silence descriptions) may need
  // more, which is added as they come.
  output.SetPayloadSize((left + inputBytesPerFrame - 1) / inputBytesPerFrame * outputBytesPerFrame);
  PINDEX produced = 0;
  while (left > 0) {
    // For 25 input bytes in 10-byte frames there is room for 3 output frames. If the codec uses
    // fewer bytes per round, more rounds follow and the room grows one frame at a time.
    if (output.GetPayloadSize() - produced < outputBytesPerFrame)
      output.SetPayloadSize(produced + outputBytesPerFrame);
    // Both lengths go in as limits and come back as what was used and made. The last offer may be
    // shorter than a frame.
    PINDEX consumed = std::min(left, inputBytesPerFrame);
    const PINDEX offered = consumed;
    PINDEX created = outputBytesPerFrame;
    // The output pointer is fetched anew each round, since resizing the payload may move it.
    if (!ConvertFrame(in, consumed, output.GetPayloadPtr() + produced, created))
      return FALSE;
    // Using nothing would loop forever, using more than offered would run past the input, and a
    // created size out of range would break the count of bytes written.
    if (consumed <= 0 || consumed > offered || created < 0 || created > outputBytesPerFrame) {
      unsigned leftOut = 0;
      PTRACE_IF(1, AllowFailureTrace(leftOut),
                "Codec\t" << *this << " used " << consumed << " of " << offered
                          << " bytes and made " << created << ": packet dropped"
                          << OpalLeftOut{leftOut});
      return FALSE;
    }
    in += consumed;
    left -= consumed;
    produced += created;
  }
  // Trims the unused room. A round may make 0 bytes, so the payload can end up empty.
  output.SetPayloadSize(produced);
  return TRUE;
}
