#pragma once
// The progress dialog's state as one line of a terminal, laid out for its width.
#include <string>

#include "updater/progress_view.h"

// Columns `text` takes on a terminal (wide East Asian forms two, combining marks none).
int TerminalColumnsOf(const std::wstring& text);

// What the status line says in at most `columns` (0: no limit, for a log). The richest form that
// leaves the name a few columns wins; the name gives way before any figure does, and of the
// figures the speed goes first, then the amount, and the time left last.
std::wstring StatusLine(const ProgressDetails& details, bool totalEnabled, int totalPosition, int maximum,
                        int columns);
