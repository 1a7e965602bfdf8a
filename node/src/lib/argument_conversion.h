#pragma once

// The call's JavaScript arguments as C++ values. JavaScript thread only; a failure is the
// BindingError to throw (an exception raised by JavaScript code on the way stays pending).

#include <node_api.h>

#include <string>
#include <utility>
#include <vector>

#include "napi_call.h"

namespace ostrel {

// Names are unique: they come from the keys of one object.
using EnvironmentMap = std::vector<std::pair<std::string, std::string>>;

// The UTF-8 text of a string, unchanged. Any other value fails with StringExpected and a
// message that describes the value.
napi::Outcome<std::string> text_from_value(napi_env env, napi_value value);

// The enumerable string-keyed properties of `object` (inherited ones too, symbol keys not)
// as name/value pairs. Undefined values are skipped; any other non-string fails as in
// text_from_value.
napi::Outcome<EnvironmentMap> environment_from_value(napi_env env, napi_value object);

}  // namespace ostrel
