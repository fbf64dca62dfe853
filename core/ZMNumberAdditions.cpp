#include "core/ZMNumberAdditions.hpp"

#include <cmath>

namespace {

constexpr std::int64_t kServerDecimalPlaces = 4;

}  // namespace

double numberRoundedToDecimalPlacesQuantity(double number, std::int64_t decimalPlacesQuantity) {
  const double scale = std::pow(10.0, static_cast<double>(decimalPlacesQuantity));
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
