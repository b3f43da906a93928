#include "ptlibex/singleton.h"

#include <list>
#include <mutex>
#include <string>

#include "ptlib/process.h"
#include "ptlib/ptrace.h"

namespace {

struct Registry {
  std::mutex mutex;
  std::list<SingletonBase*> list;  // in creation order
  bool clearing = false;
};

// Never destroyed: the singletons are deleted from it during static destruction.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<int> g_count{0};
std::atomic<bool> g_closed{false};

// Deletes the singletons at program exit. It is armed by the first singleton, so it runs before
// the statics that existed when that singleton was made are destroyed.
struct ExitDeletion {
  ~ExitDeletion() {
    g_closed = true;
    SingletonBase::DeleteAll();
  }
};

void ArmExitDeletion() {
  static ExitDeletion deletion;
}

// Deletes the singletons when the process object is destroyed, should that come first.
class SingletonsLoaderStartup : public PProcessStartup {
  PCLASSINFO(SingletonsLoaderStartup, PProcessStartup);

public:
  void OnStartup() override {}
  void OnShutdown() override { SingletonBase::OnProcessShutdown(); }
};

// A shared start-up object: the worker makes it once and never deletes it.
PProcessStartupFactory::Worker<SingletonsLoaderStartup> g_singletonsLoader("SingletonsLoader",
                                                                           true);

}  // namespace

SingletonBase::SingletonBase(const char* name) : name_(name) {
  ArmExitDeletion();
  int count = ++g_count;
  PTRACE(2, "Create instance: " << name_ << "(" << count << ")");
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.list.push_back(this);
}

SingletonBase::~SingletonBase() {
  int count = --g_count;
  // During the exit-time deletion the calling thread's trace buffers are already destroyed
  // (thread-local objects end before static ones), so nothing may be traced then.
  if (!g_closed)
    PTRACE(2, "Delete instance: " << name_ << "(" << count << " objects left)");
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (!registry.clearing)
    registry.list.remove(this);
}

void SingletonBase::DeleteAll() {
  Registry& registry = TheRegistry();
  std::list<SingletonBase*> victims;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.clearing)
      return;
    registry.clearing = true;
    victims = registry.list;
  }
  // No lock while deleting: the destructors take their own and leave the list alone.
  for (SingletonBase* singleton : victims)
    delete singleton;
  std::lock_guard<std::mutex> lock(registry.mutex);
  // A singleton created by one of those destructors joined the end; it stays registered.
  for (size_t i = 0; i < victims.size() && !registry.list.empty(); ++i)
    registry.list.pop_front();
  registry.clearing = false;
}

void SingletonBase::OnProcessShutdown() {
  DeleteAll();
}

int SingletonBase::InstanceCount() {
  return g_count.load();
}

bool SingletonBase::IsClosed() {
  return g_closed.load();
}

void SingletonBase::ReportLateCall(const char* className) {
  PAssertFunc(__FILE__, __LINE__, className,
              "Singleton asked for after the singletons were deleted at exit");
}
