#include "ptlib/pluginmgr.h"

PPluginManager& PPluginManager::GetPluginManager() {
  static PPluginManager manager;
  return manager;
}

BOOL PPluginManager::RegisterService(const PString& serviceName, const PString& serviceType,
                                     PPluginServiceDescriptor* descriptor) {
  if (descriptor == nullptr)
    return FALSE;
  std::lock_guard<std::mutex> lock(mutex_);
  return services_.emplace(std::make_pair(serviceType.str(), serviceName.str()), descriptor).second;
}

BOOL PPluginManager::UnregisterService(const PString& serviceName, const PString& serviceType) {
  std::lock_guard<std::mutex> lock(mutex_);
  return services_.erase(std::make_pair(serviceType.str(), serviceName.str())) > 0;
}

PStringArray PPluginManager::GetPluginsProviding(const PString& serviceType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  PStringArray names;
  for (auto it = services_.lower_bound(std::make_pair(serviceType.str(), std::string()));
       it != services_.end() && it->first.first == serviceType.str(); ++it)
    names += PString(it->first.second);
  return names;
}

PPluginServiceDescriptor* PPluginManager::GetServiceDescriptor(const PString& serviceName,
                                                               const PString& serviceType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(std::make_pair(serviceType.str(), serviceName.str()));
  return it != services_.end() ? it->second : nullptr;
}
