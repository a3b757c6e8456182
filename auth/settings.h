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
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum class auth_setting_type { integer, boolean, text };

struct auth_setting {
  const char* key;  // after "<prefix>."; the whole key for an empty prefix
  auth_setting_type type;
  int32_t number;    // default of an integer or boolean
  const char* text;  // default of a text
  size_t offset;     // of the field in the settings record
  size_t size;       // of a text field, terminator included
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

#define AUTH_INT_SETTING(record, field, key, def) \
  auth_number_setting<decltype(record::field)>(key, auth_setting_type::integer, def, offsetof(record, field))
#define AUTH_BOOL_SETTING(record, field, key, def) \
  auth_number_setting<decltype(record::field)>(key, auth_setting_type::boolean, def, offsetof(record, field))
#define AUTH_TEXT_SETTING(record, field, key, def) \
  auth_text_setting<decltype(record::field)>(key, def, offsetof(record, field))

// Reads every row of the table (count rows) from the configuration into the
// record.
void auth_settings_read(const char* prefix, const auth_setting* table, size_t count, void* record);

template <size_t N>
void auth_settings_read(const char* prefix, const auth_setting (&table)[N], void* record) {
  auth_settings_read(prefix, table, N, record);
}
