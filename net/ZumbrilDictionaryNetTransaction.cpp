#include "net/ZumbrilDictionaryNetTransaction.hpp"

#include <array>

#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMBlockPool.hpp"

std::shared_ptr<ZumbrilDictionaryNetTransaction>
ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
    const ZMObject& netTransactionSpecNameString, ZumbrilValidArrayDictionaryPointer localValidArrayDictionary,
    const std::shared_ptr<ZMDictionaryNetTransactionDelegate>& dictionaryNetTransactionDelegate, bool startBool) {
  // The nil stored form leaves the spec name as the only source of the transaction's kind.
  return dictionaryNetTransactionWithPersistedDictionary(ZMObject(), netTransactionSpecNameString,
                                                         std::move(localValidArrayDictionary),
                                                         dictionaryNetTransactionDelegate, startBool);
}

std::shared_ptr<ZumbrilDictionaryNetTransaction>
ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithPersistedDictionary(
    const ZMObject& persistedDictionary, const ZMObject& netTransactionSpecNameString,
    ZumbrilValidArrayDictionaryPointer localValidArrayDictionary,
    const std::shared_ptr<ZMDictionaryNetTransactionDelegate>& dictionaryNetTransactionDelegate, bool startBool) {
  auto made = std::allocate_shared<ZumbrilDictionaryNetTransaction>(ZMPoolAllocator<ZumbrilDictionaryNetTransaction>(),
                                                                    Private{});
  if (!made->initWithPersistedDictionary(persistedDictionary, netTransactionSpecNameString,
                                         std::move(localValidArrayDictionary), dictionaryNetTransactionDelegate)) {
    return nullptr;
  }
  // The start is requested only once the whole object is set up.
  made->didFinishConstructingWithStartBool(startBool);
  return made;
}

ZMObject ZumbrilDictionaryNetTransaction::requestBodyObject() {
  const auto spec = netTransactionSpec();
  const ZumbrilDictionaryFormat* format = spec ? spec->requestBodyDictionaryFormat().get() : nullptr;
  if (!format) return ZMObject();
  const ZMObject starting(ZMDictionary{{"nt_id", ZMObject(uuidString())}});
  const auto watched = updatedWatchedValidValueArrayDictionary_prepare();
  const auto captured = validValueArrayDictionary();
  return format->mutableDictionaryWithStartingMutableDictionary(starting, captured.get(), watched.get());
}

ZumbrilNetTransaction::BodyText ZumbrilDictionaryNetTransaction::appendRequestBodyText(std::string& out, int level) {
  ZumbrilBodyTextRun run;
  return appendRequestBodyText(out, level, run);
}

ZumbrilNetTransaction::BodyText ZumbrilDictionaryNetTransaction::appendRequestBodyText(std::string& out, int level,
                                                                                       ZumbrilBodyTextRun& run) {
  const auto spec = netTransactionSpec();
  // Read through the spec, which holds it: a copy would count on the block every request's body counts on.
  const ZumbrilDictionaryFormat* format = spec ? spec->requestBodyDictionaryFormat().get() : nullptr;
  if (!format) return BodyText::None;
  const std::array<char, 36> id = uuid().UUIDCharacters();
  const ZumbrilDictionaryFormat::StartingText starting[] = {{"nt_id", std::string_view(id.data(), id.size())}};
  const auto watched = updatedWatchedValidValueArrayDictionary_prepare();
  const auto captured = validValueArrayDictionary();
  return format->appendJSONTextWithStartingTexts(out, level, starting, captured.get(), watched.get(), run)
             ? BodyText::Written
             : BodyText::NotJSON;
}
