#pragma once
// Every kind of validated value, for code that makes many of them.

#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDataValid.hpp"
#include "core/ZumbrilDateValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilEnumNumberValid.hpp"
#include "core/ZumbrilIntegerNumberValid.hpp"
#include "core/ZumbrilNumberValid.hpp"
#include "core/ZumbrilServerFormattedValueObjectBlocks.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "core/ZMValidDelegate.hpp"
