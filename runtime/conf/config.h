// Configuration cache: the settings of config.cf (name=value lines with host
// sections) cached per process, reloaded when the file changes, read through
// typed getters that each take the caller's default.
#pragma once

#include <cstddef>
#include <cstdint>

// Value of the first variable called name in the file at path.  For
// config.cf: from the cache (else the presets), result the value's length.
// For any other file: read directly, result the length plus one.  -1 when
// absent, unreadable or too long for the buffer.
int config_get_raw(const char* path, const char* name, char* buf, size_t size);

// The buffer, holding the value; else the default cut to size-1 characters,
// or "" for a null default.
char* config_get_string(const char* name, const char* def, char* buf, size_t size);

// Integers read as a 32-bit strtoul would (decimal, 0x hex, leading-0 octal,
// a sign, saturating to all ones), returned as a 32-bit value.
int32_t config_get_int(const char* name, int32_t def);

// 1 or 0, else the default.
int config_get_bool(const char* name, int def);

// config_get_bool with default 1.
int config_enabled(const char* name);

// Registers a program default for a name (a second call replaces it).
void preset_inifilevar(const char* name, const char* value);

// Loads the cache from config.cf unless it is loaded.
void config_cache_load();

// Tests config.cf for a change now, not waiting for the cache's own
// interval, and drops the cache when it changed, so that the next lookup
// reads the file.  For a program that has seen the file change by a test
// of its own and is about to read the new settings.
void config_cache_recheck();

// 1 while the calling thread is loading the cache (its lookups then read
// config.cf directly, and may warn about the file once more), else 0.
// The this-system test and the name lookups behind it, which the host
// sections reach during a load, keep their built-in defaults then.
int config_loading_here();
