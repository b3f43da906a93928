// Posted window messages inside the process.
//
// A window handle is an opaque id taken from a table of live windows; a handle is never reused,
// so a stale handle stays invalid for ever. Posting appends the message to the window's own
// queue and asks the window's owner (through its wake function) to run one dispatch on the
// window's thread; messages therefore reach the window procedure on that thread, one at a time,
// in posting order. Nothing outside the process can reach these queues.
//
// A message that is still queued when its window is destroyed is handed to the disposer that
// was given with the post (if any), so that a sender that handed over memory can free it.
#pragma once

#include <cstdint>
#include <functional>

struct HWND__;
typedef HWND__* HWND;
typedef unsigned int UINT;
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;

#ifndef WM_USER
#define WM_USER 0x0400
#endif

// The window procedure: runs on the window's thread for each posted message.
using WindowProcedure =
    std::function<void(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;

// Called on the posting thread after each successful post. It must arrange for exactly one call
// of DispatchPostedMessage(window) on the window's thread (a queued call of an event loop).
using WindowWakeFunction = std::function<void(HWND window)>;

// Frees what a message carries when the message is never delivered.
using PostedMessageDisposer = void (*)(UINT message, WPARAM wParam, LPARAM lParam);

// Enters a window into the table. Both functions are kept for the life of the window.
// Returns 0 when either function is empty.
HWND CreateMessageWindow(WindowProcedure procedure, WindowWakeFunction wake);

// Removes the window from the table. Messages still queued for it are handed to their disposers
// (on the calling thread), in posting order. A dispatch running at the same time on the window's
// thread finishes its message. Returns false for a handle that is not live.
bool DestroyMessageWindow(HWND window);

// True while the handle names a live window.
bool IsWindow(HWND window);

// Queues the message for the window and wakes the window's owner. Returns false, with nothing
// queued and the disposer not called, when the handle is 0 or names no live window: the caller
// still owns what the message carries.
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                 PostedMessageDisposer disposer = nullptr);

// Delivers the oldest queued message of the window to its procedure, on the calling thread (the
// window's). Returns false when the window is gone or nothing is queued.
bool DispatchPostedMessage(HWND window);

// Number of messages waiting for the window (0 for a handle that is not live).
std::size_t PendingMessageCount(HWND window);
