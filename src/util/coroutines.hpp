#pragma once
// What the server's coroutines share: the completion token that returns errors instead of
// throwing them, and a way round two faults of g++ 12 in coroutines.
//
// g++ 12 miscompiles braced initialisers inside coroutines, and destroys a temporary that lives
// across a co_await twice. So coroutines build JSON with json_object() (an ordinary function)
// rather than with braces, and name what must live across a co_await instead of passing a
// temporary; the places that do so say "named (g++ 12)".

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace orvo {

// `co_await op(use_nothrow)` gives the error code (and results) as a tuple.
inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

namespace detail {
inline void add_members(nlohmann::json&) {}

template <typename Value, typename... Rest>
void add_members(nlohmann::json& object, std::string_view name, Value&& value, Rest&&... rest) {
    object[std::string(name)] = std::forward<Value>(value);
    add_members(object, std::forward<Rest>(rest)...);
}
}  // namespace detail

// A JSON object from names and values in turn: json_object("id", 7, "online", true).
template <typename... NamesAndValues>
nlohmann::json json_object(NamesAndValues&&... names_and_values) {
    static_assert(sizeof...(NamesAndValues) % 2 == 0, "a value for every name");
    nlohmann::json object = nlohmann::json::object();
    detail::add_members(object, std::forward<NamesAndValues>(names_and_values)...);
    return object;
}

}  // namespace orvo
