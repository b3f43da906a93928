#include "ptlib/wavfile.h"

#include <cstring>
#include <string>

#include "ptlib/ptrace.h"

namespace {

constexpr off_t kRiffHeader = 12;    // "RIFF", length, "WAVE"
constexpr off_t kChunkHeader = 8;    // tag, length
constexpr uint32_t kFmtLength = 16;  // the "fmt " fields without extension
constexpr uint32_t kMaxExtension = 0x10000;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void EncodeFmt(const PWAV::FMTChunk& f, uint8_t* p) {
  Put16(p, f.format);
  Put16(p + 2, f.numChannels);
  Put32(p + 4, f.sampleRate);
  Put32(p + 8, f.bytesPerSec);
  Put16(p + 12, f.blockAlign);
  Put16(p + 14, f.bitsPerSample);
}

void FillPcm(PWAV::FMTChunk& h, PBYTEArray& ext, uint16_t channels) {
  h.length = kFmtLength;
  h.format = 1;
  h.numChannels = channels;
  h.sampleRate = 8000;
  h.bitsPerSample = 16;
  h.blockAlign = static_cast<uint16_t>(2 * channels);
  h.bytesPerSec = 8000u * h.blockAlign;
  ext.SetSize(0);
}

// The library's handlers, each registered by code and by name; a new object per request.
PWAVFileFormatByIDFactory::Worker<PWAVFileFormatPCM> pcmById(1);
PWAVFileFormatByFormatFactory::Worker<PWAVFileFormatPCM> pcmByName(PCaselessString("PCM-16"));
PWAVFileFormatByIDFactory::Worker<PWAVFileFormatPCMStereo> stereoById(PWAVFile::fmt_PCMStereo);
PWAVFileFormatByFormatFactory::Worker<PWAVFileFormatPCMStereo>
    stereoByName(PCaselessString("PCM-16-Stereo"));

}  // namespace

// ---------------------------------------------------------------------------------------------
// Format handlers

void PWAVFileFormat::UpdateHeader(PWAV::FMTChunk&, PBYTEArray&) {}
BOOL PWAVFileFormat::WriteExtraChunks(PWAVFile&) {
  return TRUE;
}
BOOL PWAVFileFormat::ReadExtraChunks(PWAVFile&) {
  return TRUE;
}
void PWAVFileFormat::OnStart() {}
void PWAVFileFormat::OnStop() {}

BOOL PWAVFileFormat::Read(PWAVFile& file, void* buf, PINDEX& len) {
  if (!file.RawRead(buf, len))
    return FALSE;
  len = file.GetLastReadCount();
  return TRUE;
}

BOOL PWAVFileFormat::Write(PWAVFile& file, const void* buf, PINDEX& len) {
  if (!file.RawWrite(buf, len))
    return FALSE;
  len = file.GetLastWriteCount();
  return TRUE;
}

void PWAVFileFormatPCM::CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader) {
  FillPcm(header, extendedHeader, 1);
}

void PWAVFileFormatPCMStereo::CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader) {
  FillPcm(header, extendedHeader, 2);
}

// ---------------------------------------------------------------------------------------------
// PWAVFile

PWAVFile::PWAVFile(unsigned format) : wantedFormat_(format) {}

PWAVFile::PWAVFile(const PString& name, OpenMode mode, int opts, unsigned format)
    : wantedFormat_(format) {
  Open(name, mode, opts);
}

PWAVFile::PWAVFile(const PString& format, const PString& name, OpenMode mode, int opts)
    : wantedFormat_(fmt_NotKnown), wantedFormatName_(format) {
  Open(name, mode, opts);
}

PWAVFile::~PWAVFile() {
  if (IsOpen())
    Close();
  delete formatHandler_;
}

void PWAVFile::SelectFormat(PWAVFileFormat* handler) {
  delete formatHandler_;
  formatHandler_ = handler;
}

BOOL PWAVFile::SetFormat(unsigned format) {
  if (IsOpen())
    return FALSE;
  if (!PWAVFileFormatByIDFactory::IsRegistered(format))
    return FALSE;
  wantedFormat_ = format;
  wantedFormatName_ = PCaselessString();
  return TRUE;
}

BOOL PWAVFile::SetFormat(const PString& format) {
  if (IsOpen())
    return FALSE;
  if (!PWAVFileFormatByFormatFactory::IsRegistered(PCaselessString(format)))
    return FALSE;
  wantedFormat_ = fmt_NotKnown;
  wantedFormatName_ = format;
  return TRUE;
}

