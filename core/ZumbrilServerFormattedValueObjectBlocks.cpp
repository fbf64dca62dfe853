/*
 * Defines the conversions that turn a validated value into the form sent to a server. Each is a
 * stateless function object that ignores the valid passed to it, so the result depends on the
 * value alone.
 */
#include "core/ZumbrilServerFormattedValueObjectBlocks.hpp"

#include "core/ZMDateAdditions.hpp"
#include "core/ZMNumberAdditions.hpp"
#include "platform/ZMBase64.hpp"
#include "platform/ZMFormat.hpp"

const ZumbrilValidServerFormattedValueObjectBlock kZMBDateServerFormattedValueObjectBlock =
    [](const std::shared_ptr<ZumbrilValid>&, const ZMObject& date) {
      return date.isDate() ? ZMObject(unixTime(date)) : ZMObject();
    };

const ZumbrilValidServerFormattedValueObjectBlock kZMBDataServerFormattedValueObjectBlock =
    [](const std::shared_ptr<ZumbrilValid>&, const ZMObject& data) {
      // The bytes 1, 2, 3 become the text "AQID".
      return data.isData() ? ZMObject(ZMBase64::encode(data.dataValue())) : ZMObject();
    };

const ZumbrilValidServerFormattedValueObjectBlock kZMBTimeIntervalServerFormattedValueObjectBlock =
    [](const std::shared_ptr<ZumbrilValid>&, const ZMObject& number) {
      // No kind test is made here; the helper receives the object as it is. With four decimal
      // places, 1.23456 becomes 1.2346.
      return roundedForServerTimeIntervalNumber(number);
    };

const ZumbrilValidServerFormattedValueObjectBlock kZMBStringServerFormattedValueObjectBlock =
    [](const std::shared_ptr<ZumbrilValid>&, const ZMObject& number) {
      return number.isNumber() ? ZMObject(ZMFormat("%@", number)) : ZMObject();
    };
