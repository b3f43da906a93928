// What the quick-dial window (gui/dialogs/quickdial.h) asks of the main window, and nothing more.
// The main window implements it.
#pragma once

#include "ptlib/pstring.h"

class QuickDialHost {
public:
  // Dials the number through the main window's make-call step.
  virtual void MakeCall(const PString& number) = 0;
  // Rebuilds the contacts from the entries, after they were edited.
  virtual void LoadContacts() = 0;

protected:
  ~QuickDialHost() = default;
};