unsigned PWAVFile::GetFormat() const {
  return isValidWAV_ ? fmt_.format : unsigned(fmt_NotKnown);
}

PString PWAVFile::GetFormatString() const {
  return formatHandler_ != nullptr ? formatHandler_->GetFormatString() : PString();
}

BOOL PWAVFile::Open(const PString& name, OpenMode mode, int opts) {
  if (IsOpen())
    Close();
  SetFilePath(name);
  return Open(mode, opts);
}

BOOL PWAVFile::Open(OpenMode mode, int opts) {
  if (IsOpen())
    Close();
  isValidWAV_ = false;
  headerDirty_ = false;
  writing_ = false;
  headerError_ = PString();
  dataOffset_ = dataLength_ = dataLengthOffset_ = 0;
  fmtOffset_ = kRiffHeader + kChunkHeader;
  fmt_ = PWAV::FMTChunk();
  extendedHeader_.SetSize(0);
  SelectFormat(nullptr);

  if (!PFile::Open(mode, opts))
    return FALSE;

  BOOL ok;
  if (mode == ReadOnly || (mode == ReadWrite && PFile::GetLength() > 0))
    ok = ReadHeader();
  else
    ok = WriteHeader();
  if (!ok) {
    PFile::Close();
    return FALSE;
  }
  isValidWAV_ = true;
  writing_ = mode != ReadOnly;
  if (formatHandler_ != nullptr)
    formatHandler_->OnStart();
  return TRUE;
}

BOOL PWAVFile::HeaderFailure(const char* reason) {
  headerError_ = PString("Invalid WAV file \"") + GetFilePath() + "\": " + reason;
  PTRACE(2, "WAV\t" << headerError_);
  return SetErrorValues(ProtocolFailure, 0);
}

PString PWAVFile::GetErrorText(ErrorGroup group) const {
  if (!headerError_.IsEmpty())
    return headerError_;
  return PFile::GetErrorText(group);
}

// Exactly len bytes of the file from pos, read past the sample limits of Read.
BOOL PWAVFile::ReadAt(off_t pos, void* buf, PINDEX len) {
  if (!PFile::SetPosition(pos))
    return FALSE;
  PINDEX done = 0;
  while (done < len) {
    if (!PFile::Read(static_cast<char*>(buf) + done, len - done))
      return FALSE;
    done += PFile::GetLastReadCount();
  }
  return TRUE;
}

// Walks the chunks: every one must lie inside the file; "fmt " must hold at least its 16
// bytes; the data chunk's samples must all be there.
BOOL PWAVFile::ReadHeader() {
  const off_t fileLength = PFile::GetLength();
  uint8_t riff[kRiffHeader];
  if (fileLength < kRiffHeader || !ReadAt(0, riff, kRiffHeader))
    return HeaderFailure("shorter than a RIFF header");
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return HeaderFailure("not a RIFF WAVE file");

  bool haveFmt = false, haveData = false;
  off_t pos = kRiffHeader;
  while (pos + kChunkHeader <= fileLength && !(haveFmt && haveData)) {
    uint8_t chunk[kChunkHeader];
    if (!ReadAt(pos, chunk, kChunkHeader))
      return HeaderFailure("unreadable chunk header");
    const uint32_t length = Get32(chunk + 4);
    const off_t body = pos + kChunkHeader;
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (static_cast<off_t>(length) > fileLength - body)
        return HeaderFailure("the data chunk runs past the end of the file");
      dataOffset_ = body;
      dataLength_ = length;
      dataLengthOffset_ = pos + 4;
      haveData = true;
    } else if (static_cast<off_t>(length) > fileLength - body) {
      return HeaderFailure("a chunk runs past the end of the file");
    } else if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < kFmtLength)
        return HeaderFailure("the fmt chunk is too short");
      if (length - kFmtLength > kMaxExtension)
        return HeaderFailure("the fmt chunk is too long");
      uint8_t f[kFmtLength];
      if (!ReadAt(body, f, kFmtLength))
        return HeaderFailure("unreadable fmt chunk");
      fmtOffset_ = body;
      fmt_.length = length;
      fmt_.format = Get16(f);
      fmt_.numChannels = Get16(f + 2);
      fmt_.sampleRate = Get32(f + 4);
      fmt_.bytesPerSec = Get32(f + 8);
      fmt_.blockAlign = Get16(f + 12);
      fmt_.bitsPerSample = Get16(f + 14);
      extendedHeader_.SetSize(length - kFmtLength);
      if (length > kFmtLength &&
          !ReadAt(body + kFmtLength, extendedHeader_.GetPointer(), length - kFmtLength))
        return HeaderFailure("unreadable fmt chunk");
      haveFmt = true;
    }
    pos = body + length + (length & 1);  // chunks are padded to an even length
  }
  if (!haveFmt)
    return HeaderFailure("no fmt chunk");
  if (!haveData)
    return HeaderFailure("no data chunk");
  if (fmt_.numChannels == 0 || fmt_.sampleRate == 0 || fmt_.bitsPerSample == 0 ||
      fmt_.blockAlign == 0)
    return HeaderFailure("the fmt chunk gives no channels, rate or sample size");

  SelectFormat(PWAVFileFormatByIDFactory::CreateInstance(fmt_.format));
  if (formatHandler_ != nullptr && !formatHandler_->ReadExtraChunks(*this))
    return HeaderFailure("the format's own chunks are unreadable");
  return PFile::SetPosition(dataOffset_);
}

