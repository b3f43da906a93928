// Message digests (MD5, RFC 1321) and Base64 (RFC 4648).
#pragma once

#include "ptlib/contain.h"
#include "ptlib/pstring.h"

class PMessageDigest : public PObject {
  PCLASSINFO(PMessageDigest, PObject);

public:
  class Result : public PBYTEArray {
  public:
    PString AsHex() const;  // lower-case hexadecimal
    PString AsBase64() const;
  };

  virtual void Start() = 0;
  virtual void Process(const void* data, PINDEX length) = 0;
  void Process(const PString& str) { Process(str.c_str(), str.GetLength()); }
  void Process(const char* cstr);
  void Process(const PBYTEArray& data) { Process(data.GetPointer(), data.GetSize()); }
  // Ends the digest: the result in Base64, or as bytes.
  PString CompleteDigest();
  virtual void CompleteDigest(Result& result) = 0;
};

class PMessageDigest5 : public PMessageDigest {
  PCLASSINFO(PMessageDigest5, PMessageDigest);

public:
  struct Code {
    BYTE value[16];
  };

  PMessageDigest5();
  ~PMessageDigest5() override;
  PMessageDigest5(const PMessageDigest5&) = delete;
  PMessageDigest5& operator=(const PMessageDigest5&) = delete;

  void Start() override;
  using PMessageDigest::Process;
  void Process(const void* data, PINDEX length) override;
  using PMessageDigest::CompleteDigest;
  void CompleteDigest(Result& result) override;

  // Ends the digest and starts a new one.
  PString Complete();  // Base64
  void Complete(Code& result);
  void Complete(PBYTEArray& result);

  static PString Encode(const PString& str);  // Base64 of the digest
  static void Encode(const PString& str, Code& result);
  static void Encode(const void* data, PINDEX length, Code& result);

private:
  void* context_;  // MD5_CTX
};

class PBase64 : public PObject {
  PCLASSINFO(PBase64, PObject);

public:
  // Standard alphabet, "=" padding, no line breaks.
  static PString Encode(const void* data, PINDEX length);
  static PString Encode(const PString& str) { return Encode(str.c_str(), str.GetLength()); }
  static PString Encode(const PBYTEArray& data) {
    return Encode(data.GetPointer(), data.GetSize());
  }
  // Skips blanks and line breaks; false for any other character outside the alphabet or bad
  // padding.
  static BOOL Decode(const PString& str, PBYTEArray& data);
  static PString Decode(const PString& str);  // empty on error
};
