#pragma once
// A sample of what the store holds for a queued request, for the store's tests and benchmarks.

#include <string>

#include "platform/ZMObject.hpp"

// What a stored request looks like: records of a name, the same reading three times and a date,
// most of them shared with the request's neighbours; the first reading is the request's own 1.2 kB.
inline ZMObject zmStoredRequestSample(int n) {
  ZMArray records;
  for (int r = 0; r < 30; ++r) {
    const ZMObject reading = r == 0 ? ZMObject("custom data " + std::to_string(n) + std::string(1200, 'x'))
                                    : ZMObject("reading " + std::to_string(r));
    records.push_back(ZMDictionary{{"validNameString", "Tracker.reading" + std::to_string(r) + "Valid"},
                                   {"validServerFormattedValueObject", reading},
                                   {"rawValueObject", reading},
                                   {"valueObject", reading},
                                   {"valueDate", ZMObject::date(1.7e9 + n)}});
  }
  return ZMObject(ZMDictionary{{"classNameString", "DictionaryNetTransaction"},
                               {"uuidString", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                               {"validValuePersistedDictionaryArray", ZMObject(std::move(records))}});
}
