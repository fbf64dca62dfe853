#pragma once
// Deep comparison of values for the tracker's tests, reporting each difference with its path in
// the object ("/data/location/time") and both descriptions. Numbers compare by value, as ZMObject
// does; dictionaries by their keys, whatever the order.

#include <gtest/gtest.h>

#include <string>

#include "platform/ZMObject.hpp"

inline void expectEqualObjects(const ZMObject& actual, const ZMObject& expected, const std::string& path = "") {
  if (actual.isDictionary() && expected.isDictionary()) {
    for (const auto& [key, value] : expected.dictionaryValue()) {
      expectEqualObjects(actual.objectForKey(key), value, path + "/" + key);
    }
    for (const auto& [key, value] : actual.dictionaryValue()) {
      if (!expected.dictionaryValue().contains(key)) {
        ADD_FAILURE() << path << "/" << key << " is not expected: " << value.description();
      }
    }
    return;
  }
  EXPECT_TRUE(actual == expected) << (path.empty() ? "/" : path) << ": " << actual.description()
                                  << "\n  expected: " << expected.description();
}
