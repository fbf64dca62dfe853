#pragma once
// Names the calling thread, as a host's debugger, `top -H` and crash reports show it. Linux keeps
// at most 15 characters: a longer name is cut to them.

#include <pthread.h>

#include <cstddef>
#include <string>

inline void ZMNameCurrentThread(std::string name) {
  constexpr std::size_t kLongestThreadName = 15;
  if (name.size() > kLongestThreadName) name.resize(kLongestThreadName);
  pthread_setname_np(pthread_self(), name.c_str());
}
