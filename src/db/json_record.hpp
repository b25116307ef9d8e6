#pragma once
// Record machinery of the JSON reader: a record declares its keys once, in order, each with its
// kind (the member's type) and presence, and one generic routine reads both its object form and its
// array form. The same table drives the writer, so a written record carries every key in table order
// with absent values as null.
//
// Include this only in the .cpp that defines a record's table (it pulls in nlohmann/json.hpp), and
// instantiate read_json_value there with TAVENO_JSON_RECORD so other code links against it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/json_reader.hpp"

namespace taveno::db {

enum class Presence {
  Required,  // absent: "missing field"; null: invalid type
  Optional,  // absent or null: none; in the array form the element must still be there
  // As Optional, and in the array form the element may be left off at the end.
  OptionalOrLeftOff,
  // Absent (or left off the array form's end): the record's own member initialiser; null: invalid type.
  Defaulted,
};

template <class T, class M>
struct JsonField {
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};

template <class T, class M>
constexpr JsonField<T, M> json_field(std::string_view key, M T::*member, Presence presence) {
  return {key, member, presence};
}

// Specialised once per record, beside its reader:
//   template <> struct JsonRecord<MsgRef> {
//     static constexpr std::string_view name = "MsgRef";
//     static constexpr auto fields = std::make_tuple(json_field("account_id", &MsgRef::account_id, ...),
//     ...);
//   };
template <class T>
struct JsonRecord;

template <class T>
concept JsonRecordType = requires {
  JsonRecord<T>::name;
  JsonRecord<T>::fields;
};

namespace json_detail {

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(JsonRecord<T>::fields)>>;
}

template <class T, std::size_t... I>
constexpr auto field_keys(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(JsonRecord<T>::fields).key...};
}

template <class T, std::size_t... I>
constexpr auto field_presences(std::index_sequence<I...>) {
  return std::array<Presence, sizeof...(I)>{std::get<I>(JsonRecord<T>::fields).presence...};
}

template <class T>
inline constexpr auto kKeys = field_keys<T>(std::make_index_sequence<field_count<T>()>{});
template <class T>
inline constexpr auto kPresences = field_presences<T>(std::make_index_sequence<field_count<T>()>{});

template <class T>
std::string record_name() {
  return "struct " + std::string(JsonRecord<T>::name);
}

template <class T>
std::string array_form_name() {
  constexpr std::size_t n = field_count<T>();
  return record_name<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Calls fn.template operator()<I>() for the one I equal to index.
template <std::size_t... I, class Fn>
void with_index(std::size_t index, std::index_sequence<I...>, Fn&& fn) {
  ((index == I ? (fn.template operator()<I>(), 0) : 0), ...);
}

template <class T>
void check_field_types() {
  []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto& fields = JsonRecord<T>::fields;
    static_assert(
        ((std::get<I>(fields).presence == Presence::Required ||
          std::get<I>(fields).presence == Presence::Defaulted ||
          is_std_optional<
              std::remove_cvref_t<decltype(std::declval<T&>().*std::get<I>(fields).member)>>::value) &&
         ...),
        "an optional key needs a std::optional member");
  }
  (std::make_index_sequence<field_count<T>()>{});
}

template <class T>
void read_record_members(JsonCursor& cursor, T& out) {
  constexpr std::size_t n = field_count<T>();
  constexpr auto& keys = kKeys<T>;
  std::array<bool, n> seen{};
  bool first = true;
  while (cursor.next_key(first)) {
    std::string_view key = cursor.key();
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == key) {
        index = i;
        break;
      }
    }
    if (index == n) {
      cursor.expect_colon();
      cursor.skip_value();
      continue;
    }
    if (seen[index]) cursor.fail_duplicate_field(keys[index]);
    seen[index] = true;
    cursor.expect_colon();
    with_index(index, std::make_index_sequence<n>{}, [&]<std::size_t I>() {
      read_json_value(cursor, out.*std::get<I>(JsonRecord<T>::fields).member);
    });
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && kPresences<T>[i] == Presence::Required) cursor.fail_missing_field(keys[i]);
  }
}

