/*
 * Host stand-in for the platform's <cutils/properties.h>. Properties are read from
 * $QUENVAR_ROOT/system/build.prop ("key=value" lines) at each call.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* Copies the value (or default_value when unset or empty) into value; returns its length. */
int property_get(const char* key, char* value, const char* default_value);

/* "1", "y", "yes", "true", "on" give 1; "0", "n", "no", "false", "off" give 0; else the default. */
int8_t property_get_bool(const char* key, int8_t default_value);

/* Parsed as strtoimax with base 0; unset, unparsable or out-of-range values give the default. */
int64_t property_get_int64(const char* key, int64_t default_value);
int32_t property_get_int32(const char* key, int32_t default_value);

/* The host has no property service: always fails with -1 and changes nothing. */
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
