#pragma once
// Used inside the transaction's sources only.

#include "net/ZumbrilNetTransaction.hpp"

// The running flag a start has set. Whatever way the start leaves (a return or an exception), the
// flag is cleared, unless the exchange has taken it over.
class ZumbrilNetTransaction::RunningFlag {
 public:
  explicit RunningFlag(ZumbrilNetTransaction& netTransaction) : netTransaction_(netTransaction) {}
  ~RunningFlag() {
    if (held_) clear();
  }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

  void clear() {
    held_ = false;
    netTransaction_.setStartIsRunningBool(false);
  }
  // The exchange clears the flag when it completes.
  void handOver() { held_ = false; }

 private:
  ZumbrilNetTransaction& netTransaction_;
  bool held_ = true;
};
