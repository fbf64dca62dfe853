#include "core/ZumbrilDataValid.hpp"

#include "core/ZumbrilServerFormattedValueObjectBlocks.hpp"

namespace {

const ZMObject kNotDataProblem("Object is not an NSData (or cannot be resolved to an NSData)");

bool isData(const ZMObject& object) { return object.isData(); }

}  // namespace

std::shared_ptr<ZumbrilDataValid> ZumbrilDataValid::dataValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueData,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  // The constructor is protected, so std::make_shared could not call it; the allocator is a friend
  // of the class and can.
  auto valid = std::allocate_shared<ZumbrilDataValid>(ZumbrilValidAllocator<ZumbrilDataValid>());
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueData, std::nullopt, std::nullopt,
                            validDelegate);
  return valid;
}

ZMObject ZumbrilDataValid::validatedObjectForAnyObject(const ZMObject& anyObject,
                                                      const ZMObject& reportingContextNameString) {
  // No conversion function is passed, so Base64 text is not decoded into data here, although the
  // wire form is such text.
  return kindValidatedObjectForAnyObject(anyObject, reportingContextNameString, kNotDataProblem, nullptr, isData);
}

const ZumbrilValidServerFormattedValueObjectBlock& ZumbrilDataValid::serverFormattedValueObjectBlock_default() const {
  return kZMBDataServerFormattedValueObjectBlock;
}

const char* ZumbrilDataValid::validClassNameString() const { return "ZumbrilDataValid"; }
