// A mechanism's settings, read through one table: each row names a key
// (the suffix after the mechanism's prefix and a dot), its type, its
// default and the field of the mechanism's settings record it fills.
//
//   struct example_settings { int32_t port; int32_t verbose; char service[32]; };
//   const auth_setting example_table[] = {
//       AUTH_INT_SETTING(example_settings, port, "port", 49),
//       AUTH_BOOL_SETTING(example_settings, verbose, "verbose", 0),
//       AUTH_TEXT_SETTING(example_settings, service, "service", "firewall"),
//   };
//   auth_settings_read("example", example_table, &settings);   // example.port, ...
//
// The macros check each field's type against the row's type at compile
// time.  A text row may take its default from a field of an earlier row
// (AUTH_TEXT_SETTING_FROM), and a read may be layered: each key is read
// under the prefix and then under "<prefix>.<layer>", the second read's
// default being the first one's value (a server's own setting over the
// general one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum class auth_setting_type { integer, boolean, text };

constexpr size_t AUTH_SETTING_NO_FIELD = SIZE_MAX;

struct auth_setting {
  const char* key;  // after "<prefix>."; the whole key for an empty prefix
  auth_setting_type type;
  int32_t number;                       // default of an integer or boolean
  const char* text;                     // default of a text
  size_t offset;                        // of the field in the settings record
  size_t size;                          // of a text field, terminator included
  size_t from = AUTH_SETTING_NO_FIELD;  // text field whose value is the default
};

template <class Field>
requires std::is_same_v<Field, int32_t>
constexpr auth_setting auth_number_setting(const char* key, auth_setting_type type, int32_t def,
                                           size_t offset) {
  return {key, type, def, nullptr, offset, sizeof(Field)};
}

template <class Field>
requires std::is_array_v<Field> && std::is_same_v < std::remove_extent_t<Field>,
char > constexpr auth_setting auth_text_setting(const char* key, const char* def, size_t offset) {
  return {key, auth_setting_type::text, 0, def, offset, sizeof(Field)};
}

// A text field: an array of char.
template <class Field>
constexpr bool auth_is_text_field =
    std::conjunction_v<std::is_array<Field>, std::is_same<std::remove_extent_t<Field>, char>>;

template <class Field, class Source>
constexpr auth_setting auth_text_setting_from(const char* key, size_t offset, size_t from) {
  static_assert(auth_is_text_field<Field> && auth_is_text_field<Source>, "both fields must be texts");
  return {key, auth_setting_type::text, 0, nullptr, offset, sizeof(Field), from};
}

#define AUTH_INT_SETTING(record, field, key, def) \
  auth_number_setting<decltype(record::field)>(key, auth_setting_type::integer, def, offsetof(record, field))
#define AUTH_BOOL_SETTING(record, field, key, def) \
  auth_number_setting<decltype(record::field)>(key, auth_setting_type::boolean, def, offsetof(record, field))
#define AUTH_TEXT_SETTING(record, field, key, def) \
  auth_text_setting<decltype(record::field)>(key, def, offsetof(record, field))
#define AUTH_TEXT_SETTING_FROM(record, field, key, source)                                                \
  auth_text_setting_from<decltype(record::field), decltype(record::source)>(key, offsetof(record, field), \
                                                                            offsetof(record, source))

// Reads every row of the table (count rows) from the configuration into the
// record, in the table's order: "<prefix>.<key>", then, with a layer,
// "<prefix>.<layer>.<key>" with the value read first as its default.
void auth_settings_read(const char* prefix, const auth_setting* table, size_t count, void* record,
                        const char* layer = nullptr);

template <size_t N>
void auth_settings_read(const char* prefix, const auth_setting (&table)[N], void* record,
                        const char* layer = nullptr) {
  auth_settings_read(prefix, table, N, record, layer);
}
