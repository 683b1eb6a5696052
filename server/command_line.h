#pragma once
// The "--name value" and "--name=value" forms that every update-server command accepts.
#include <cstddef>
#include <string>
#include <vector>

struct OptionWord {
  std::string name;
  std::string value;
  bool inlineValue = false;  // the value came after '=' in the same word
};

inline OptionWord SplitOption(const std::string& word) {
  OptionWord option{word, {}, false};
  if (const std::size_t equals = word.find('='); word.rfind("--", 0) == 0 && equals != std::string::npos) {
    option.name = word.substr(0, equals);
    option.value = word.substr(equals + 1);
    option.inlineValue = true;
  }
  return option;
}

// Takes the value of `option` from the next argument unless it was inline, advancing `i`.
inline bool TakeOptionValue(const std::vector<std::string>& arguments, std::size_t& i, OptionWord& option,
                            std::string& error) {
  if (option.inlineValue) return true;
  if (i + 1 >= arguments.size()) {
    error = option.name + " needs a value";
    return false;
  }
  option.value = arguments[++i];
  return true;
}
