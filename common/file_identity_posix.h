#pragma once
// The identity of a file from a status the caller already holds, for code that walks folders.
#include <sys/stat.h>

#include "common/files.h"

FileIdentity IdentityOf(const struct stat& info);
