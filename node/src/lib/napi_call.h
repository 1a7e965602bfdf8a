#pragma once

// Checked Node-API calls. Each wrapper makes one call and gives its value, or the
// BindingError of the call's status with the message its caller names for that step.
// A message is a text, or a callable that makes one, so that a message naming a key is
// only built when the call fails. Unless noted, call on the environment's JavaScript thread;
// the wrappers throw nothing but allocation failure.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "binding_error.h"

namespace ostrel::napi {

template <typename T>
using Outcome = Result<T, BindingError>;

// The value of a call that gives nothing back.
struct Done {};

struct Promise {
  napi_deferred deferred;
  napi_value promise;
};

namespace detail {

template <typename Message>
std::string message_text(Message&& message) {
  if constexpr (std::is_invocable_v<Message>) {
    return std::forward<Message>(message)();
  } else {
    return std::string(std::forward<Message>(message));
  }
}

// Wrappers make the call into a status first: were the call itself an argument here, `value`
// could be read before the call has written it.
template <typename T, typename Message>
Outcome<T> checked(napi_status status, T value, Message&& message) {
  if (status == napi_ok) return Outcome<T>(std::move(value));
  return Outcome<T>(BindingError{status, message_text(std::forward<Message>(message))});
}

}  // namespace detail

// Registration and lifecycle.

template <typename Message>
Outcome<napi_value> create_function(napi_env env, std::string_view name, napi_callback callback,
                                    Message&& message) {
  napi_value function = nullptr;
  const napi_status status =
      napi_create_function(env, name.data(), name.size(), callback, nullptr, &function);
  return detail::checked(status, function, message);
}

template <typename Message>
Outcome<Done> set_named_property(napi_env env, napi_value object, const char* name,
                                 napi_value value, Message&& message) {
  const napi_status status = napi_set_named_property(env, object, name, value);
  return detail::checked(status, Done{}, message);
}

template <typename Message>
Outcome<Done> add_env_cleanup_hook(napi_env env, napi_cleanup_hook hook, void* argument,
                                   Message&& message) {
  const napi_status status = napi_add_env_cleanup_hook(env, hook, argument);
  return detail::checked(status, Done{}, message);
}

template <typename Message>
Outcome<Done> remove_env_cleanup_hook(napi_env env, napi_cleanup_hook hook, void* argument,
                                      Message&& message) {
  const napi_status status = napi_remove_env_cleanup_hook(env, hook, argument);
  return detail::checked(status, Done{}, message);
}

// Arguments and values.

// The first N arguments; missing ones read as undefined, extra ones are dropped.
template <std::size_t N, typename Message>
Outcome<std::array<napi_value, N>> get_cb_info(napi_env env, napi_callback_info info,
                                               Message&& message) {
  std::array<napi_value, N> arguments{};
  std::size_t count = N;
  const napi_status status =
      napi_get_cb_info(env, info, &count, arguments.data(), nullptr, nullptr);
  return detail::checked(status, arguments, message);
}

// The UTF-8 bytes of a string value, NUL characters included; napi_string_expected for any
// other value.
template <typename Message>
Outcome<std::string> get_value_string_utf8(napi_env env, napi_value value, Message&& message) {
  // Most texts (environment names and values) are short: one call into a stack buffer is
  // enough unless the copy may have been cut, which the host does only at a whole character,
  // so at most 3 bytes short of the buffer's end.
  char buffer[512];
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length);
  if (status != napi_ok) return detail::checked(status, std::string(), message);
  if (length + 4 < sizeof buffer) return std::string(buffer, length);
  status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return detail::checked(status, std::string(), message);
  std::string text(length + 1, '\0');
  status = napi_get_value_string_utf8(env, value, text.data(), text.size(), &length);
  text.resize(length);
  return detail::checked(status, std::move(text), message);
}

template <typename Message>
Outcome<napi_valuetype> type_of(napi_env env, napi_value value, Message&& message) {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  return detail::checked(status, type, message);
}

template <typename Message>
Outcome<napi_value> coerce_to_string(napi_env env, napi_value value, Message&& message) {
  napi_value text = nullptr;
  const napi_status status = napi_coerce_to_string(env, value, &text);
  return detail::checked(status, text, message);
}

template <typename Message>
Outcome<napi_value> get_global(napi_env env, Message&& message) {
  napi_value global = nullptr;
  const napi_status status = napi_get_global(env, &global);
  return detail::checked(status, global, message);
}

template <typename Message>
Outcome<napi_value> get_named_property(napi_env env, napi_value object, const char* name,
                                       Message&& message) {
  napi_value value = nullptr;
  const napi_status status = napi_get_named_property(env, object, name, &value);
  return detail::checked(status, value, message);
}

template <typename Message>
Outcome<napi_value> call_function(napi_env env, napi_value receiver, napi_value function,
                                  std::span<const napi_value> arguments, Message&& message) {
  napi_value result = nullptr;
  const napi_status status =
      napi_call_function(env, receiver, function, arguments.size(), arguments.data(), &result);
  return detail::checked(status, result, message);
}

