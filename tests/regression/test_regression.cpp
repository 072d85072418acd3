// test_regression.cpp - replays every input that once drove a fuzz target into a fault, through the fuzzers' own bodies
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch.h"
// Compiled in here rather than linked, so that the test suite needs no fuzzing toolchain.
#include "../../fuzz/targets.cpp"
#include "../../fuzz/targets_exact.cpp"
#include "../../fuzz/targets_archive.cpp"
#include "../../fuzz/targets_zlib_deflate.cpp"
#include "../../fuzz/targets_cm.cpp"
#include "../../fuzz/targets_image.cpp"

// Names the target in test output instead of dumping its bytes.
void PrintTo(const FuzzTarget& target, std::ostream* os) { *os << target.name; }

namespace {

// Carries a failed check out of a target body as an exception, so the replay loop can tell it
// apart from other errors and go on to the next input.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void throw_fault(const std::string& what) { throw Fault(what); }

// A target with no directory yields an empty list, which the test turns into a skip and not a
// failure.
std::vector<std::string> saved_inputs(const std::string& target) {
    const std::string dir = std::string(KWX_SOURCE_DIR) + "/tests/regression/inputs/" + target;
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str())) {
        // Names starting with a dot are left out, which drops "." and ".." as well as hidden
        // files.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') paths.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // readdir gives no fixed order; sorting keeps the replay order and the failure output stable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

class SavedFuzzInputs : public ::testing::TestWithParam<FuzzTarget> {
protected:
    void SetUp() override { set_fuzz_fail_handler(throw_fault); }
    // The handler is set outside the fixture object, so it is cleared after each test.
    void TearDown() override { set_fuzz_fail_handler(nullptr); }
};

TEST_P(SavedFuzzInputs, RunWithoutFault) {
#ifdef KWX_ZLIB_NO_DEFLATE
    if (std::string(GetParam().name) == "zlib_deflate") GTEST_SKIP() << "zlib's deflate is disabled in this build";
#endif
    const std::vector<std::string> inputs = saved_inputs(GetParam().name);
    if (inputs.empty()) GTEST_SKIP() << "no saved inputs";
    for (const std::string& path : inputs) {
        const std::vector<uint8_t> bytes = read_file(path);
        // Fault derives from std::exception, so its handler must come first. ADD_FAILURE is not
        // fatal: one bad input is reported with its path and the remaining ones still run.
        try {
            GetParam().body(bytes.data(), bytes.size());
        } catch (const Fault& e) {
            ADD_FAILURE() << path << ": " << e.what();
        } catch (const InternalError& e) {
            ADD_FAILURE() << path << ": internal error " << e.code;
        } catch (const std::exception& e) {
            ADD_FAILURE() << path << ": exception " << e.what();
        }
    }
}

// Each target's name serves as both test name and input directory, so it must be unique and hold
// only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Targets, SavedFuzzInputs, ::testing::ValuesIn(FUZZ_TARGETS),
                         [](const ::testing::TestParamInfo<FuzzTarget>& p) { return std::string(p.param.name); });

}  // namespace
