// The plug-in manager: services registered by name and type (a sound driver is the service
// "PortAudio" of type "PSoundChannel"), each with a descriptor that makes its objects.
//
// Descriptors belong to whoever registered them (drivers keep theirs as static objects); the
// manager only points at them. A name is registered once per type: the first one stays.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ptlib/object.h"
#include "ptlib/pstring.h"

class PPluginServiceDescriptor {
public:
  virtual ~PPluginServiceDescriptor() = default;
};

// A service that makes device objects and lists their devices; userData is the direction for
// sound channels.
class PDevicePluginServiceDescriptor : public PPluginServiceDescriptor {
public:
  virtual PObject* CreateInstance(int userData) const = 0;
  virtual PStringArray GetDeviceNames(int userData) const = 0;
};

class PPluginManager : public PObject {
  PCLASSINFO(PPluginManager, PObject);

public:
  // The manager of the process.
  static PPluginManager& GetPluginManager();

  // False when the name is already registered for the type (or no descriptor is given).
  BOOL RegisterService(const PString& serviceName, const PString& serviceType,
                       PPluginServiceDescriptor* descriptor);
  // False when there is no such service.
  BOOL UnregisterService(const PString& serviceName, const PString& serviceType);
  // The names of the services of a type, in ascending order.
  PStringArray GetPluginsProviding(const PString& serviceType) const;
  // NULL when there is no such service.
  PPluginServiceDescriptor* GetServiceDescriptor(const PString& serviceName,
                                                 const PString& serviceType) const;

private:
  mutable std::mutex mutex_;
  // (type, name). Standard strings: a pair of PStrings would compare their pointers (C++20
  // orders pairs with <=>, which PString's conversion to const char* answers).
  std::map<std::pair<std::string, std::string>, PPluginServiceDescriptor*> services_;
};
