// The process object: identification of the program and the start-up/shut-down hooks.
#pragma once

#include <vector>

#include "ptlib/factory.h"
#include "ptlib/filepath.h"
#include "ptlib/pstring.h"
#include "ptlib/thread.h"

// Objects registered with PFactory<PProcessStartup> are created when the process object is
// constructed (OnStartup) and told when it is destroyed (OnShutdown).
class PProcessStartup : public PObject {
  PCLASSINFO(PProcessStartup, PObject);

public:
  virtual void OnStartup() {}
  virtual void OnShutdown() {}
};

typedef PFactory<PProcessStartup, PString> PProcessStartupFactory;

// One per program, made on the main thread; it stands for that thread.
class PProcess : public PThread {
  PCLASSINFO(PProcess, PThread);

public:
  enum CodeStatus { AlphaCode, BetaCode, ReleaseCode, NumCodeStatuses };

  PProcess(const char* manufacturer = "", const char* name = "", WORD majorVersion = 1,
           WORD minorVersion = 0, CodeStatus status = ReleaseCode, WORD buildNumber = 1);
  ~PProcess() override;

  // The process object (asserts when there is none).
  static PProcess& Current();
  static BOOL IsInitialised();

  const PString& GetManufacturer() const { return manufacturer_; }
  const PString& GetName() const { return productName_; }
  // "major.minor" and, in full, the status and build: "2.4.476", "2.4beta3", "2.4alpha1".
  PString GetVersion(BOOL full = TRUE) const;
  WORD GetMajorVersion() const { return majorVersion_; }
  WORD GetMinorVersion() const { return minorVersion_; }
  CodeStatus GetStatus() const { return status_; }
  WORD GetBuildNumber() const { return buildNumber_; }
  // The executable file.
  const PFilePath& GetFile() const { return executable_; }
  int GetProcessID() const;

  static PString GetOSClass();     // "Unix"
  static PString GetOSName();      // kernel name, e.g. "Linux"
  static PString GetOSVersion();   // kernel release
  static PString GetOSHardware();  // machine, e.g. "x86_64"

private:
  PString manufacturer_;
  PString productName_;
  WORD majorVersion_;
  WORD minorVersion_;
  CodeStatus status_;
  WORD buildNumber_;
  PFilePath executable_;
  struct Startup {
    PString key;
    PProcessStartup* object;
    bool owned;
  };
  std::vector<Startup> startups_;
};
