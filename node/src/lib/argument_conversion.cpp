/*
 * Reads JavaScript strings and the properties of an object into C++ strings, and words the error
 * for a value that is not a string. Text is always read directly first; the type is asked for only
 * once that read has failed with napi_string_expected. Describing a wrong value goes through
 * JavaScript's own conversion and JSON.stringify, so it can run program code, and a failure there
 * takes the place of the string-expected error. Every step hands its failure up at once.
 */
#include "argument_conversion.h"

#include <array>
#include <cstdint>

namespace ostrel {
namespace {

// The text of a value as String() gives it.
napi::Outcome<std::string> coerced_text(napi_env env, napi_value value) {
  // Coercion throws for a symbol, which is why describe_value names symbols without coming here.
  auto text = napi::call(napi_coerce_to_string, "", env, value);
  if (!text) return std::move(text).error();
  return napi::get_value_string_utf8(env, text.value(), "");
}

// JSON.stringify as the program sees it, so an object's own toJSON runs (and may throw).
napi::Outcome<std::string> json_text(napi_env env, napi_value value) {
  auto global = napi::call(napi_get_global, "", env);
  if (!global) return std::move(global).error();
  auto json = napi::call(napi_get_named_property, "", env, global.value(), "JSON");
  if (!json) return std::move(json).error();
  auto stringify = napi::call(napi_get_named_property, "", env, json.value(), "stringify");
  if (!stringify) return std::move(stringify).error();
  const std::array arguments = {value};
  // `this` is the JSON object, as in an ordinary call. A cyclic object, or one that holds a
  // BigInt, makes stringify throw, and the caller then gets that failure instead of a description.
  auto text = napi::call(napi_call_function, "", env, json.value(), stringify.value(),
                         arguments.size(), arguments.data());
  if (!text) return std::move(text).error();
  // toJSON may give undefined, which has no JSON text.
  return coerced_text(env, text.value());
}

// `name` is a property the program can redefine, even as a getter that throws. Anything but a
// string counts as no name, which describe_value renders as "function (..) ".
napi::Outcome<std::string> function_name(napi_env env, napi_value function) {
  auto name = napi::call(napi_get_named_property, "", env, function, "name");
  if (!name) return std::move(name).error();
  auto type = napi::call(napi_typeof, "", env, name.value());
  if (!type) return std::move(type).error();
  if (type.value() != napi_string) return std::string();
  return napi::get_value_string_utf8(env, name.value(), "");
}

napi::Outcome<std::string> describe_value(napi_env env, napi_value value) {
  auto type = napi::call(napi_typeof, "", env, value);
  if (!type) return std::move(type).error();
  // Stays null for a type the switch does not list, which gives "Unknown" below. The three cases
  // that set it share one coercion: 42 becomes "Number 42".
  const char* prefix = nullptr;
  switch (type.value()) {
    case napi_undefined:
      return std::string("Undefined");
    case napi_null:
      return std::string("Null");
    case napi_symbol:
      return std::string("Symbol");
    case napi_external:
      return std::string("External");
    case napi_string:
      return std::string("String");
    case napi_boolean:
      prefix = "Boolean ";
      break;
    case napi_number:
      prefix = "Number ";
      break;
    case napi_bigint:
      prefix = "BigInt ";
      break;
    case napi_object: {
      auto json = json_text(env, value);
      if (!json) return std::move(json).error();
      // When toJSON gives undefined the text is "undefined", so the description reads "Object
      // undefined".
      return "Object " + json.value();
    }
    case napi_function: {
      auto name = function_name(env, value);
      if (!name) return std::move(name).error();
      return "function " + name.value() + "(..) ";
    }
  }
  if (prefix == nullptr) return std::string("Unknown");
  auto text = coerced_text(env, value);
  if (!text) return std::move(text).error();
  return prefix + text.value();
}

}  // namespace

napi::Outcome<std::string> text_from_value(napi_env env, napi_value value) {
  auto text = napi::get_value_string_utf8(env, value, "");
  // Only a wrong type is worth describing; success and every other failure go back as they are.
  if (text || text.error().status != napi_string_expected) return text;
  auto description = describe_value(env, value);
  if (!description) return std::move(description).error();
  return BindingError{napi_string_expected, "Failed to convert JavaScript value `" +
                                                description.value() + "` into a string"};
}

napi::Outcome<EnvironmentMap> environment_from_value(napi_env env, napi_value object) {
  auto names =
      napi::call(napi_get_property_names, "Failed to get property names of given object", env, object);
  if (!names) return std::move(names).error();
  auto count = napi::call(napi_get_array_length, "Failed to get Array length", env, names.value());
  if (!count) return std::move(count).error();

  EnvironmentMap environment;
  environment.reserve(count.value());
  // The names are a snapshot: a getter run by this loop may delete a later property, but its name
  // still comes up, and if it then reads as undefined it is skipped.
  for (std::uint32_t index = 0; index < count.value(); ++index) {
    auto element = napi::call(napi_get_element, "", env, names.value(), index);
    if (!element) return std::move(element).error();
    auto name = text_from_value(env, element.value());
    if (!name) return std::move(name).error();

    // The name as the host gave it is already the key: making the string again from its
    // text would cost a string and a lookup per variable, the larger part of this loop.
    auto value = napi::call(
        napi_get_property,
        [&] { return "Failed to get property with field `" + name.value() + "`"; }, env, object,
        element.value());
    if (!value) return std::move(value).error();
    // Reading the text first spares the type query for the usual string value.
    auto text = napi::get_value_string_utf8(env, value.value(), "");
    if (!text) {
      if (text.error().status != napi_string_expected) return std::move(text).error();
      auto type = napi::call(napi_typeof, "", env, value.value());
      if (!type) return std::move(type).error();
      // Has to come before text_from_value, which would fail on undefined. Null is not skipped:
      // {A: "1", B: undefined, C: null} keeps A, passes over B and fails at C.
      if (type.value() == napi_undefined) continue;
      // The value is known not to be a string, so this call is made for its descriptive error.
      text = text_from_value(env, value.value());
      if (!text) return std::move(text).error();
    }
    // The message built for a failed property read uses `name`, so it is moved from only here,
    // after its last use.
    environment.emplace_back(std::move(name).value(), std::move(text).value());
  }
  return environment;
}

}  // namespace ostrel
