#pragma once
// Names of the application lifecycle notifications, posted on the main queue by ZMApplication.

inline constexpr const char* kZMApplicationDidFinishLaunchingNotification = "ZMApplicationDidFinishLaunchingNotification";
inline constexpr const char* kZMApplicationDidBecomeActiveNotification = "ZMApplicationDidBecomeActiveNotification";
inline constexpr const char* kZMApplicationWillResignActiveNotification = "ZMApplicationWillResignActiveNotification";
