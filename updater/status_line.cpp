#include "updater/status_line.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/screen_text.h"

namespace {

// Columns a character takes on a terminal: combining marks and zero-width characters none, the
// wide East Asian forms and emoji two. The locale is not consulted: the Updater sets none, and
// the names are UTF-8 whatever it says.
int Columns(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if ((u >= 0x0300 && u <= 0x036F) || (u >= 0x1AB0 && u <= 0x1AFF) || (u >= 0x1DC0 && u <= 0x1DFF) ||
      (u >= 0x200B && u <= 0x200F) || (u >= 0x20D0 && u <= 0x20FF) || (u >= 0xFE00 && u <= 0xFE0F) ||
      (u >= 0xFE20 && u <= 0xFE2F))
    return 0;
  if ((u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF && u != 0x303F) ||
      (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) ||
      (u >= 0xFF00 && u <= 0xFF60) || (u >= 0xFFE0 && u <= 0xFFE6) || (u >= 0x1F300 && u <= 0x1F64F) ||
      (u >= 0x1F900 && u <= 0x1F9FF) || (u >= 0x20000 && u <= 0x3FFFD))
    return 2;
  return 1;
}

int Columns(const std::wstring& text) {
  int columns = 0;
  for (const wchar_t c : text) columns += Columns(c);
  return columns;
}

// The first characters of `text` that fill at most `columns`.
std::wstring Head(const std::wstring& text, int columns) {
  std::wstring head;
  for (const wchar_t c : text) {
    if ((columns -= Columns(c)) < 0) break;
    head += c;
  }
  return head;
}

// `text` in at most `columns`, shortened in its middle: the start of a file's path and its last
// name tell most.
std::wstring Ellipsize(const std::wstring& text, int columns) {
  if (columns <= 1) return Head(text, columns);
  return ShortenName(text, [columns](const std::wstring& candidate) { return Columns(candidate) <= columns; });
}

std::wstring Bar(int position, int maximum, int width) {
  const int filled = maximum > 0 ? position * width / maximum : 0;
  return L"[" + std::wstring(filled, L'#') + std::wstring(width - filled, L'.') + L"]";
}

std::wstring Join(std::initializer_list<std::wstring> parts, const wchar_t* separator) {
  std::wstring line;
  for (const std::wstring& part : parts) {
    if (part.empty()) continue;
    if (!line.empty()) line += separator;
    line += part;
  }
  return line;
}

}  // namespace

int TerminalColumnsOf(const std::wstring& text) { return Columns(text); }

std::wstring StatusLine(const ProgressDetails& details, bool totalEnabled, int totalPosition, int maximum,
                        int columns) {
  // A run of one file has the same figures twice; once is enough.
  const bool sameFigures = details.fileFigures.empty() || details.fileFigures == details.runAmount;
  const std::wstring figures = sameFigures ? L"" : L"(" + details.fileFigures + L")";
  const std::wstring percent =
      totalEnabled && maximum > 0 ? std::to_wstring(totalPosition * 100 / maximum) + L"%" : L"";
  const std::wstring bar20 = totalEnabled ? Bar(totalPosition, maximum, 20) : L"";
  const std::wstring bar10 = totalEnabled ? Bar(totalPosition, maximum, 10) : L"";
  const std::wstring run = details.RunFigures();
  // At narrower widths the speed goes first, then the amount: the time left is what a player
  // waits on.
  const std::wstring amountAndLeft = Join({details.runAmount, details.timeLeft}, L", ");

  // Each form: the text before the name, the name, and the text after it.
  struct Form {
    std::wstring before, name, after;
  };
  std::vector<Form> forms;
  if (details.fileName) {
    const std::wstring& name = *details.fileName;
    const std::wstring totals = Join({bar20, percent}, L" ");
    forms = {
        {L"Downloading ", name, (figures.empty() ? L"..." : L" " + figures + L"...") + L"  " + Join({totals, run}, L"  ")},
        {L"", name, L" " + Join({figures, Join({bar10, percent}, L" "), run}, L"  ")},
        {L"", name, L" " + Join({percent, run}, L"  ")},
        {L"", name, L" " + Join({percent, amountAndLeft}, L"  ")},
        {L"", name, L" " + Join({percent, details.timeLeft}, L" ")},
        {L"", name, L" " + percent},
        {percent.empty() ? L"" : percent + L" ", name, L""},
    };
  } else {
    const std::wstring& checking = details.activity;
    forms = {
        {L"", checking, L"  " + Join({Join({bar20, percent}, L" "), run}, L"  ")},
        {L"", checking, L" " + Join({percent, run}, L"  ")},
        {L"", checking, L" " + Join({percent, amountAndLeft}, L"  ")},
        {L"", checking, L" " + Join({percent, details.timeLeft}, L" ")},
        {L"", checking, L" " + percent},
        {percent.empty() ? L"" : percent + L" ", checking, L""},
    };
  }
  for (Form& form : forms) {
    // A trailing separator with nothing after it goes.
    while (!form.after.empty() && form.after.back() == L' ') form.after.pop_back();
  }
  if (columns <= 0) return forms.front().before + forms.front().name + forms.front().after;
  // First a form with figures that leaves the name most of its length, then any that leaves a few
  // columns of it: a figure is given up only when the name is down to those few. "Checking for
  // updates..." is read whole. The last form is cut to fit if need be.
  for (const auto& [wanted, considered] : {std::pair{24, forms.size() - 2}, std::pair{8, forms.size()}}) {
    for (std::size_t at = 0; at < considered; ++at) {
      const Form& form = forms[at];
      const int room = columns - Columns(form.before) - Columns(form.after);
      const int least = details.fileName ? std::min(Columns(form.name), wanted) : Columns(form.name);
      if (room >= least) return form.before + Ellipsize(form.name, room) + form.after;
    }
  }
  const Form& last = forms.back();
  return Head(last.before + Ellipsize(last.name, std::max(columns - Columns(last.before), 0)), columns);
}