template <class T>
void read_record_elements(JsonCursor& cursor, T& out) {
  constexpr std::size_t n = field_count<T>();
  bool first = true;
  bool ended = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto element = [&]<std::size_t J>() {
      if (!ended && !cursor.next_element(first)) ended = true;
      if (!ended) {
        read_json_value(cursor, out.*std::get<J>(JsonRecord<T>::fields).member);
        return;
      }
      constexpr Presence p = std::get<J>(JsonRecord<T>::fields).presence;
      if constexpr (p != Presence::Defaulted && p != Presence::OptionalOrLeftOff) {
        cursor.fail_invalid_length(J, array_form_name<T>());
      }
    };
    (element.template operator()<I>(), ...);
  }
  (std::make_index_sequence<n>{});
  if (ended || !cursor.next_element(first)) return;
  std::size_t given = n;
  do {
    cursor.skip_value();
    ++given;
  } while (cursor.next_element(first));
  cursor.fail_too_many_elements(given);
}

// A written value: records with every key in table order, absent values as null.
template <class T>
nlohmann::ordered_json write_value(const T& value);

template <class T>
nlohmann::ordered_json write_record(const T& value) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  std::apply(
      [&](const auto&... field) { ((obj[std::string(field.key)] = write_value(value.*field.member)), ...); },
      JsonRecord<T>::fields);
  return obj;
}

template <class T>
nlohmann::ordered_json write_value(const T& value) {
  if constexpr (is_std_optional<T>::value) {
    if (!value) return nullptr;
    return write_value(*value);
  } else if constexpr (is_std_vector<T>::value) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& item : value) arr.push_back(write_value(item));
    return arr;
  } else if constexpr (JsonRecordType<T>) {
    return write_record(value);
  } else {
    return nlohmann::ordered_json(value);
  }
}

}  // namespace json_detail

template <class T>
void read_json_value(JsonCursor& cursor, T& out) {
  if constexpr (is_std_optional<T>::value) {
    if (cursor.peek() == JsonCursor::Next::Null) {
      cursor.read_null();
      out.reset();
      return;
    }
    typename T::value_type value{};
    read_json_value(cursor, value);
    out = std::move(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = cursor.read_text_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = cursor.read_bool_value();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out = cursor.read_i64_value();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = cursor.read_unsigned_value(UINT64_MAX, "u64");
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    out = static_cast<std::uint32_t>(cursor.read_unsigned_value(UINT32_MAX, "u32"));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    out = static_cast<std::uint16_t>(cursor.read_unsigned_value(UINT16_MAX, "u16"));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    out = static_cast<std::uint8_t>(cursor.read_unsigned_value(UINT8_MAX, "u8"));
  } else if constexpr (std::is_same_v<T, float>) {
    out = cursor.read_f32_value();
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = cursor.read_any();
  } else if constexpr (is_std_vector<T>::value) {
    if (cursor.peek() != JsonCursor::Next::Array) cursor.fail_invalid_type("a sequence");
    cursor.begin_array();
    out.clear();
    bool first = true;
    while (cursor.next_element(first)) {
      out.emplace_back();
      read_json_value(cursor, out.back());
    }
  } else if constexpr (JsonRecordType<T>) {
    json_detail::check_field_types<T>();
    JsonCursor::Next next = cursor.peek();
    if (next == JsonCursor::Next::Object) {
      cursor.begin_object();
      json_detail::read_record_members(cursor, out);
    } else if (next == JsonCursor::Next::Array) {
      cursor.begin_array();
      json_detail::read_record_elements(cursor, out);
    } else {
      cursor.fail_invalid_type(json_detail::record_name<T>());
    }
  } else {
    static_assert(JsonRecordType<T>, "no JSON reader for this type");
  }
}

}  // namespace taveno::db

// Instantiates the readers of a record, of a list of it, and of their optional forms.
#define TAVENO_JSON_RECORD(T)                                                            \
  template void taveno::db::read_json_value(taveno::db::JsonCursor&, T&);                \
  template void taveno::db::read_json_value(taveno::db::JsonCursor&, std::vector<T>&);   \
  template void taveno::db::read_json_value(taveno::db::JsonCursor&, std::optional<T>&); \
  template void taveno::db::read_json_value(taveno::db::JsonCursor&, std::optional<std::vector<T>>&)
