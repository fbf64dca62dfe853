/*
 * Expands a printf-style format over arguments that carry their own type, so a directive chooses
 * the notation and never how an argument is read from memory. ZMFormatArguments scans the text
 * once, parses each directive into a Directive and hands it with the next argument to
 * appendConversion. That asks the argument for the value the conversion needs, turns it into
 * digits or text, and lets appendPadded apply sign, prefix and width. A directive that cannot be
 * carried out is copied through.
 */
#include "platform/ZMFormat.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/ZMText.hpp"

// Serves "%d", "%i" and "%c"; text reads as 0. An unsigned value past INT64_MAX would wrap to a
// negative one here, which appendConversion heads off for "%d".
std::int64_t ZMFormatArgument::signedValue() const {
  switch (type_) {
    case Type::Signed: return signed_;
    case Type::Unsigned: return static_cast<std::int64_t>(unsigned_);
    case Type::Real: return ZMObject(real_).integerValue();
    case Type::Object: return object_->integerValue();
    case Type::Text: return 0;
  }
  return 0;
}

std::uint64_t ZMFormatArgument::unsignedValue() const {
  switch (type_) {
    // Negative values wrap at 64 bits whatever the argument's own width: an int of -1 under "%x"
    // prints sixteen f's.
    case Type::Signed: return static_cast<std::uint64_t>(signed_);
    case Type::Unsigned: return unsigned_;
    case Type::Real: return ZMObject(real_).unsignedValue();
    case Type::Object: return object_->unsignedValue();
    case Type::Text: return 0;
  }
  return 0;
}

double ZMFormatArgument::realValue() const {
  switch (type_) {
    case Type::Signed: return static_cast<double>(signed_);
    case Type::Unsigned: return static_cast<double>(unsigned_);
    case Type::Real: return real_;
    case Type::Object: return object_->doubleValue();
    case Type::Text: return 0.0;
  }
  return 0.0;
}

std::string ZMFormatArgument::textValue() const {
  switch (type_) {
    case Type::Signed: return std::to_string(signed_);
    case Type::Unsigned: return std::to_string(unsigned_);
    case Type::Real: return ZMText::shortestDouble(real_);
    case Type::Text: return std::string(text_);
    case Type::Object: return object_->description();
  }
  return {};
}

