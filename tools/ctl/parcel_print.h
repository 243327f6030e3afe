#pragma once

#include <binder/Parcel.h>

#include <string>

// A parcel as the platform's service tool shows it: "Parcel(NULL)", "Parcel(Error: ...)", or a hex
// dump of 32-bit words with the bytes as text beside them.
std::string parcel_to_string(const android::Parcel& parcel);
