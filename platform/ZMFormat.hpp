#pragma once
// The log formatter: printf directives plus "%@" for a ZMObject's description.
//
//   ZMFormat("Number %f is below the minimumNumber of %f", 5.0, 15.0)
//   ZMFormat("EXCEPTION (CAUGHT) %@", uuidString)
//
// Supported: the flags "-+ 0#", a width, a precision, the length modifiers hh h l ll q z j t L
// (read and ignored: every argument carries its own type), and the conversions d i u x X o c s @
// f F e E g G a A p and %%. Formatting is locale-independent ("%f" always writes a "."). A directive
// without an argument is written as it stands. The result is plain text: it is never read as a
// format again.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/ZMObject.hpp"

class ZMFormatArgument {
 public:
  enum class Type { Signed, Unsigned, Real, Text, Object };

  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  ZMFormatArgument(T value) : type_(Type::Signed), signed_(value) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
  ZMFormatArgument(T value) : type_(Type::Unsigned), unsigned_(value) {}  // NOLINT
  ZMFormatArgument(double value) : type_(Type::Real), real_(value) {}  // NOLINT
  ZMFormatArgument(const char* text) : type_(Type::Text), text_(text ? text : "(null)") {}  // NOLINT
  ZMFormatArgument(const std::string& text) : type_(Type::Text), text_(text) {}  // NOLINT
  ZMFormatArgument(std::string_view text) : type_(Type::Text), text_(text) {}  // NOLINT
  ZMFormatArgument(const ZMObject& object) : type_(Type::Object), object_(&object) {}  // NOLINT

  Type type() const { return type_; }
  std::int64_t signedValue() const;
  std::uint64_t unsignedValue() const;
  double realValue() const;
  std::string textValue() const;  // what "%@" and "%s" print

 private:
  Type type_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double real_ = 0.0;
  std::string_view text_;
  const ZMObject* object_ = nullptr;
};

std::string ZMFormatArguments(std::string_view format, std::span<const ZMFormatArgument> arguments);

template <class... Arguments>
std::string ZMFormat(std::string_view format, const Arguments&... arguments) {
  const std::array<ZMFormatArgument, sizeof...(Arguments)> list{ZMFormatArgument(arguments)...};
  return ZMFormatArguments(format, std::span<const ZMFormatArgument>(list.data(), list.size()));
}
