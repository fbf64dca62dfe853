#pragma once
// Deeply nested values for tests of the limits on nesting.

#include <string>

#include "platform/ZMObject.hpp"

// Dictionaries nested `levels` deep (ZMObject::depth() gives levels), each holding the next under
// "in"; the innermost holds `innermost`.
inline ZMObject zmNestedDictionary(int levels, ZMObject innermost = ZMObject("deepest")) {
  ZMObject value = std::move(innermost);
  for (int level = 0; level < levels; ++level) value = ZMObject(ZMDictionary{{"in", std::move(value)}});
  return value;
}
