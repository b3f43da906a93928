/*
 * Turns the dial pad's input into plain decisions that the caller carries out. CleanDialNumber and
 * AddRecentNumber work on the number and the list they are given, while DecideCall and
 * DecideCancel map the call state and the box to actions. Only SentKeys keeps state: the leading
 * part of the box's text that has already gone out as keys.
 */
#include "gui/main/dialpad.h"

#include <algorithm>

#include "ptlib/ptrace.h"

namespace {

constexpr int kIncomingCall = 1;
constexpr int kConnected = 6;

// An IPv4 address typed on the pad, with stars for its dots: four runs of one to three digits.
bool IsStarredAddress(const std::string& number) {
  // Counts the runs closed by a star; the fourth stays open, so "10*0*0*1" ends with runs at 3 and
  // one digit pending.
  int runs = 0;
  size_t digits = 0;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3)
        return false;
    } else if (c == '*' && digits > 0 && runs < 3) {
      ++runs;
      digits = 0;
    } else {
      return false;
    }
  }
  return runs == 3 && digits > 0;
}

}  // namespace

bool IsDtmfString(const PString& text) {
  for (char c : text.str())
    if (std::string_view("1234567890*#").find(c) == std::string_view::npos)
      return false;
  return true;
}

std::optional<PString> CleanDialNumber(const PString& number, bool* tooLong) {
  if (tooLong != nullptr)
    *tooLong = false;
  std::string n;
  for (char c : number.str())
    if (c != ' ')
      n += c;
  // Blanks are gone by now, so a "+" typed after a space is found too, and a starred address may
  // follow it.
  if (!n.empty() && n[0] == '+')
    n.erase(0, 1);
  if (IsStarredAddress(n))
    std::replace(n.begin(), n.end(), '*', '.');
  if (n.empty())
    return std::nullopt;
  // Measured after cleaning: blanks and the dropped "+" do not count towards the limit.
  if (PINDEX(n.size()) > kMaxDialNumber) {
    if (tooLong != nullptr)
      *tooLong = true;
    PTRACE(2, "Main\tNumber of " << n.size() << " characters refused, at most " << kMaxDialNumber);
    return std::nullopt;
  }
  return PString(n);
}

void AddRecentNumber(std::vector<PString>& recent, const PString& number, int maxRecent) {
  // Only the newest entry is compared, so dialling B with A, B in the list gives B, A, B.
  if (!recent.empty() && recent.front() == number)
    return;
  recent.insert(recent.begin(), number);
  const size_t keep = size_t(std::max(maxRecent, 0));
  if (recent.size() > keep)
    recent.resize(keep);
}

CallAction DecideCall(int callState, bool textEmpty) {
  if (callState == kIncomingCall)
    return CallAction::Answer;
  if (callState == kConnected)
    return CallAction::SendDigits;
  return textEmpty ? CallAction::RecallRecent : CallAction::Dial;
}

std::vector<CancelAction> DecideCancel(bool idle, bool textEmpty, int callState, bool canHangup) {
  std::vector<CancelAction> actions;
  // This choice and the one by call state are independent: idle, a filled box and an incoming call
  // give ClearBox, then Reject.
  if (idle)
    actions.push_back(textEmpty ? CancelAction::ClearAllCalls : CancelAction::ClearBox);
  if (callState == kIncomingCall)
    actions.push_back(CancelAction::Reject);
  else if (canHangup)
    actions.push_back(CancelAction::ClearAllCalls);
  return actions;
}

void SentKeys::BoxChanged(const PString& boxText) {
  // True when the box's text is a beginning of sent: after "123", a box of "12" shortens sent to
  // "12", while "1234" leaves it. An empty box empties sent.
  if (sent.str().compare(0, boxText.str().size(), boxText.str()) == 0)
    sent = boxText;
}

PString SentKeys::Unsent(const PString& boxText) const {
  const std::string& text = boxText.str();
  // With "12" sent and "1234" in the box, "34" is left to send.
  if (!sent.IsEmpty() && text.compare(0, sent.str().size(), sent.str()) == 0)
    return PString(text.substr(sent.str().size()));
  return boxText;
}

bool IsDialKey(char c) {
  return (c >= '0' && c <= '9') || c == '*' || c == '#';
}
