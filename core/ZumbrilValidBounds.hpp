#pragma once
// The bounds test shared by the number and date kinds: an outcome strictly below the minimum is
// replaced by it, one strictly above the maximum by that, each with its warning. Both tests look at
// the outcome as it came in, so when both fire (a minimum above the maximum) the maximum wins.

#include "core/ZumbrilValid.hpp"
#include "platform/ZMFormat.hpp"

struct ZumbrilValidBoundTexts {
  const char* propertyNameString;
  const char* belowProblemFormat;     // outcome, minimum
  const char* belowResolutionFormat;  // minimum
  const char* aboveProblemFormat;     // outcome, maximum
  const char* aboveResolutionFormat;  // maximum
};

// reading: the object's magnitude for the comparison; argument: what the texts print for an object.
template <class Reading, class Argument>
ZMObject ZumbrilValidBoundedObject(const ZumbrilValid& valid, const ZMObject& outcome, const ZMObject& minimum,
                                   const ZMObject& maximum, const ZumbrilValidBoundTexts& texts,
                                   const ZMObject& reportingContextNameString, Reading reading, Argument argument) {
  static const ZMObject validateAction("validate");
  ZMObject bounded = outcome;
  // Most values have no bounds: nothing is made for the warnings unless one is written.
  if (minimum.isNil() && maximum.isNil()) return bounded;
  const ZMObject propertyNameString(texts.propertyNameString);
  const double magnitude = reading(outcome);
  if (!minimum.isNil() && magnitude < reading(minimum)) {
    valid.printWarningWithPropertyNameString(
        propertyNameString, validateAction, ZMObject(ZMFormat(texts.belowProblemFormat, argument(outcome), argument(minimum))),
        ZMObject(ZMFormat(texts.belowResolutionFormat, argument(minimum))), reportingContextNameString);
    bounded = minimum;
  }
  if (!maximum.isNil() && magnitude > reading(maximum)) {
    valid.printWarningWithPropertyNameString(
        propertyNameString, validateAction, ZMObject(ZMFormat(texts.aboveProblemFormat, argument(outcome), argument(maximum))),
        ZMObject(ZMFormat(texts.aboveResolutionFormat, argument(maximum))), reportingContextNameString);
    bounded = maximum;
  }
  return bounded;
}
