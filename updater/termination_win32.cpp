#include "updater/termination.h"

// A Windows program of the GUI subsystem gets no termination signals; closing the window is the
// dialog's Abort.
void WatchTerminationRequests() {}
bool TerminationRequested() { return false; }
TerminationDeferral::TerminationDeferral() = default;
TerminationDeferral::~TerminationDeferral() = default;
TerminationAtOnce::TerminationAtOnce() = default;
TerminationAtOnce::~TerminationAtOnce() = default;
