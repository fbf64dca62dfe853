#pragma once
// The sequence of changes that the store's helper process makes before it is killed, and the test's
// model of it: the state of the store after each prefix of the sequence.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ZMObject.hpp"

struct ZMStoreScriptStep {
  enum class Action { Set, Remove, Synchronize };
  Action action;
  std::string key;
  ZMObject value;
};

inline constexpr int kZMStoreScriptSteps = 10000;
inline constexpr int kZMStoreScriptSynchronizeEvery = 2500;

// Sets and removals over a few dozen keys, values of up to three kilobytes, and a synchronize
// every kZMStoreScriptSynchronizeEvery steps: long enough for several batches to be written behind
// in between.
inline std::vector<ZMStoreScriptStep> ZMStoreScript() {
  std::vector<ZMStoreScriptStep> steps;
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (int i = 0; i < kZMStoreScriptSteps; ++i) {
    if (i % kZMStoreScriptSynchronizeEvery == kZMStoreScriptSynchronizeEvery - 1) {
      steps.push_back({ZMStoreScriptStep::Action::Synchronize, {}, {}});
      continue;
    }
    std::string key = "k" + std::to_string(next() % 40);
    if (next() % 5 == 0) {
      steps.push_back({ZMStoreScriptStep::Action::Remove, std::move(key), {}});
    } else {
      const std::string payload(next() % 1500, static_cast<char>('a' + i % 26));
      // The payload twice: the row is written in the compact form.
      steps.push_back({ZMStoreScriptStep::Action::Set, std::move(key),
                       ZMDictionary{{"step", i}, {"payload", payload}, {"again", payload}}});
    }
  }
  return steps;
}
