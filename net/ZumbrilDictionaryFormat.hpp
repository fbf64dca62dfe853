#pragma once
// ZumbrilDictionaryFormat: the ordered entries of a JSON request body, and the builder that writes a
// body from a transaction's captured values.
//
// Immutable once parsed; the builder keeps no state between calls, so one format serves every
// transaction of its kind on any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ZumbrilDictionaryEntryFormat.hpp"
#include "net/ZumbrilNetTypes.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilBodyTextRun;

class ZumbrilDictionaryFormat {
 public:
  using EntryArray = std::vector<std::shared_ptr<ZumbrilDictionaryEntryFormat>>;

  // nullptr for nil or a value that is not a JSON object; otherwise a format whose entries are the
  // objects of its "dictionaryEntryFormatArray" (other elements skipped), possibly none.
  static std::shared_ptr<ZumbrilDictionaryFormat> dictionaryFormatWithJSONObject(const ZMObject& jsonObject);
  // The same from JSON text; nullptr for nil text.
  static std::shared_ptr<ZumbrilDictionaryFormat> dictionaryFormatWithJSONDictionaryString(const ZMObject& jsonText);

  // The entries in order; nullptr when the format has none.
  const std::shared_ptr<const EntryArray>& dictionaryEntryFormatArray() const { return dictionaryEntryFormatArray_; }
  void setDictionaryEntryFormatArray(std::shared_ptr<const EntryArray> entries);

  // The registry's value for each entry, by position, so that neither a capture nor a body looks
  // each name up. Found once per registry: a registry is immutable once handed out (its pointer is to const),
  // and a new one is found anew. Each position keeps the name it was found for (an entry renamed
  // since is looked up by name) and points at the registry's own entry, or is nullptr where the
  // registry has none: nothing here keeps a value alive, and a position is read only while its
  // registry is held by the caller who asked.
  struct RegistryValids {
    std::weak_ptr<const ZumbrilValidArrayDictionary> registry;
    std::shared_ptr<const EntryArray> entries;
    std::vector<std::pair<ZMObject, const std::shared_ptr<ZumbrilValid>*>> valids;  // (name, registry's entry)
    // The positions whose name is text, in name order: a capture finds its few request-local
    // values' positions here instead of looking every position's name up among them.
    std::vector<std::pair<std::string_view, std::size_t>> positionsByName;
    // Each position's rank among the distinct names in name order (kNoRank for a name that is not
    // text), and how many ranks there are: a capture places its records by rank, in name order.
    static constexpr std::uint16_t kNoRank = UINT16_MAX;
    std::vector<std::uint16_t> nameRanks;
    std::size_t rankCount = 0;
    // Beside positionsByName: the registry's value's own name object where it spells that
    // position's name (else nil), which a record captured from the value holds, so that a walk of
    // the captured records finds its position with no text compared; and whether the next position
    // has the same name.
    struct WalkedPosition {
      ZMObject liveName;
      bool nameGoesOnBool = false;
    };
    std::vector<WalkedPosition> walkedPositions;
  };
  std::shared_ptr<const RegistryValids> registryValids(const ZumbrilValidArrayDictionaryPointer& registry) const;

  // The first captured value whose value name is nameString; nullptr for a nil name or none.
  static std::shared_ptr<ZumbrilValidValue> validValueWithNameString(
      const ZMObject& nameString, const ZumbrilValidValueArrayDictionary* validValueArrayDictionary);

