#include "common/free_memory.h"

#include <malloc.h>

// glibc keeps freed pages inside its heap until asked; the whole free pages go back at once.
void ReturnFreedMemory() { malloc_trim(0); }