BOOL PWAVFile::WriteHeader() {
  PWAVFileFormat* handler = wantedFormatName_.IsEmpty()
                                ? PWAVFileFormatByIDFactory::CreateInstance(wantedFormat_)
                                : PWAVFileFormatByFormatFactory::CreateInstance(wantedFormatName_);
  if (handler == nullptr) {
    headerError_ = PString("No WAV format handler for ") +
                   (wantedFormatName_.IsEmpty() ? PString(std::to_string(wantedFormat_).c_str())
                                                : PString("\"") + wantedFormatName_ + "\"");
    return SetErrorValues(BadParameter, 0);
  }
  SelectFormat(handler);
  fmt_ = PWAV::FMTChunk();
  formatHandler_->CreateHeader(fmt_, extendedHeader_);
  fmt_.length = kFmtLength + static_cast<uint32_t>(extendedHeader_.GetSize());

  uint8_t head[kRiffHeader + kChunkHeader + kFmtLength];
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a RIFF id is 4 bytes, no NUL
  std::memcpy(head, "RIFF", 4);
  Put32(head + 4, 0);  // set on closing
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a RIFF id is 4 bytes, no NUL
  std::memcpy(head + 8, "WAVE", 4);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a RIFF id is 4 bytes, no NUL
  std::memcpy(head + 12, "fmt ", 4);
  Put32(head + 16, fmt_.length);
  EncodeFmt(fmt_, head + 20);
  if (!PFile::SetLength(0) || !PFile::SetPosition(0) || !PFile::Write(head, sizeof(head)))
    return FALSE;
  if (extendedHeader_.GetSize() > 0 &&
      !PFile::Write(extendedHeader_.GetPointer(), extendedHeader_.GetSize()))
    return FALSE;
  if ((extendedHeader_.GetSize() & 1) != 0 && !PFile::Write("", 1))
    return FALSE;
  if (!formatHandler_->WriteExtraChunks(*this))
    return FALSE;
  uint8_t data[kChunkHeader];
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a RIFF id is 4 bytes, no NUL
  std::memcpy(data, "data", 4);
  Put32(data + 4, 0);
  dataLengthOffset_ = PFile::GetPosition() + 4;
  if (!PFile::Write(data, sizeof(data)))
    return FALSE;
  dataOffset_ = PFile::GetPosition();
  dataLength_ = 0;
  headerDirty_ = true;
  return TRUE;
}

// Rewrites the RIFF length, the fmt chunk's fields and the data chunk's length.
BOOL PWAVFile::UpdateHeader() {
  if (formatHandler_ != nullptr)
    formatHandler_->UpdateHeader(fmt_, extendedHeader_);
  const off_t fileLength = PFile::GetLength();
  uint8_t b[4];
  uint8_t f[kFmtLength];
  EncodeFmt(fmt_, f);
  Put32(b, static_cast<uint32_t>(fileLength - kChunkHeader));
  BOOL ok = PFile::SetPosition(4) && PFile::Write(b, 4);
  ok = ok && PFile::SetPosition(fmtOffset_) && PFile::Write(f, kFmtLength);
  Put32(b, static_cast<uint32_t>(dataLength_));
  ok = ok && PFile::SetPosition(dataLengthOffset_) && PFile::Write(b, 4);
  return ok;
}

BOOL PWAVFile::Close() {
  if (!IsOpen())
    return PFile::Close();
  BOOL ok = TRUE;
  if (formatHandler_ != nullptr && isValidWAV_)
    formatHandler_->OnStop();
  if (headerDirty_ && writing_)
    ok = UpdateHeader();
  headerDirty_ = false;
  writing_ = false;
  return PFile::Close() && ok;
}