namespace {

struct Directive {
  bool leftAlign = false;
  bool plusSign = false;
  bool spaceSign = false;
  bool zeroPad = false;
  bool alternate = false;
  int width = 0;
  // -1 means none given, which differs from 0: "%f" of 2.5 writes six decimals, "%.0f" none.
  int precision = -1;
  char conversion = 0;
};

std::string unsignedDigits(std::uint64_t value, int base, bool upper) {
  // Room for the longest case, the 64 digits of a value in base 2.
  char buffer[72];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  std::string digits(buffer, result.ptr);
  if (upper) digits = ZMText::asciiUppercase(digits);
  return digits;
}

// Expects a value without its sign, which the caller adds so that zero padding can go between the
// two.
std::string realDigits(double magnitude, const Directive& d) {
  if (std::isnan(magnitude)) return std::isupper(static_cast<unsigned char>(d.conversion)) ? "NAN" : "nan";
  if (std::isinf(magnitude)) return std::isupper(static_cast<unsigned char>(d.conversion)) ? "INF" : "inf";
  int precision = d.precision < 0 ? 6 : d.precision;
  // Fixed notation needs at most 309 integral digits, the point and the decimals.
  char stackBuffer[512];
  std::string heapBuffer;
  char* begin = stackBuffer;
  char* end = stackBuffer + sizeof stackBuffer;
  // Up to 160 decimals the fixed form takes at most 309 + 1 + 160 = 470 bytes and fits the stack
  // buffer; beyond that the heap buffer grows with the precision.
  if (precision > 160) {
    heapBuffer.assign(static_cast<std::size_t>(precision) + 400, '\0');
    begin = heapBuffer.data();
    end = begin + heapBuffer.size();
  }
  std::to_chars_result result{};
  switch (d.conversion) {
    case 'f':
    case 'F': result = std::to_chars(begin, end, magnitude, std::chars_format::fixed, precision); break;
    case 'e':
    case 'E': result = std::to_chars(begin, end, magnitude, std::chars_format::scientific, precision); break;
    case 'g':
    case 'G':
      result = std::to_chars(begin, end, magnitude, std::chars_format::general, precision == 0 ? 1 : precision);
      break;
    default:  // 'a', 'A'
      result = d.precision < 0 ? std::to_chars(begin, end, magnitude, std::chars_format::hex)
                               : std::to_chars(begin, end, magnitude, std::chars_format::hex, precision);
      break;
  }
  if (result.ec != std::errc()) return ZMText::shortestDouble(magnitude);
  std::string digits(begin, result.ptr);
  if (d.conversion == 'a' || d.conversion == 'A') digits = "0x" + digits;
  // The "#" flag keeps the point when no decimals follow: "%#.0f" of 3 gives "3.".
  if (d.alternate && digits.find('.') == std::string::npos && (d.conversion == 'f' || d.conversion == 'F')) {
    digits.push_back('.');
  }
  if (std::isupper(static_cast<unsigned char>(d.conversion))) digits = ZMText::asciiUppercase(digits);
  return digits;
}

// Pads a converted value to the directive's width; numeric zero padding goes after sign and prefix.
void appendPadded(std::string& out, const Directive& d, std::string_view sign, std::string_view body,
                  bool numeric) {
  // With sign "-", body "42" and width 6 the three branches give "-42   ", "-00042" and "   -42".
  // A value longer than the width is never cut.
  std::size_t length = sign.size() + body.size();
  std::size_t width = d.width > 0 ? static_cast<std::size_t>(d.width) : 0;
  std::size_t fill = width > length ? width - length : 0;
  if (d.leftAlign) {
    out += sign;
    out += body;
    out.append(fill, ' ');
  } else if (d.zeroPad && numeric) {
    out += sign;
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += sign;
    out += body;
  }
}

void appendConversion(std::string& out, const Directive& d, const ZMFormatArgument& argument) {
  switch (d.conversion) {
    case '@':
    case 's': {
      std::string text = argument.textValue();
      // Precision counts bytes and only shortens: "%.3s" of "abcdef" gives "abc".
      if (d.precision >= 0 && static_cast<std::size_t>(d.precision) < text.size()) {
        text.resize(static_cast<std::size_t>(d.precision));
      }
      appendPadded(out, d, "", text, false);
      return;
    }
    case 'c': {
      char c = static_cast<char>(argument.signedValue());
      appendPadded(out, d, "", std::string_view(&c, 1), false);
      return;
    }
    case 'd':
    case 'i': {
      // An unsigned value too large for the signed type prints as INT64_MAX instead of turning
      // negative.
      std::int64_t value = argument.type() == ZMFormatArgument::Type::Unsigned &&
                                   argument.unsignedValue() > static_cast<std::uint64_t>(INT64_MAX)
                               ? INT64_MAX
                               : argument.signedValue();
      bool negative = value < 0;
      // Adding 1 before negating keeps INT64_MIN from overflowing: -(INT64_MIN + 1) is
      // 9223372036854775807, and the final + 1 is done unsigned.
      std::uint64_t magnitude =
          negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
      std::string digits = unsignedDigits(magnitude, 10, false);
      if (d.precision >= 0 && digits.size() < static_cast<std::size_t>(d.precision)) {
        digits.insert(0, static_cast<std::size_t>(d.precision) - digits.size(), '0');
      }
      std::string_view sign = negative ? "-" : d.plusSign ? "+" : d.spaceSign ? " " : "";
      // A given precision already sets the number of digits ("%.5d" of 42 is 00042), so as in C it
      // turns the "0" flag off.
      appendPadded(out, d, sign, digits, d.precision < 0);
      return;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'p': {
      int base = d.conversion == 'u' ? 10 : d.conversion == 'o' ? 8 : 16;
      std::string digits = unsignedDigits(argument.unsignedValue(), base, d.conversion == 'X');
      if (d.precision >= 0 && digits.size() < static_cast<std::size_t>(d.precision)) {
        digits.insert(0, static_cast<std::size_t>(d.precision) - digits.size(), '0');
      }
      std::string_view prefix;
      if (d.conversion == 'p' || (d.alternate && d.conversion == 'x')) prefix = "0x";
      if (d.alternate && d.conversion == 'X') prefix = "0X";
      // Octal gets its "0" only when the digits do not start with one: "%#o" of 8 gives 010, of 0
      // just 0.
      if (d.alternate && d.conversion == 'o' && digits.front() != '0') prefix = "0";
      appendPadded(out, d, prefix, digits, d.precision < 0);
      return;
    }
    default: {  // the real conversions
      double value = argument.realValue();
      // signbit also catches negative zero, so -0.0 prints as "-0.000000".
      bool negative = std::signbit(value) && !std::isnan(value);
      std::string digits = realDigits(std::fabs(value), d);
      std::string_view sign = negative ? "-" : d.plusSign ? "+" : d.spaceSign ? " " : "";
      // Infinity and NaN are padded with spaces even under the "0" flag.
      appendPadded(out, d, sign, digits, std::isfinite(value));
      return;
    }
  }
}

// Must stay in step with appendConversion, whose default branch treats whatever letter it does not
// name as a real conversion.
bool isConversion(char c) {
  switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': case 's': case '@':
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': case 'p':
      return true;
    default: return false;
  }
}

}  // namespace

std::string ZMFormatArguments(std::string_view format, std::span<const ZMFormatArgument> arguments) {
  std::string out;
  out.reserve(format.size() + 16 * arguments.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      std::size_t stop = format.find('%', i);
      if (stop == std::string_view::npos) stop = format.size();
      out.append(format.substr(i, stop - i));
      i = stop;
      continue;
    }
    std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Directive d;
    for (; i < format.size(); ++i) {
      // "0" counts as a flag only until the first character that is none: "%08d" is zero padding
      // and width 8, "%10d" plain width 10.
      char flag = format[i];
      if (flag == '-') d.leftAlign = true;
      else if (flag == '+') d.plusSign = true;
      else if (flag == ' ') d.spaceSign = true;
      else if (flag == '0') d.zeroPad = true;
      else if (flag == '#') d.alternate = true;
      else break;
    }
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      // The cap keeps a long run of digits from overflowing the int and from asking for a huge
      // string.
      d.width = std::min(d.width * 10 + (format[i] - '0'), 4096);
    }
    if (i < format.size() && format[i] == '.') {
      d.precision = 0;
      for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        d.precision = std::min(d.precision * 10 + (format[i] - '0'), 4096);
      }
    }
    while (i < format.size() && std::string_view("hlqzjtL").find(format[i]) != std::string_view::npos) ++i;
    if (i >= format.size() || !isConversion(format[i]) || next >= arguments.size()) {
      // Not a directive we know, or no argument left: the text stands as written.
      std::size_t stop = i < format.size() && isConversion(format[i]) ? i + 1 : i;
      // An unknown letter uses up no argument and is then read as ordinary text. With the argument
      // 7, "%5%d" writes "%5" and then 7.
      out.append(format.substr(start, stop - start));
      i = stop;
      continue;
    }
    d.conversion = format[i++];
    appendConversion(out, d, arguments[next++]);
  }
  return out;
}
