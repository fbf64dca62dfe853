#pragma once
// The built-in transaction table: the JSON description of every request the library can make.
//
// An array of 13 spec objects, one per kind of request, whose request-body formats list, entry by
// entry, the keys of each body and the validated values that fill them. It is the wire format of
// every request: a dictionary transaction's body is "nt_id" plus what its format writes, a batch
// body is the array of its members' bodies. Read once with
// ZumbrilNetTransactionSpec::netTransactionSpecArrayDictionaryWithJSONArrayString.

#include <string_view>

extern const std::string_view netTransactionSpecArrayJSONString;
