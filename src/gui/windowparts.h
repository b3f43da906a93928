// Parts of the main window that it creates and calls, kept here in the form the window uses
// them: the mixers of the volume bars, the notification-area icon and the store of dialled
// calls. They do the least the window needs: the mixers open nothing (the
// bars stay where they are), the icon only hides and shows the window.
#pragma once

#include <QWidget>
#include <vector>

#include "ptlib/pstring.h"
#include "ptlib/ptime.h"

// A sound device's volume control.
class CMixer {
public:
  // Opens the control of the named device; changes are reported to receiver. False: none.
  bool Open(const PString& /*device*/, QWidget* /*receiver*/) { return false; }
  void Close() {}
  bool IsOpen() const { return false; }
  unsigned GetMinimum() const { return 0; }
  unsigned GetMaximum() const { return 0; }
  unsigned GetVolume() const { return 0; }
};

// The window's icon in the notification area.
class MySystemTray {
public:
  bool Create(const PString& tooltip) {
    this->tooltip = tooltip;
    created = true;
    return true;
  }
  void DeleteIcon() { created = false; }
  bool IsCreated() const { return created; }
  void MinimiseToTray(QWidget* window) { window->hide(); }
  void AnimateFromTray(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
  }

private:
  PString tooltip;
  bool created = false;
};

// Calls the user placed, newest first within a group ("Dialed").
struct CCallRecord {
  PString name;
  PString number;
  PTime start;
  PTimeInterval duration;
};

class CCallHistory {
public:
  bool AddRecord(const PString& group, const CCallRecord& record) {
    groups_.push_back({group, record});
    return true;
  }
  std::vector<CCallRecord> GetGroup(const PString& group) const {
    std::vector<CCallRecord> out;
    for (const auto& [name, record] : groups_)
      if (name == group)
        out.push_back(record);
    return out;
  }
  bool RemoveAll() {
    groups_.clear();
    return true;
  }

private:
  std::vector<std::pair<PString, CCallRecord>> groups_;
};
