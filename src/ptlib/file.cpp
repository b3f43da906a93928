#include "ptlib/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PFile::PFile(const PString& name, OpenMode mode, int opts) : path_(name) {
  Open(mode, opts);
}

PFile::~PFile() {
  if (IsOpen())
    Close();
}

PObject::Comparison PFile::Compare(const PObject& obj) const {
  const PFile* other = dynamic_cast<const PFile*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  return path_.Compare(other->path_);
}

void PFile::SetFilePath(const PString& name) {
  if (!IsOpen())
    path_ = name;
}

BOOL PFile::Open(const PString& name, OpenMode mode, int opts) {
  if (IsOpen())
    Close();
  path_ = name;
  return Open(mode, opts);
}

BOOL PFile::Open(OpenMode mode, int opts) {
  if (IsOpen())
    Close();
  if (path_.IsEmpty())
    return SetErrorValues(NotFound, ENOENT);

  if (opts == ModeDefault) {
    switch (mode) {
      case ReadOnly: opts = MustExist; break;
      case WriteOnly: opts = Create | Truncate; break;
      default: opts = Create; break;
    }
  }
  int flags = O_CLOEXEC;
  switch (mode) {
    case ReadOnly: flags |= O_RDONLY; break;
    case WriteOnly: flags |= O_WRONLY; break;
    default: flags |= O_RDWR; break;
  }
  if (opts & Create)
    flags |= O_CREAT;
  if (opts & Truncate)
    flags |= O_TRUNC;
  if (opts & Exclusive)
    flags |= O_EXCL | O_CREAT;

  int fd = ::open(path_.c_str(), flags, 0666);
  if (!ConvertOSError(fd))
    return FALSE;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return SetErrorValues(AccessDenied, EISDIR);
  }
  removeOnClose_ = (opts & Temporary) != 0;
  os_handle = fd;
  return TRUE;
}

BOOL PFile::Close() {
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF);
  BOOL ok = PXClose();
  if (removeOnClose_) {
    ::unlink(path_.c_str());
    removeOnClose_ = false;
  }
  return ok;
}

BOOL PFile::Read(void* buf, PINDEX len) {
  lastReadCount = 0;
  int fd = PXBeginIo(LastReadError);
  if (fd < 0)
    return FALSE;
  ssize_t n;
  do {
    n = ::read(fd, buf, size_t(len > 0 ? len : 0));
  } while (n < 0 && errno == EINTR);
  PXEndIo();
  if (!ConvertOSError(n < 0 ? -1 : 0, LastReadError))
    return FALSE;
  lastReadCount = PINDEX(n);
  return n > 0;
}

BOOL PFile::Write(const void* buf, PINDEX len) {
  lastWriteCount = 0;
  int fd = PXBeginIo(LastWriteError);
  if (fd < 0)
    return FALSE;
  PINDEX done = 0;
  BOOL ok = TRUE;
  while (done < len) {
    ssize_t n = ::write(fd, static_cast<const char*>(buf) + done, size_t(len - done));
    if (n < 0 && errno == EINTR)
      continue;
    if (!ConvertOSError(n < 0 ? -1 : 0, LastWriteError)) {
      ok = FALSE;
      break;
    }
    done += PINDEX(n);
  }
  lastWriteCount = done;
  PXEndIo();
  return ok;
}

off_t PFile::GetLength() const {
  struct stat st;
  if (!IsOpen() || ::fstat(os_handle, &st) != 0)
    return -1;
  return st.st_size;
}

BOOL PFile::SetLength(off_t len) {
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF);
  return ConvertOSError(::ftruncate(os_handle, len));
}

BOOL PFile::SetPosition(off_t pos, FilePositionOrigin origin) {
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF);
  return ConvertOSError(::lseek(os_handle, pos, origin) == off_t(-1) ? -1 : 0);
}

off_t PFile::GetPosition() const {
  return IsOpen() ? ::lseek(os_handle, 0, SEEK_CUR) : off_t(-1);
}

BOOL PFile::IsEndOfFile() const {
  off_t pos = GetPosition();
  return pos < 0 || pos >= GetLength();
}

BOOL PFile::Exists(const PString& name) {
  return ::access(name.c_str(), F_OK) == 0;
}

BOOL PFile::Remove(BOOL force) {
  if (IsOpen())
    Close();
  return ConvertOSError(Remove(path_, force) ? 0 : -1);
}

BOOL PFile::Remove(const PString& name, BOOL) {
  // Whether a file may be removed depends on its folder, not on the file: nothing to force.
  return ::unlink(name.c_str()) == 0;
}