// Enumerable string-keyed properties, inherited ones included, numeric keys as strings.
template <typename Message>
Outcome<napi_value> get_property_names(napi_env env, napi_value object, Message&& message) {
  napi_value names = nullptr;
  const napi_status status = napi_get_property_names(env, object, &names);
  return detail::checked(status, names, message);
}

template <typename Message>
Outcome<std::uint32_t> get_array_length(napi_env env, napi_value array, Message&& message) {
  std::uint32_t length = 0;
  const napi_status status = napi_get_array_length(env, array, &length);
  return detail::checked(status, length, message);
}

template <typename Message>
Outcome<napi_value> get_element(napi_env env, napi_value array, std::uint32_t index,
                                Message&& message) {
  napi_value element = nullptr;
  const napi_status status = napi_get_element(env, array, index, &element);
  return detail::checked(status, element, message);
}

template <typename Message>
Outcome<napi_value> get_property(napi_env env, napi_value object, napi_value key,
                                 Message&& message) {
  napi_value value = nullptr;
  const napi_status status = napi_get_property(env, object, key, &value);
  return detail::checked(status, value, message);
}

// The whole text, by its byte length, so a NUL character inside it survives.
template <typename Message>
Outcome<napi_value> create_string_utf8(napi_env env, std::string_view text, Message&& message) {
  napi_value string = nullptr;
  const napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &string);
  return detail::checked(status, string, message);
}

// Results.

template <typename Message>
Outcome<napi_value> create_object(napi_env env, Message&& message) {
  napi_value object = nullptr;
  const napi_status status = napi_create_object(env, &object);
  return detail::checked(status, object, message);
}

template <typename Message>
Outcome<Done> define_properties(napi_env env, napi_value object,
                                std::span<const napi_property_descriptor> properties,
                                Message&& message) {
  const napi_status status =
      napi_define_properties(env, object, properties.size(), properties.data());
  return detail::checked(status, Done{}, message);
}

// A writable, enumerable and configurable data property.
inline napi_property_descriptor data_property(const char* name, napi_value value) {
  return napi_property_descriptor{
      name,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      value,
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
      nullptr,
  };
}

template <typename Message>
Outcome<napi_value> create_uint32(napi_env env, std::uint32_t number, Message&& message) {
  napi_value value = nullptr;
  const napi_status status = napi_create_uint32(env, number, &value);
  return detail::checked(status, value, message);
}

template <typename Message>
Outcome<napi_value> create_int32(napi_env env, std::int32_t number, Message&& message) {
  napi_value value = nullptr;
  const napi_status status = napi_create_int32(env, number, &value);
  return detail::checked(status, value, message);
}

template <typename Message>
Outcome<napi_value> create_array_with_length(napi_env env, std::size_t length, Message&& message) {
  napi_value array = nullptr;
  const napi_status status = napi_create_array_with_length(env, length, &array);
  return detail::checked(status, array, message);
}

template <typename Message>
Outcome<Done> set_element(napi_env env, napi_value array, std::uint32_t index, napi_value value,
                          Message&& message) {
  const napi_status status = napi_set_element(env, array, index, value);
  return detail::checked(status, Done{}, message);
}

// Promises and the completion channel.

template <typename Message>
Outcome<Promise> create_promise(napi_env env, Message&& message) {
  Promise promise{nullptr, nullptr};
  const napi_status status = napi_create_promise(env, &promise.deferred, &promise.promise);
  return detail::checked(status, promise, message);
}

template <typename Message>
Outcome<Done> resolve_deferred(napi_env env, napi_deferred deferred, napi_value value,
                               Message&& message) {
  const napi_status status = napi_resolve_deferred(env, deferred, value);
  return detail::checked(status, Done{}, message);
}

// A channel with no JavaScript function and no async resource, an unbounded queue and one
// thread holding it; `context` is handed to the finaliser and to every `call_js` call.
template <typename Message>
Outcome<napi_threadsafe_function> create_threadsafe_function(
    napi_env env, napi_value resource_name, napi_finalize finalize, void* context,
    napi_threadsafe_function_call_js call_js, Message&& message) {
  napi_threadsafe_function channel = nullptr;
  const napi_status status = napi_create_threadsafe_function(
      env, nullptr, nullptr, resource_name, 0, 1, context, finalize, context, call_js, &channel);
  return detail::checked(status, channel, message);
}

// Any thread.
template <typename Message>
Outcome<Done> release_threadsafe_function(napi_threadsafe_function channel,
                                          napi_threadsafe_function_release_mode mode,
                                          Message&& message) {
  const napi_status status = napi_release_threadsafe_function(channel, mode);
  return detail::checked(status, Done{}, message);
}

// Any thread. Blocking mode: with an unbounded queue this never waits.
template <typename Message>
Outcome<Done> call_threadsafe_function(napi_threadsafe_function channel, void* item,
                                       Message&& message) {
  const napi_status status = napi_call_threadsafe_function(channel, item, napi_tsfn_blocking);
  return detail::checked(status, Done{}, message);
}

}  // namespace ostrel::napi
