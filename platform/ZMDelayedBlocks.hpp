#pragma once
// The delayed blocks of a scheduler backend, earliest first: by due time, then by the order in which
// they were scheduled, so that blocks due at the same moment run in that order.

#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include "platform/ZMScheduler.hpp"

template <class Queue>
struct ZMDelayedBlock {
  double due;
  std::uint64_t sequence;
  std::shared_ptr<Queue> queue;
  ZMBlock block;

  struct LaterFirst {
    bool operator()(const ZMDelayedBlock& a, const ZMDelayedBlock& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };
};

template <class Queue>
using ZMDelayedBlocks =
    std::priority_queue<ZMDelayedBlock<Queue>, std::vector<ZMDelayedBlock<Queue>>, typename ZMDelayedBlock<Queue>::LaterFirst>;
