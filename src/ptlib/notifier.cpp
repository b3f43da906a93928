#include "ptlib/notifier.h"

#include <functional>
#include <typeinfo>

PObject::Comparison PNotifier::Compare(const PObject& obj) const {
  const PNotifier* other = dynamic_cast<const PNotifier*>(&obj);
  if (other == nullptr)
    return GreaterThan;
  if (func_ == other->func_)
    return EqualTo;
  if (!func_)
    return LessThan;
  if (!other->func_)
    return GreaterThan;
  void* a = func_->GetObject();
  void* b = other->func_->GetObject();
  if (a != b)
    return std::less<void*>()(a, b) ? LessThan : GreaterThan;
  const std::type_info& ta = typeid(*func_);
  const std::type_info& tb = typeid(*other->func_);
  if (ta == tb)
    return EqualTo;
  return ta.before(tb) ? LessThan : GreaterThan;
}
