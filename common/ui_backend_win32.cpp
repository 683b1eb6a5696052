/*
 * Windows always uses the Win32 front end; nothing is chosen.
 */
#include "common/ui_backend.h"

UiBackend ActiveUiBackend() { return UiBackend::Win32; }
