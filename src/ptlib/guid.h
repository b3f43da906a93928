// Globally unique identifiers: 16 random bytes (RFC 4122 version 4), printed as
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hexadecimal.
#pragma once

#include "ptlib/contain.h"
#include "ptlib/pstring.h"

class PGloballyUniqueID : public PBYTEArray {
  PCLASSINFO(PGloballyUniqueID, PBYTEArray);

public:
  enum { Size = 16 };
  PGloballyUniqueID();  // a new identifier
  // From the printed form (dashes optional); the null identifier when the text is not one.
  explicit PGloballyUniqueID(const PString& str);
  explicit PGloballyUniqueID(const char* str) : PGloballyUniqueID(PString(str)) {}
  PGloballyUniqueID(const PBYTEArray& data);

  PObject* Clone() const override { return new PGloballyUniqueID(*this); }
  void PrintOn(std::ostream& strm) const override;
  void ReadFrom(std::istream& strm) override;
  PINDEX HashFunction() const override;

  PString AsString() const;
  BOOL IsNULL() const;
  static PGloballyUniqueID Null();
};
