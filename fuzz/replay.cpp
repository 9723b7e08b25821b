// The corpus replayer: runs a harness on every file named on the command line, and on every file
// of every directory named there, in name order, without libFuzzer. A harness that finds a fault
// aborts; an empty or missing corpus is an error too, so that a replay can never pass by running
// nothing.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"

namespace {

bool ReadFile(const std::filesystem::path &path, std::vector<uint8_t> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The files to run for one argument; false when it names nothing readable.
bool CollectInputs(const std::filesystem::path &path, std::vector<std::filesystem::path> *inputs)
{
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
        inputs->push_back(path);
        return true;
    }
    if (!std::filesystem::is_directory(path, error))
        return false;
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::directory_iterator(path, error))
        if (entry.is_regular_file(error))
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    inputs->insert(inputs->end(), found.begin(), found.end());
    return !error;
}

} // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!CollectInputs(argv[i], &inputs)) {
            fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    for (const std::filesystem::path &input : inputs) {
        std::vector<uint8_t> bytes;
        if (!ReadFile(input, &bytes)) {
            fprintf(stderr, "replay: cannot read %s\n", input.c_str());
            return 1;
        }
        // The vector holds exactly the file's bytes, so the sanitizers see a read past the end as
        // they do under libFuzzer.
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("replay: %zu inputs passed\n", inputs.size());
    return 0;
}
