#pragma once

#include "tests/support/Deadline.h"
#include "tests/support/Files.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

/**
 * A fixture for runs of the built marlune-separate (MARLUNE_CLI_PATH): every test gets a fresh
 * folder of its own in the build tree (MARLUNE_TEST_DATA_DIR/<area>/<suite>.<test>), left behind
 * after the run to look at, with `out` below it for the stems.
 */
class CliTest : public ::testing::Test
{
protected:
    explicit CliTest(std::string area = "cli-work") : area(std::move(area)) {}

    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::filesystem::path(MARLUNE_TEST_DATA_DIR) / area / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        out = dir / "out";
    }

    /** Runs the CLI with args to its end. */
    ProcessResult separate(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{cliPath};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    /** Waits (up to five minutes) until a file below out whose relative path passes matches holds
        more than 200000 bytes: the CLI is well into writing it. */
    bool waitUntilWriting(const std::function<bool(const std::string&)>& matches) const
    {
        return pollUntil(
            [&] {
                std::error_code ignored;
                for (const auto& file : filesBelow(out))
                    if (matches(file) && std::filesystem::file_size(out / file, ignored) > 200000)
                        return true;
                return false;
            },
            std::chrono::minutes(5));
    }

    const std::string cliPath = MARLUNE_CLI_PATH;
    const std::string area;
    std::filesystem::path dir;
    std::filesystem::path out;
};
