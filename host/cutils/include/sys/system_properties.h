/*
 * Host stand-in for the part of bionic's <sys/system_properties.h> the service uses: whether a
 * property is set at all, which property_get cannot tell for an empty value. Properties are the
 * "key=value" lines of $QUENVAR_ROOT/system/build.prop, read at each call.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_VALUE_MAX 92

typedef struct prop_info prop_info;

/* Non-null when the property is set, also to an empty value; null when it is not set. Only to be
 * compared with null here: the host has no property area to read it from. */
const prop_info* __system_property_find(const char* name);

#ifdef __cplusplus
}
#endif
