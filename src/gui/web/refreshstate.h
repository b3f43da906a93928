// What the main window shares with its web look-up threads (balance, rate, nonce).
//
// The window and every thread hold this object by shared pointer. The window waits only a
// bounded time for the threads when it is destroyed, so a thread may outlive it; such a thread
// still finds its flags, wake-ups, the number and the bridge here, and whatever it posts to the
// window's handle after the window is gone is dropped by the bridge and freed.
//
// The closing flag also ends a web request that is running: the request asks ShouldAbort about
// once a second.
#pragma once

#include <atomic>

#include "platform/window.h"
#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlibex/msgqueue.h"

class RefreshState {
public:
  // The window message that carries the engine-to-window bridge's messages.
  static constexpr UINT BridgeMessage = WM_USER + 100;

  explicit RefreshState(HWND window = nullptr);
  RefreshState(const RefreshState&) = delete;
  RefreshState& operator=(const RefreshState&) = delete;

  // Set once when the window begins to close; never cleared.
  void SetClosing() { closing.store(true); }
  bool IsClosing() const { return closing.load(); }

  // True while the account is not registered (initially true).
  void SetOffline(bool offline) { this->offline.store(offline); }
  bool IsOffline() const { return offline.load(); }

  // Sets the closing flag and wakes all three threads.
  void WakeAllToClose();

  // Auto-reset wake-ups: a signal given while nobody waits is kept for the next wait.
  PSyncPoint& BalanceWakeUp() { return balanceWakeUp; }
  PSyncPoint& NonceWakeUp() { return nonceWakeUp; }
  PSyncPoint& RateWakeUp() { return rateWakeUp; }

  // The number of the current or last call, written by the window, copied by the rate thread.
  void SetRemotePartyNumber(const PString& number);
  PString GetRemotePartyNumber() const;

  // The window's handle: the threads post their results there, and do nothing without one.
  void SetWindow(HWND window) { bridge.SetWindow(window); }
  HWND GetWindow() const { return bridge.GetWindow(); }
  // Posts a result to the window; false (message deleted) when no window takes it.
  bool Post(PMessage* message) { return bridge.PostMsg(message); }

  // Asked by a running web request: true ends it.
  bool ShouldAbort() const { return IsClosing(); }

private:
  std::atomic<bool> closing{false};
  std::atomic<bool> offline{true};
  PSyncPoint balanceWakeUp;
  PSyncPoint nonceWakeUp;
  PSyncPoint rateWakeUp;
  mutable PCriticalSection numberMutex;
  PString remotePartyNumber;  // guarded by numberMutex
  PMsgQueueToMFC bridge;
};
