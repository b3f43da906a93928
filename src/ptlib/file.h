// A file on disk as a channel.
#pragma once

#include <sys/types.h>

#include "ptlib/channel.h"

class PFile : public PChannel {
  PCLASSINFO(PFile, PChannel);

public:
  enum OpenMode { ReadOnly, WriteOnly, ReadWrite };
  // ModeDefault: ReadOnly means MustExist, WriteOnly means Create|Truncate, ReadWrite means Create.
  enum OpenOptions {
    ModeDefault = -1,
    MustExist = 0,
    Create = 1,
    Truncate = 2,
    Exclusive = 4,
    Temporary = 8,  // removed when closed
  };
  enum FilePositionOrigin { Start = SEEK_SET, Current = SEEK_CUR, End = SEEK_END };

  PFile() = default;
  explicit PFile(const PString& name) : path_(name) {}
  PFile(const PString& name, OpenMode mode, int opts = ModeDefault);
  ~PFile() override;

  Comparison Compare(const PObject& obj) const override;  // by path
  PString GetName() const override { return path_; }
  const PString& GetFilePath() const { return path_; }
  void SetFilePath(const PString& name);  // only while closed

  BOOL Open(OpenMode mode = ReadWrite, int opts = ModeDefault);
  BOOL Open(const PString& name, OpenMode mode = ReadWrite, int opts = ModeDefault);
  BOOL Close() override;

  // Reads and writes at the current position (see PChannel); a read at the end gives false with
  // no error and a last read count of 0.
  BOOL Read(void* buf, PINDEX len) override;
  BOOL Write(const void* buf, PINDEX len) override;

  // Virtual, so that a file format (a WAV file) can count from its data instead.
  virtual off_t GetLength() const;
  virtual BOOL SetLength(off_t len);
  virtual BOOL SetPosition(off_t pos, FilePositionOrigin origin = Start);
  BOOL Seek(off_t pos, FilePositionOrigin origin = Start) { return SetPosition(pos, origin); }
  virtual off_t GetPosition() const;
  virtual BOOL IsEndOfFile() const;

  BOOL Exists() const { return Exists(path_); }
  static BOOL Exists(const PString& name);
  BOOL Remove(BOOL force = FALSE);
  static BOOL Remove(const PString& name, BOOL force = FALSE);

protected:
  PString path_;
  bool removeOnClose_ = false;
};
