// Reading a mechanism's settings table.
#include "auth/settings.h"

#include <cstdio>
#include <cstring>

#include "runtime/conf/config.h"

void auth_settings_read(const char* prefix, const auth_setting* table, size_t count, void* record) {
  auto* base = static_cast<char*>(record);
  for (size_t i = 0; i < count; ++i) {
    const auth_setting& s = table[i];
    char key[256];
    if (prefix && *prefix)
      snprintf(key, sizeof key, "%s.%s", prefix, s.key);
    else
      snprintf(key, sizeof key, "%s", s.key);
    char* field = base + s.offset;
    switch (s.type) {
      case auth_setting_type::integer: {
        const int32_t v = config_get_int(key, s.number);
        memcpy(field, &v, sizeof v);
        break;
      }
      case auth_setting_type::boolean: {
        const int32_t v = config_get_bool(key, s.number);
        memcpy(field, &v, sizeof v);
        break;
      }
      case auth_setting_type::text:
        config_get_string(key, s.text, field, s.size);
        break;
    }
  }
}
