// WAV files (RIFF "WAVE"): a file channel that reads and writes the sample bytes of the "data"
// chunk, with the header kept by the file and the format of the samples kept by a format
// handler.
//
// Reading opens an existing file, checks its header (RIFF and WAVE tags, a "fmt " chunk of at
// least 16 bytes, a "data" chunk, every chunk inside the file) and positions at the first
// sample; a header that does not hold is refused with an error text that says why, and reads
// never go past the end of the data chunk. Writing creates the file with the header of the
// chosen format and rewrites the lengths when the file is closed.
//
// Format handlers are found in two factories: by the WAV format code
// (PWAVFileFormatByIDFactory) and by name (PWAVFileFormatByFormatFactory). The library's own:
// 16-bit linear PCM, mono, 8000 Hz: code 1, "PCM-16"; two channels: code 0xFFFF,
// "PCM-16-Stereo". A file of format code 1 always gets the mono handler; the header's own
// channel count and rate are what GetChannels and GetSampleRate report.
#pragma once

#include <cstdint>

#include "ptlib/contain.h"
#include "ptlib/factory.h"
#include "ptlib/file.h"

namespace PWAV {

// The fields of the "fmt " chunk, in host byte order (written little-endian).
struct FMTChunk {
  uint32_t length = 16;  // chunk length: 16 plus any extended header
  uint16_t format = 0;   // WAV format code
  uint16_t numChannels = 0;
  uint32_t sampleRate = 0;
  uint32_t bytesPerSec = 0;
  uint16_t blockAlign = 0;  // bytes per sample frame, all channels
  uint16_t bitsPerSample = 0;
};

}  // namespace PWAV

class PWAVFile;

// A format handler: fills the header for its format and moves the sample bytes.
class PWAVFileFormat : public PObject {
  PCLASSINFO(PWAVFileFormat, PObject);

public:
  ~PWAVFileFormat() override = default;

  virtual unsigned GetFormat() const = 0;
  virtual PString GetFormatString() const = 0;
  virtual PString GetDescription() const = 0;
  // Fills the chunk (and any extended header bytes) of a new file.
  virtual void CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader) = 0;
  // Called before the header is rewritten on closing; nothing by default.
  virtual void UpdateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader);
  // Chunks of the format between "fmt " and "data"; none by default.
  virtual BOOL WriteExtraChunks(PWAVFile& file);
  virtual BOOL ReadExtraChunks(PWAVFile& file);
  virtual void OnStart();
  virtual void OnStop();
  // Move the bytes unchanged; len comes back as the count moved. False when the file fails.
  virtual BOOL Read(PWAVFile& file, void* buf, PINDEX& len);
  virtual BOOL Write(PWAVFile& file, const void* buf, PINDEX& len);
};

typedef PFactory<PWAVFileFormat, unsigned> PWAVFileFormatByIDFactory;
typedef PFactory<PWAVFileFormat, PCaselessString> PWAVFileFormatByFormatFactory;

// 16-bit linear PCM, one channel at 8000 Hz.
class PWAVFileFormatPCM : public PWAVFileFormat {
  PCLASSINFO(PWAVFileFormatPCM, PWAVFileFormat);

public:
  unsigned GetFormat() const override { return 1; }
  PString GetFormatString() const override { return "PCM-16"; }
  PString GetDescription() const override { return "PCM"; }
  void CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader) override;
};

// 16-bit linear PCM, two channels at 8000 Hz; selected only by code 0xFFFF or by name.
class PWAVFileFormatPCMStereo : public PWAVFileFormat {
  PCLASSINFO(PWAVFileFormatPCMStereo, PWAVFileFormat);

public:
  unsigned GetFormat() const override { return 1; }
  PString GetFormatString() const override { return "PCM-16"; }
  PString GetDescription() const override { return "PCM"; }
  void CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader) override;
};

class PWAVFile : public PFile {
  PCLASSINFO(PWAVFile, PFile);

public:
  enum WaveType {
    fmt_PCM = 1,
    fmt_ALaw = 6,
    fmt_uLaw = 7,
    fmt_PCMStereo = 0xFFFF,  // the factory code of the two-channel PCM handler
    fmt_NotKnown = 0x10000,
  };

