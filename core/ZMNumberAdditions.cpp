#include "core/ZMNumberAdditions.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace {

constexpr std::int64_t kServerDecimalPlaces = 4;

// 10 to the power of the places: worked out once for the few places that are asked, the same
// power for the same places.
double scaleForDecimalPlacesQuantity(std::int64_t decimalPlacesQuantity) {
  constexpr std::int64_t kKept = 16;
  static const std::array<double, kKept> kept = [] {
    std::array<double, kKept> powers{};
    for (std::int64_t places = 0; places < kKept; ++places) {
      powers[static_cast<std::size_t>(places)] = std::pow(10.0, static_cast<double>(places));
    }
    return powers;
  }();
  if (decimalPlacesQuantity >= 0 && decimalPlacesQuantity < kKept) {
    return kept[static_cast<std::size_t>(decimalPlacesQuantity)];
  }
  return std::pow(10.0, static_cast<double>(decimalPlacesQuantity));
}

}  // namespace

double numberRoundedToDecimalPlacesQuantity(double number, std::int64_t decimalPlacesQuantity) {
  const double scale = scaleForDecimalPlacesQuantity(decimalPlacesQuantity);
  const double scaled = number * scale;
  // A finite number whose scaling overflows is far beyond the last fractional digit a double
  // holds: it is whole at that place already, and the formula would turn it into an infinity.
  if (std::isfinite(number) && !std::isfinite(scaled)) return number;
  return std::floor(scaled + 0.5) / scale;
}

ZMObject numberRoundedToDecimalPlacesQuantity(const ZMObject& number, std::int64_t decimalPlacesQuantity) {
  if (!number.isNumber()) return ZMObject();
  return ZMObject(numberRoundedToDecimalPlacesQuantity(number.doubleValue(), decimalPlacesQuantity));
}

double roundedForServerTimeIntervalNumber(double number) {
  return numberRoundedToDecimalPlacesQuantity(number, kServerDecimalPlaces);
}

ZMObject roundedForServerTimeIntervalNumber(const ZMObject& number) {
  return numberRoundedToDecimalPlacesQuantity(number, kServerDecimalPlaces);
}
