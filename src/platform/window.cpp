#include "platform/window.h"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct PostedMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  PostedMessageDisposer disposer;
};

struct WindowRecord {
  WindowProcedure procedure;
  WindowWakeFunction wake;
  std::deque<PostedMessage> queue;  // guarded by the table's mutex
};

struct WindowTable {
  std::mutex mutex;
  std::uintptr_t lastId = 0;
  std::unordered_map<std::uintptr_t, std::shared_ptr<WindowRecord>> windows;
};

// Never destroyed: windows may be posted to from threads that outlive static destruction.
WindowTable& Table() {
  static WindowTable* table = new WindowTable;
  return *table;
}

std::uintptr_t IdOf(HWND window) {
  return reinterpret_cast<std::uintptr_t>(window);
}

// Caller holds the table's mutex.
std::shared_ptr<WindowRecord> FindLocked(WindowTable& table, HWND window) {
  if (window == nullptr)
    return nullptr;
  auto it = table.windows.find(IdOf(window));
  return it == table.windows.end() ? nullptr : it->second;
}

}  // namespace

HWND CreateMessageWindow(WindowProcedure procedure, WindowWakeFunction wake) {
  if (!procedure || !wake)
    return nullptr;
  auto record = std::make_shared<WindowRecord>();
  record->procedure = std::move(procedure);
  record->wake = std::move(wake);
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::uintptr_t id = ++table.lastId;
  table.windows.emplace(id, std::move(record));
  return reinterpret_cast<HWND>(id);
}

bool DestroyMessageWindow(HWND window) {
  std::deque<PostedMessage> undelivered;
  {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::shared_ptr<WindowRecord> record = FindLocked(table, window);
    if (!record)
      return false;
    undelivered.swap(record->queue);
    table.windows.erase(IdOf(window));
  }
  // Outside the lock: a disposer may post or destroy windows itself.
  for (const PostedMessage& m : undelivered) {
    if (m.disposer != nullptr)
      m.disposer(m.message, m.wParam, m.lParam);
  }
  return true;
}

bool IsWindow(HWND window) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return FindLocked(table, window) != nullptr;
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                 PostedMessageDisposer disposer) {
  std::shared_ptr<WindowRecord> record;
  {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    record = FindLocked(table, window);
    if (!record)
      return false;
    record->queue.push_back(PostedMessage{message, wParam, lParam, disposer});
  }
  // The message is queued: from here on it is delivered or disposed of, whatever the wake does.
  record->wake(window);
  return true;
}

bool DispatchPostedMessage(HWND window) {
  std::shared_ptr<WindowRecord> record;
  PostedMessage m;
  {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    record = FindLocked(table, window);
    if (!record || record->queue.empty())
      return false;
    m = record->queue.front();
    record->queue.pop_front();
  }
  // The record is held, so the procedure stays valid even if the window is destroyed meanwhile.
  record->procedure(window, m.message, m.wParam, m.lParam);
  return true;
}

std::size_t PendingMessageCount(HWND window) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::shared_ptr<WindowRecord> record = FindLocked(table, window);
  return record ? record->queue.size() : 0;
}