  // Writes the body: the starting object (or an empty one) with every entry applied in order -
  // fixed values, captured wire forms, nothing for a value not captured; every path walked (and
  // created) even when its entry writes nothing; an object merged into an object already under its
  // key. Every captured value written is recorded in the watched-values dictionary when one is
  // given. Something that is not an object, met where the path or a merge needs one, is replaced.
  ZMObject mutableDictionaryWithStartingMutableDictionary(
      const ZMObject& startingDictionary, const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
      ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary) const;
  // The same body as compact JSON text, appended to `out` at a nesting level (the arrays and
  // objects around it), as ZMJSON writes the body object there, without the object being made;
  // false, with `out` unfinished, when a value is no JSON. Records the watched values alike.
  bool appendJSONTextWithStartingMutableDictionary(
      std::string& out, int level, const ZMObject& startingDictionary,
      const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
      ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary) const;
  // One text entry of a starting object: its key and its text.
  struct StartingText {
    std::string_view key;
    std::string_view text;
  };
  // The same, the starting object given as its text entries in order (keys unique), for one body
  // of a run of bodies written together (a batch's members): what they share is read once, in `run`.
  bool appendJSONTextWithStartingTexts(std::string& out, int level, std::span<const StartingText> startingTexts,
                                       const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
                                       ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary,
                                       ZumbrilBodyTextRun& run) const;

  // Where each entry's key lands, worked out once from the entries (see the .cpp), for formats of
  // at most this many entries.
  struct BodyLayout;
  static constexpr std::size_t kLaidOutEntryCountMaximum = 64;

 private:
  friend class ZumbrilBodyTextRun;

  // The registry's values by position as last found, while their registry lives (both nullptr
  // otherwise): what a body formats its records through.
  std::pair<std::shared_ptr<const RegistryValids>, ZumbrilValidArrayDictionaryPointer> heldRegistryValids() const;
  // Writes the body by its layout, when the format has one and no starting key meets its top
  // level's names; nullopt otherwise (nothing written, nothing asked).
  std::optional<bool> appendJSONTextByLayout(std::string& out, int level, std::span<const StartingText> startingTexts,
                                             const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
                                             ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary,
                                             ZumbrilBodyTextRun& run) const;

  // Builds the body and hands it to `finish`, whose answer it gives.
  template <class Finish>
  auto bodyWithStartingMutableDictionary(const ZMObject& startingDictionary,
                                         const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
                                         ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary,
                                         Finish&& finish) const;

  std::shared_ptr<const EntryArray> dictionaryEntryFormatArray_;
  std::shared_ptr<const BodyLayout> bodyLayout_;  // nullptr: the body is built, then written
  mutable std::mutex registryValidsMutex_;
  mutable std::shared_ptr<const RegistryValids> registryValids_;  // for the registry last asked with
};

// What the bodies of one run (a batch's members, written one after another on one thread) share:
// the registry's values by position, read and held once for the run rather than once per body.
// Holding them changes no answer: a record is formatted through the very value it was made for,
// whoever holds it.
class ZumbrilBodyTextRun {
 public:
  ZumbrilBodyTextRun() = default;
  ZumbrilBodyTextRun(const ZumbrilBodyTextRun&) = delete;
  ZumbrilBodyTextRun& operator=(const ZumbrilBodyTextRun&) = delete;

 private:
  friend class ZumbrilDictionaryFormat;
  // The format's held values: read at the format's first body in the run, again after another's.
  const std::pair<std::shared_ptr<const ZumbrilDictionaryFormat::RegistryValids>, ZumbrilValidArrayDictionaryPointer>&
  heldRegistryValids(const ZumbrilDictionaryFormat& format);

  const ZumbrilDictionaryFormat* format_ = nullptr;
  std::shared_ptr<const ZumbrilDictionaryFormat::EntryArray> entries_;
  std::pair<std::shared_ptr<const ZumbrilDictionaryFormat::RegistryValids>, ZumbrilValidArrayDictionaryPointer> held_;
  // Room for a body's values by entry, in place: what each entry writes (nullptr: nothing), and the
  // wire forms made for it (kept from one body to the next, until written over).
  std::array<const ZMObject*, ZumbrilDictionaryFormat::kLaidOutEntryCountMaximum> values_{};
  std::array<ZMObject, ZumbrilDictionaryFormat::kLaidOutEntryCountMaximum> formed_;
};
