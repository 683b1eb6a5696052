#pragma once
// Hands memory the program has freed back to the system. A first install of 100,000 files frees
// the listing's working tables before its downloads start, and the download threads allocate from
// their own pools, never from the pages those tables left behind.
void ReturnFreedMemory();