BOOL PWAVFile::RawRead(void* buf, PINDEX len) {
  return PFile::Read(buf, len);
}

BOOL PWAVFile::RawWrite(const void* buf, PINDEX len) {
  return PFile::Write(buf, len);
}

BOOL PWAVFile::Read(void* buf, PINDEX len) {
  lastReadCount = 0;
  if (!IsOpen() || !isValidWAV_)
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  if (len <= 0)
    return FALSE;
  const off_t pos = PFile::GetPosition() - dataOffset_;
  if (pos < 0 || pos >= dataLength_)
    return FALSE;  // the end of the samples: no error, nothing read
  if (static_cast<off_t>(len) > dataLength_ - pos)
    len = static_cast<PINDEX>(dataLength_ - pos);
  BOOL ok = formatHandler_ != nullptr ? formatHandler_->Read(*this, buf, len)
                                      : RawRead(buf, len) && (len = GetLastReadCount(), true);
  lastReadCount = ok ? len : 0;
  return ok && len > 0;
}

BOOL PWAVFile::Write(const void* buf, PINDEX len) {
  lastWriteCount = 0;
  if (!IsOpen() || !isValidWAV_ || !writing_)
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  const off_t pos = PFile::GetPosition() - dataOffset_;
  if (pos < 0)
    return SetErrorValues(BadParameter, EINVAL, LastWriteError);
  BOOL ok = formatHandler_ != nullptr ? formatHandler_->Write(*this, buf, len)
                                      : RawWrite(buf, len) && (len = GetLastWriteCount(), true);
  lastWriteCount = ok ? len : 0;
  if (ok && pos + static_cast<off_t>(len) > dataLength_)
    dataLength_ = pos + len;
  headerDirty_ = true;
  return ok;
}

off_t PWAVFile::GetLength() const {
  return isValidWAV_ ? dataLength_ : 0;
}

BOOL PWAVFile::SetLength(off_t len) {
  if (!IsOpen() || !isValidWAV_ || !writing_)
    return SetErrorValues(NotOpen, EBADF);
  if (len < 0)
    return SetErrorValues(BadParameter, EINVAL);
  if (!PFile::SetLength(dataOffset_ + len))
    return FALSE;
  dataLength_ = len;
  headerDirty_ = true;
  return TRUE;
}

BOOL PWAVFile::SetPosition(off_t pos, FilePositionOrigin origin) {
  if (!IsOpen() || !isValidWAV_)
    return SetErrorValues(NotOpen, EBADF);
  off_t target;
  switch (origin) {
    case Start: target = pos; break;
    case Current: target = GetPosition() + pos; break;
    default: target = dataLength_ + pos; break;
  }
  if (target < 0)
    return SetErrorValues(BadParameter, EINVAL);
  if (!writing_ && target > dataLength_)
    target = dataLength_;
  return PFile::SetPosition(dataOffset_ + target);
}

off_t PWAVFile::GetPosition() const {
  if (!IsOpen() || !isValidWAV_)
    return 0;
  off_t pos = PFile::GetPosition() - dataOffset_;
  return pos < 0 ? 0 : pos;
}

BOOL PWAVFile::IsEndOfFile() const {
  return GetPosition() >= dataLength_;
}

BOOL PWAVFile::CanChangeHeader() const {
  return IsOpen() && isValidWAV_ && writing_ && dataLength_ == 0;
}

void PWAVFile::Recompute() {
  fmt_.blockAlign = static_cast<uint16_t>(fmt_.numChannels * ((fmt_.bitsPerSample + 7) / 8));
  fmt_.bytesPerSec = fmt_.sampleRate * fmt_.blockAlign;
  headerDirty_ = true;
}

BOOL PWAVFile::SetSampleRate(unsigned rate) {
  if (!CanChangeHeader() || rate == 0)
    return FALSE;
  fmt_.sampleRate = rate;
  Recompute();
  return TRUE;
}

BOOL PWAVFile::SetChannels(unsigned channels) {
  if (!CanChangeHeader() || channels == 0 || channels > 0xFFFF)
    return FALSE;
  fmt_.numChannels = static_cast<uint16_t>(channels);
  Recompute();
  return TRUE;
}

BOOL PWAVFile::SetSampleSize(unsigned bits) {
  if (!CanChangeHeader() || bits == 0 || bits > 32)
    return FALSE;
  fmt_.bitsPerSample = static_cast<uint16_t>(bits);
  Recompute();
  return TRUE;
}