  // A file to be opened later; a created file gets the handler of this code.
  explicit PWAVFile(unsigned format = fmt_PCM);
  // Opens at once (see Open).
  PWAVFile(const PString& name, OpenMode mode = ReadOnly, int opts = ModeDefault,
           unsigned format = fmt_PCM);
  // Opens at once; a created file gets the handler of this name (any letter case).
  PWAVFile(const PString& format, const PString& name, OpenMode mode = WriteOnly,
           int opts = ModeDefault);
  ~PWAVFile() override;

  // ReadOnly reads an existing file's header; WriteOnly creates the file with a new header;
  // ReadWrite reads the header of a file that has one and creates it otherwise. False, with
  // the reason in GetErrorText, when the file cannot be opened or its header does not hold.
  BOOL Open(OpenMode mode = ReadOnly, int opts = ModeDefault);
  BOOL Open(const PString& name, OpenMode mode = ReadOnly, int opts = ModeDefault);
  // Rewrites the header of a file written to, then closes.
  BOOL Close() override;

  // Sample bytes of the data chunk at the current position; never past its end.
  BOOL Read(void* buf, PINDEX len) override;
  BOOL Write(const void* buf, PINDEX len) override;
  // The bytes of the file itself at its current position, for format handlers.
  BOOL RawRead(void* buf, PINDEX len);
  BOOL RawWrite(const void* buf, PINDEX len);

  // Positions and lengths count sample bytes from the start of the data chunk.
  off_t GetLength() const override;
  BOOL SetLength(off_t len) override;  // cuts or extends the data chunk of a file being written
  BOOL SetPosition(off_t pos, FilePositionOrigin origin = Start) override;
  off_t GetPosition() const override;
  BOOL IsEndOfFile() const override;

  // True once a header has been read or written.
  BOOL IsValid() const { return isValidWAV_; }
  unsigned GetFormat() const;
  PString GetFormatString() const;
  unsigned GetSampleRate() const { return fmt_.sampleRate; }
  unsigned GetChannels() const { return fmt_.numChannels; }
  unsigned GetSampleSize() const { return fmt_.bitsPerSample; }
  unsigned GetBytesPerSecond() const { return fmt_.bytesPerSec; }
  off_t GetHeaderLength() const { return dataOffset_; }
  const PWAV::FMTChunk& GetFMTChunk() const { return fmt_; }
  // The handler of the open file's format; null while closed or for a format without one.
  const PWAVFileFormat* GetFormatHandler() const { return formatHandler_; }

  // Before opening for writing: choose the handler; false when no handler has the code/name.
  BOOL SetFormat(unsigned format);
  BOOL SetFormat(const PString& format);
  // Until the first sample is written: change the header of a file being written.
  BOOL SetSampleRate(unsigned rate);
  BOOL SetChannels(unsigned channels);
  BOOL SetSampleSize(unsigned bits);

  // The reason a header was refused, or the file's last error.
  using PFile::GetErrorText;
  PString GetErrorText(ErrorGroup group = NumErrorGroups) const override;

protected:
  BOOL ReadAt(off_t pos, void* buf, PINDEX len);
  BOOL ReadHeader();
  BOOL WriteHeader();
  BOOL UpdateHeader();
  BOOL HeaderFailure(const char* reason);
  void SelectFormat(PWAVFileFormat* handler);
  BOOL CanChangeHeader() const;
  void Recompute();

  PWAV::FMTChunk fmt_;
  PBYTEArray extendedHeader_;
  PWAVFileFormat* formatHandler_ = nullptr;
  unsigned wantedFormat_ = fmt_PCM;
  PCaselessString wantedFormatName_;
  bool isValidWAV_ = false;
  bool headerDirty_ = false;
  bool writing_ = false;
  off_t dataOffset_ = 0;
  off_t dataLength_ = 0;
  off_t dataLengthOffset_ = 0;  // where the data chunk's length field is
  off_t fmtOffset_ = 0;         // where the fmt chunk's fields are
  PString headerError_;
};
