#pragma once
// A notification centre: named, synchronous, in-process broadcasts.
//
// A post delivers, on the posting thread and before it returns, to every observer of that name that
// named no object or named the posted object, in the order the observers were added. Adding or
// removing observers during a delivery (from an observer's block or another thread) is safe: a
// delivery reaches the observers present when it began, less those removed before their turn; once
// removeObserver returns, no new delivery to that observer begins.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ZMObject.hpp"

struct ZMNotification {
  std::string name;
  // The object the notification is about (a value, a tracker, a delegate), or empty.
  std::shared_ptr<void> object;
  // Details; nil when the poster gave none.
  ZMObject userInfo;
};

using ZMNotificationBlock = std::function<void(const ZMNotification&)>;

class ZMNotificationObserver;
// The handle an observer keeps; passing it to removeObserver ends delivery.
using ZMObserverToken = std::shared_ptr<ZMNotificationObserver>;

class ZMNotificationCenter {
 public:
  static ZMNotificationCenter& defaultCenter();

  ZMNotificationCenter() = default;
  ZMNotificationCenter(const ZMNotificationCenter&) = delete;
  ZMNotificationCenter& operator=(const ZMNotificationCenter&) = delete;

  // object: deliver only notifications about this object (compared by address); nullptr for all.
  ZMObserverToken addObserverForName(std::string name, const void* object, ZMNotificationBlock block);
  void removeObserver(const ZMObserverToken& token);

  void postNotification(const ZMNotification& notification);
  void postNotificationName(std::string_view name, std::shared_ptr<void> object = nullptr,
                            ZMObject userInfo = ZMObject());

  // Lets a poster skip building costly details, or a post, that nobody would receive. Takes no lock
  // while no observer could match.
  bool hasObserversForName(std::string_view name) const;
  // Whether a notification of that name about that object would reach anyone.
  bool hasObserversForName(std::string_view name, const void* object) const;

  // A name asked about very often (at every change of a value), with what the question needs of it
  // worked out once.
  class Name {
   public:
    explicit Name(std::string_view name) : name_(name), hash_(StringHash()(name)) {}
    std::string_view name() const { return name_; }

   private:
    friend class ZMNotificationCenter;
    std::string_view name_;  // the text outlives the key
    std::size_t hash_;
  };
  bool hasObserversForName(const Name& name, const void* object) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  // The observers counted by bucket, read without the lock: one table by name, one by name and
  // observed object (nullptr for observers of every object). A bucket at zero means that no such
  // observer is registered, exactly; one above zero sends the question to the observers themselves.
  // A count goes up after its observer is in the map and down after it has left it, so an observer
  // added before a question is always seen.
  static constexpr int kBucketBits = 8;
  using BucketTable = std::array<std::atomic<std::uint32_t>, std::size_t{1} << kBucketBits>;
  static std::size_t bucketForName(std::size_t nameHash);
  static std::size_t bucketForObject(std::size_t nameHash, const void* object);
  bool mayHaveObserversForObject(std::size_t nameHash, const void* object) const;

  BucketTable nameBuckets_{};
  BucketTable objectBuckets_{};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<ZMObserverToken>, StringHash, std::equal_to<>> observers_;
};
