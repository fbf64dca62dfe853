#pragma once
// The tracker's requests as the fake transport saw them, for the tests of its answers and sends:
// every body posted (batches opened into their members), bodies of one action, a body's "data"
// without the four time entries every header writes, and a comparison that is strict about kinds
// (false is not 0) but not about key order, which carries no meaning on the wire.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ZMJSON.hpp"
#include "platform/ZMObject.hpp"
#include "testing/ZMFakeTransport.hpp"

namespace TrackerRequests {

// Every body posted, in order; a batch's members stand in its place, in their order.
inline std::vector<ZMObject> bodies(const std::vector<ZMFakeRequestRecord>& requests) {
  std::vector<ZMObject> found;
  for (const ZMFakeRequestRecord& request : requests) {
    const ZMObject body = ZMJSON::read(request.bodyText());
    if (body.isArray()) {
      for (const ZMObject& member : body.arrayValue()) found.push_back(member);
    } else {
      found.push_back(body);
    }
  }
  return found;
}

inline std::vector<ZMObject> bodiesWithAction(const std::vector<ZMFakeRequestRecord>& requests,
                                              std::string_view action) {
  std::vector<ZMObject> found;
  for (const ZMObject& body : bodies(requests)) {
    if (body.objectForKey("action").isString() && body.objectForKey("action").stringValue() == action) {
      found.push_back(body);
    }
  }
  return found;
}

// The body without its transaction id, which is checked to be a UUID's text.
inline ZMObject withoutTransactionId(const ZMObject& body) {
  const ZMObject id = body.objectForKey("nt_id");
  EXPECT_TRUE(id.isString() && id.stringValue().size() == 36) << body.description();
  ZMDictionary rest = body.dictionaryValue();
  rest.removeObjectForKey("nt_id");
  return ZMObject(std::move(rest));
}

// The body's "data" without "usertime", "uptime", "updelta" and "last_post_time".
inline ZMObject ownData(const ZMObject& body) {
  ZMDictionary data = body.objectForKey("data").dictionaryValue();
  for (const char* key : {"usertime", "uptime", "updelta", "last_post_time"}) data.removeObjectForKey(key);
  return ZMObject(std::move(data));
}

// Compact JSON with the keys of every dictionary sorted.
inline ZMObject sortedKeys(const ZMObject& object) {
  if (object.isArray()) {
    ZMArray items;
    for (const ZMObject& item : object.arrayValue()) items.push_back(sortedKeys(item));
    return ZMObject(std::move(items));
  }
  if (!object.isDictionary()) return object;
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.dictionaryValue()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  ZMDictionary sorted;
  for (const std::string& key : keys) sorted.setObject(sortedKeys(object.objectForKey(key)), key);
  return ZMObject(std::move(sorted));
}

inline std::string canonical(const ZMObject& object) {
  return ZMJSON::write(sortedKeys(object), false).value_or("(not JSON: " + object.description() + ")");
}

// The same for JSON text.
inline std::string canonicalJSON(std::string_view json) {
  std::string error;
  const ZMObject object = ZMJSON::read(json, &error);
  EXPECT_TRUE(error.empty()) << error << " in " << json;
  return canonical(object);
}

}  // namespace TrackerRequests
