// File paths: a text that is always a full path ("/dir/sub/title.type").
#pragma once

#include "ptlib/pstring.h"

class PFilePath : public PString {
  PCLASSINFO(PFilePath, PString);

public:
  PFilePath() = default;
  // A relative path is taken relative to the current directory.
  PFilePath(const char* path);
  PFilePath(const PString& path);
  PFilePath(const std::string& path) : PFilePath(PString(path)) {}
  PFilePath& operator=(const PString& path);
  PFilePath& operator=(const char* path);
  PObject* Clone() const override { return new PFilePath(*this); }

  // The directory, ending in the separator ("/dir/sub/").
  PString GetDirectory() const;
  PString GetPath() const { return GetDirectory(); }
  // The file name without directory and type ("title").
  PString GetTitle() const;
  // The type with its dot (".type"), empty when there is none.
  PString GetType() const;
  // The file name with its type ("title.type").
  PString GetFileName() const;
  void SetType(const PString& type);

  static const char Separator = '/';
};
