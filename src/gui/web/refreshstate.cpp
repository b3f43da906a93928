/*
 * Wakes the look-up threads for closing and passes the party number between threads under a lock.
 */
#include "gui/web/refreshstate.h"

RefreshState::RefreshState(HWND window) : bridge(window, BridgeMessage) {}

void RefreshState::WakeAllToClose() {
  // Set first, so a woken thread already sees it.
  SetClosing();
  balanceWakeUp.Signal();
  nonceWakeUp.Signal();
  rateWakeUp.Signal();
}

void RefreshState::SetRemotePartyNumber(const PString& number) {
  PWaitAndSignal lock(numberMutex);
  remotePartyNumber = number;
}

PString RefreshState::GetRemotePartyNumber() const {
  PWaitAndSignal lock(numberMutex);
  return remotePartyNumber;
}
