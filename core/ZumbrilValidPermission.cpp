// ZumbrilValid: the permission to calculate and send, and the answers values keep.
//
// Every value of every request is asked for its permission when it is captured and again when it
// is formatted for a body, and the tracker's answer compares the value's identifiers with the
// server's lists. Those answers change only when a list takes a new record, when a value's
// identifiers or delegate change, or when a delegate goes; each of these bumps one process-wide
// generation number. A value keeps its last answer together with the generation it was given for,
// and while the generation stands, the answer is read from the value with no lock, no delegate and
// no list touched. The generation is bumped after the change is made, so an answer asked after the
// change has returned is the rule's answer for the new state.
#include <mutex>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValid.hpp"

namespace {

using Guard = std::lock_guard<ZMRecursiveLock>;

// Starts at 1: a kept answer of 0 is none.
std::atomic<std::uint64_t> permissionGeneration{1};

}  // namespace

ZMValidDelegate::~ZMValidDelegate() { ZumbrilValid::permissionInputsDidChange(); }

void ZumbrilValid::permissionInputsDidChange() { permissionGeneration.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t ZumbrilValid::permissionInputsGeneration() {
  return permissionGeneration.load(std::memory_order_acquire);
}

void ZumbrilValid::setPermissionInputBool(bool permissionInputBool) {
  setLockedField(permissionInputBool_, permissionInputBool);
  permissionInputsDidChange();
}

void ZumbrilValid::permissionKeepable_update(const ZMValidDelegate* delegate) {
  // Asked of the delegate just set, held by the caller: every request's own values are made with
  // the tracker as their delegate, whose block every thread counts on.
  permissionKeepableBool_.store(!delegate || delegate->valid_permissionFollowsPermissionInputsBool(),
                                std::memory_order_release);
}

std::optional<bool> ZumbrilValid::keptPermission(std::uint64_t generation) const {
  if (!permissionKeepableBool_.load(std::memory_order_acquire)) return std::nullopt;
  const std::uint64_t kept = keptPermission_.load(std::memory_order_acquire);
  if ((kept >> 1) != generation) return std::nullopt;
  return (kept & 1) != 0;
}

void ZumbrilValid::keepPermission(std::uint64_t generation, bool permittedBool) {
  // An answer given for a generation that has passed meanwhile is never read: the next question
  // asks again.
  if (!permissionKeepableBool_.load(std::memory_order_acquire)) return;
  keptPermission_.store((generation << 1) | (permittedBool ? 1 : 0), std::memory_order_release);
}

bool ZumbrilValid::permittedToCalculateOrSendBool() {
  // Read before the answer is made: a change made meanwhile bumps it past the answer kept.
  const std::uint64_t generation = permissionInputsGeneration();
  if (const std::optional<bool> kept = keptPermission(generation)) return *kept;
  const std::shared_ptr<ZMValidDelegate> delegate = validDelegate();
  const bool permittedBool = !delegate || delegate->valid_permittedToCalculateOrSendBool(shared_from_this());
  keepPermission(generation, permittedBool);
  return permittedBool;
}

bool ZumbrilValid::permittedWithHeldDelegate(const std::shared_ptr<ZumbrilValid>& self,
                                             std::shared_ptr<ZMValidDelegate>& heldDelegate) {
  const std::uint64_t generation = permissionInputsGeneration();
  if (const std::optional<bool> kept = keptPermission(generation)) return *kept;
  {
    // Compared by owner, which counts no reference: every thread asking counts on the delegate's
    // block.
    Guard guard(lock_);
    const bool sameDelegateBool =
        heldDelegate && !validDelegate_.owner_before(heldDelegate) && !heldDelegate.owner_before(validDelegate_);
    if (!sameDelegateBool) heldDelegate = validDelegate_.lock();
  }
  const bool permittedBool = !heldDelegate || heldDelegate->valid_permittedToCalculateOrSendBool(self);
  keepPermission(generation, permittedBool);
  return permittedBool;
}
