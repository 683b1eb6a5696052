// Runs every file of the given folders (or the given files) through a fuzz target once, in name
// order: the regression run of a target's corpus without libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Supplied by the linked fuzz target and called once per input with that input's whole content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Declared weak, so targets that do not define it still link; its address is then null and main
// skips the call.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  // Runs before any argument is scanned, so it may rewrite argc and argv first.
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    std::error_code error;
    // On error, is_directory gives false and the path is kept as a file, which then fails when
    // opened; a folder that cannot be listed adds nothing, and subfolders are not entered.
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(path, error))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(path);
    }
  }
  // Sorting the full paths fixes the replay order whatever order the folders list in; with several
  // folders, paths sort by folder first.
  std::sort(inputs.begin(), inputs.end());
  // A run that found nothing, such as one over only empty folders, exits 1 rather than reporting
  // zero inputs.
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  for (const auto& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    // One unreadable input ends the whole run with status 1, and no count is printed.
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name goes to stderr before the call, so a crash inside the target comes right after the
    // name of the input that caused it.
    std::fprintf(stderr, "%s\n", input.filename().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
