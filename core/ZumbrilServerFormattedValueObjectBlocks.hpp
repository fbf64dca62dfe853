#pragma once
// The exported wire-form blocks: the default wire forms of the date, data and seconds kinds, and a
// number-as-text form for the host. Each gives nil for an input of another kind.

#include "core/ZumbrilValidTypes.hpp"

// A date: whole seconds since 1970 as an unsigned 64-bit number, the fraction dropped.
extern const ZumbrilValidServerFormattedValueObjectBlock kZMBDateServerFormattedValueObjectBlock;
// Data: Base64 text, standard alphabet, no line breaks.
extern const ZumbrilValidServerFormattedValueObjectBlock kZMBDataServerFormattedValueObjectBlock;
// A number of seconds: rounded to 4 decimal places, halves upward.
extern const ZumbrilValidServerFormattedValueObjectBlock kZMBTimeIntervalServerFormattedValueObjectBlock;
// A number: its "%@" text.
extern const ZumbrilValidServerFormattedValueObjectBlock kZMBStringServerFormattedValueObjectBlock;
