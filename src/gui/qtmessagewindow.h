// A window of the posted-message stand-in (platform/window.h) hosted by the Qt event loop of the
// thread that creates it (the window thread): every post queues one call of
// DispatchPostedMessage on that thread, so messages run there one at a time in posting order,
// also while a modal loop runs. Destroying the host destroys the window: messages still queued
// go to their disposers, later posts fail and the sender keeps what it posted.
#pragma once

#include <memory>

#include "platform/window.h"

class HandOffPoint;

class QtMessageWindow {
public:
  explicit QtMessageWindow(WindowProcedure procedure);
  ~QtMessageWindow();
  QtMessageWindow(const QtMessageWindow&) = delete;
  QtMessageWindow& operator=(const QtMessageWindow&) = delete;

  HWND Handle() const { return window; }
  // Destroys the window now (the destructor does it otherwise). Window thread only.
  void Destroy();

private:
  std::shared_ptr<HandOffPoint>
      waker;  // shared with the wake function, which may outlive the window
  HWND window = nullptr;
};
