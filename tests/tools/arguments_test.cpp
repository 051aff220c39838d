// The small programs' command lines: help, and refusals that name the program
// with exit status 2 (1 for a failure after the arguments were taken).

#include "program_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ArgumentCase {
    // Becomes the test's suffix through the lambda that closes the table, so it must be unique and
    // hold only letters, digits and underscores.
    const char *name;
    const char *program;
    std::vector<std::string> args;
    int status;
    std::string out, err; // whole texts, or the start when ending in "..."
};

// Compares whole texts, or a prefix once the final three dots are cut off. With position 0 as its
// limit, rfind can match only at the start: it returns 0 on a match and npos otherwise. An empty
// expectation takes the whole-text branch, so the stream must have stayed silent.
void ExpectText(const std::string &actual, const std::string &expected, const char *what) {
    if (expected.ends_with("..."))
        EXPECT_EQ(actual.rfind(expected.substr(0, expected.size() - 3), 0), 0u) << what << ":\n" << actual;
    else
        EXPECT_EQ(actual, expected) << what;
}

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, HelpAndRefusals) {
    const ArgumentCase &c = GetParam();
    // The parameter is const and belongs to the suite, so the placeholder is replaced in a copy.
    std::vector<std::string> args = c.args;
    // An argument that is exactly @UNWRITABLE becomes a path built at run time, which a fixed
    // table cannot hold. mkbit must then fail to create the file and exit with 1, not 2, since its
    // arguments were well formed.
    for (std::string &a : args)
        if (a == "@UNWRITABLE")
            a = tools_test::TempPath("no_such_dir") + "/x.bit";
    tools_test::Outcome o = tools_test::RunProgram(c.program, args);
    // A failed expectation does not end the test, so a wrong status does not hide a mismatch in
    // either stream.
    EXPECT_EQ(o.status, c.status);
    ExpectText(o.out, c.out, "standard output");
    ExpectText(o.err, c.err, "standard error");
}

// The dots must stay last: the unknown-argument case appends this text to its own message, and
// only dots at the very end make ExpectText compare a prefix. The option lines below the first can
// change without touching the cases.
const std::string kSoakUsage = "usage: mivo-soak [--hours H] [--seed N] [--quiet]\n...";

// Of the soak's seeds, "-1" falls to the first-character check, "abc" and "12x" to the text left
// after the number, and 18446744073709551616, one above the largest 64-bit value, to overflow. The
// soak cases all end before the run starts, so they stay quick. A bad value is answered by one
// line, compared whole, while an unknown argument also prints the usage.
INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    ::testing::Values(
        ArgumentCase{"mkbit_help",
                     MIVO_MKBIT,
                     {"--help"},
                     0,
                     "Writes an FPGA configuration bit file.\n"
                     "Usage: mkbit [OPTIONS]\n...",
                     ""},
        ArgumentCase{"mkbit_no_output",
                     MIVO_MKBIT,
                     {},
                     2,
                     "",
                     "mkbit: --output is required\nRun with --help for more information.\n"},
        ArgumentCase{"mkbit_unknown_option",
                     MIVO_MKBIT,
                     {"-o", "x.bit", "--bogus"},
                     2,
                     "",
                     "mkbit: The following argument was not expected: --bogus\n"
                     "Run with --help for more information.\n"},
        ArgumentCase{"mkbit_bad_number",
                     MIVO_MKBIT,
                     {"-o", "x.bit", "--seed", "many"},
                     2,
                     "",
                     "mkbit: Could not convert: --seed = many\nRun with --help for more information.\n"},
        ArgumentCase{
            "mkbit_cannot_write", MIVO_MKBIT, {"-o", "@UNWRITABLE"}, 1, "", "mkbit: cannot create ..."},
        ArgumentCase{"fuzz_seeds_help",
                     MIVO_FUZZ_SEEDS,
                     {"--help"},
                     0,
                     "usage: mivo-fuzz-seeds DIR\nWrites the fuzzers' seed corpora, one file per seed, to "
                     "DIR/bitstream and DIR/syscalls.\n",
                     ""},
        ArgumentCase{"fuzz_seeds_no_dir", MIVO_FUZZ_SEEDS, {}, 2, "", "usage: mivo-fuzz-seeds DIR\n..."},
        ArgumentCase{"fuzz_seeds_option",
                     MIVO_FUZZ_SEEDS,
                     {"--bogus"},
                     2,
                     "",
                     "mivo-fuzz-seeds: unknown option '--bogus'\nusage: mivo-fuzz-seeds DIR\n..."},
        ArgumentCase{"soak_help", MIVO_SOAK, {"--help"}, 0, kSoakUsage, ""},
        ArgumentCase{"soak_seed_word",
                     MIVO_SOAK,
                     {"--seed", "abc"},
                     2,
                     "",
                     "mivo-soak: --seed: 'abc' is not a whole number from 0 to 18446744073709551615\n"},
        ArgumentCase{"soak_seed_trailing",
                     MIVO_SOAK,
                     {"--seed", "12x"},
                     2,
                     "",
                     "mivo-soak: --seed: '12x' is not a whole number from 0 to 18446744073709551615\n"},
        ArgumentCase{"soak_seed_negative",
                     MIVO_SOAK,
                     {"--seed", "-1"},
                     2,
                     "",
                     "mivo-soak: --seed: '-1' is not a whole number from 0 to 18446744073709551615\n"},
        ArgumentCase{"soak_seed_too_big",
                     MIVO_SOAK,
                     {"--seed", "18446744073709551616"},
                     2,
                     "",
                     "mivo-soak: --seed: '18446744073709551616' is not a whole number from 0 to "
                     "18446744073709551615\n"},
        ArgumentCase{"soak_hours",
                     MIVO_SOAK,
                     {"--hours", "1x"},
                     2,
                     "",
                     "mivo-soak: --hours: '1x' is not a number of hours above 0\n"},
        ArgumentCase{"soak_unknown",
                     MIVO_SOAK,
                     {"--bogus"},
                     2,
                     "",
                     "mivo-soak: unknown argument '--bogus'\n" + kSoakUsage}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
