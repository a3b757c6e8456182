// Reading a mechanism's settings table.
#include "auth/settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/conf/config.h"

namespace {

void key_of(char (&key)[256], const char* prefix, const char* layer, const char* name) {
  if (prefix && *prefix && layer)
    snprintf(key, sizeof key, "%s.%s.%s", prefix, layer, name);
  else if (prefix && *prefix)
    snprintf(key, sizeof key, "%s.%s", prefix, name);
  else if (layer)
    snprintf(key, sizeof key, "%s.%s", layer, name);
  else
    snprintf(key, sizeof key, "%s", name);
}

// One read of the row into its field, with the default given.
void read_row(const char* key, const auth_setting& s, int32_t number, const char* text, char* field) {
  switch (s.type) {
    case auth_setting_type::integer: {
      const int32_t v = config_get_int(key, number);
      memcpy(field, &v, sizeof v);
      break;
    }
    case auth_setting_type::boolean: {
      const int32_t v = config_get_bool(key, number);
      memcpy(field, &v, sizeof v);
      break;
    }
    case auth_setting_type::text:
      config_get_string(key, text, field, s.size);
      break;
  }
}

}  // namespace

void auth_settings_read(const char* prefix, const auth_setting* table, size_t count, void* record,
                        const char* layer) {
  auto* base = static_cast<char*>(record);
  for (size_t i = 0; i < count; ++i) {
    const auth_setting& s = table[i];
    char* field = base + s.offset;
    char key[256];
    key_of(key, prefix, nullptr, s.key);
    // A default taken from another field is copied first: the field read
    // into may be shorter, and config_get_string writes as it reads.
    const std::string from = s.from != AUTH_SETTING_NO_FIELD ? std::string(base + s.from) : std::string();
    read_row(key, s, s.number, s.from != AUTH_SETTING_NO_FIELD ? from.c_str() : s.text, field);
    if (!layer) continue;
    key_of(key, prefix, layer, s.key);
    if (s.type == auth_setting_type::text) {
      const std::string first = field;
      read_row(key, s, 0, first.c_str(), field);
    } else {
      int32_t first;
      memcpy(&first, field, sizeof first);
      read_row(key, s, first, nullptr, field);
    }
  }
}
