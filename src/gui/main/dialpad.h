// The dial pad's decisions, without widgets: what a dialled text becomes, how the recent numbers
// change, and what Call and Cancel do in each call state. The window (talvoxdlg_dialpad.cpp)
// carries them out.
#pragma once

#include <optional>
#include <vector>

#include "ptlib/pstring.h"

// The characters a DTMF key can send. An empty text counts as a dial string.
bool IsDtmfString(const PString& text);

// The longest number the window hands to the engine.
constexpr PINDEX kMaxDialNumber = 256;

// The number the engine is asked to call: blanks removed, then one leading "+"; four groups of
// 1-3 digits joined by "*" (an IPv4 address typed on the keypad) get dots. Nothing for a number
// that comes out empty, or longer than kMaxDialNumber (with a level-2 trace; tooLong set).
std::optional<PString> CleanDialNumber(const PString& number, bool* tooLong = nullptr);

// The recent numbers (newest first) after `number` was dialled: it goes to the top unless it is
// there already, and the list keeps at most maxRecent entries (a negative setting counts as 0).
void AddRecentNumber(std::vector<PString>& recent, const PString& number, int maxRecent);

// What the Call button does in a call state, with the number box's trimmed text.
enum class CallAction {
  Answer,        // AnswerCall for the current call
  SendDigits,    // each character as a key, then the box is emptied
  Dial,          // MakeCall with the text, then the box is emptied
  RecallRecent,  // the newest recent number into the box
};
CallAction DecideCall(int callState, bool textEmpty);

// What the Cancel button does, in order: with the engine idle, a non-empty box is cleared (and
// focused), an empty one clears every call; then by the state read now, an incoming call is
// rejected and any other call that can be hung up is cleared.
enum class CancelAction { ClearBox, ClearAllCalls, Reject };
std::vector<CancelAction> DecideCancel(bool idle, bool textEmpty, int callState, bool canHangup);

// The keys of a call in progress go out as they are pressed, on the keyboard or the keypad, and
// are typed into the number box as well; Dial then sends only what the box holds beyond them (a
// number pasted, picked from the list or typed before the call), so that no key reaches the far
// end twice. The window reports each key it sent with the box's text after it, and every other
// change of the box's text; a deletion keeps what is left of the sent keys as sent.
class SentKeys {
public:
  void KeySent(const PString& boxText) { sent = boxText; }
  void BoxChanged(const PString& boxText);
  // What Dial sends of the box's text: the rest after the sent keys when the text begins with
  // them, else the whole text.
  PString Unsent(const PString& boxText) const;
  void Clear() { sent = PString(); }
  const PString& Sent() const { return sent; }

private:
  PString sent;
};

// The keys typed on the keyboard that belong to the number box wherever the focus is.
bool IsDialKey(char c);
