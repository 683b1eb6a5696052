#include "common/free_memory.h"

// The Windows heap decommits large free blocks itself.
void ReturnFreedMemory() {}
