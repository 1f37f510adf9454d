#include "diagnostics/Logging.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <plog/Log.h>

#include "tests/support/Files.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace
{
const std::string bom = "\xEF\xBB\xBF";

std::set<std::string> fileNamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::size_t countOccurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}
} // namespace

TEST(Logging, CreatesMissingFolderAndStartsTheFileWithBomOnFirstRecord)
{
    TempFolder temp;
    const std::string folder = temp.child("nested/data", true);

    initLogger(folder);
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(folder + "plugin.log")) << "the file is opened by the first record, not by initLogger";

    PLOG_WARNING << "[TEST] first record " << 42;

    const std::string text = readFile(folder + "plugin.log");
    ASSERT_EQ(text.substr(0, 3), bom);
    const auto written = lines(text.substr(3));
    ASSERT_EQ(written.size(), 1u);
    const std::regex format(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} WARN  \[\d+\] \[.*@\d+\] \[TEST\] first record 42$)");
    EXPECT_TRUE(std::regex_match(written[0], format)) << written[0];
}

TEST(Logging, AdmitsOnlyWarningsAndErrors)
{
    struct Case
    {
        plog::Severity severity;
        const char* marker;
        bool written;
    };
    const Case cases[] = {
        {plog::fatal, "marker-fatal", true},     {plog::error, "marker-error", true},
        {plog::warning, "marker-warning", true}, {plog::info, "marker-info", false},
        {plog::debug, "marker-debug", false},    {plog::verbose, "marker-verbose", false},
    };
    TempFolder temp;
    const std::string folder = temp.child("data", true);
    initLogger(folder);

    for (const auto& c : cases)
        PLOG(c.severity) << c.marker;

    const std::string text = readFile(folder + "plugin.log");
    for (const auto& c : cases)
        EXPECT_EQ(text.find(c.marker) != std::string::npos, c.written) << c.marker;
}

TEST(Logging, InfoMessageIsNotEvenBuiltWhenDropped)
{
    TempFolder temp;
    initLogger(temp.child("data", true));
    int evaluations = 0;
    auto expensive = [&] { return ++evaluations; };

    PLOG_INFO << expensive();
    PLOG_WARNING << expensive();

    EXPECT_EQ(evaluations, 1);
}

TEST(Logging, RotatesToAtMostFiveFilesKeepingTheNewestRecordsInPluginLog)
{
    TempFolder temp;
    const std::string folder = temp.child("data", true);
    initLogger(folder);

    // 256 KiB records: a file passes 4 MiB after 17 of them, so 120 records rotate about seven times.
    const std::string padding(256 * 1024, 'x');
    constexpr int records = 120;
    for (int i = 0; i < records; ++i)
        PLOG_WARNING << "record=" << i << " " << padding;

    EXPECT_EQ(fileNamesIn(folder), (std::set<std::string>{"plugin.log", "plugin.1.log", "plugin.2.log", "plugin.3.log", "plugin.4.log"}));

    const std::regex recordIndex(R"(record=(\d+) )");
    int newerFileOldest = records;
    for (const char* name : {"plugin.log", "plugin.1.log", "plugin.2.log", "plugin.3.log", "plugin.4.log"})
    {
        const std::string text = readFile(folder + name);
        EXPECT_EQ(text.substr(0, 3), bom) << name;
        EXPECT_LE(text.size(), 4194304u + padding.size() + 200) << name;

        std::vector<int> indices;
        for (std::sregex_iterator it(text.begin(), text.end(), recordIndex), end; it != end; ++it)
            indices.push_back(std::stoi((*it)[1]));
        ASSERT_FALSE(indices.empty()) << name;
        for (std::size_t k = 1; k < indices.size(); ++k)
            EXPECT_EQ(indices[k], indices[k - 1] + 1) << name;
        EXPECT_EQ(indices.back(), newerFileOldest - 1) << name << " must end right before the next newer file begins";
        newerFileOldest = indices.front();
    }
    EXPECT_GT(newerFileOldest, 0) << "the oldest records must have been dropped";
}

TEST(Logging, SecondInitLoggerAppendsToTheSameFile)
{
    TempFolder temp;
    const std::string folder = temp.child("data", true);

    initLogger(folder);
    PLOG_WARNING << "before-second-init";
    initLogger(folder);
    PLOG_WARNING << "after-second-init";

    EXPECT_EQ(fileNamesIn(folder), std::set<std::string>{"plugin.log"});
    const std::string text = readFile(folder + "plugin.log");
    EXPECT_EQ(text.substr(0, 3), bom);
    EXPECT_EQ(countOccurrences(text, bom), 1u);
    const auto first = text.find("before-second-init");
    const auto second = text.find("after-second-init");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST(Logging, UnwritableFolderIsHarmlessAndTheNextInitLoggerRecovers)
{
    TempFolder temp;
    // A regular file as parent blocks the folder even for root, unlike permission bits.
    const std::string blocker = temp.child("blocker");
    std::ofstream(blocker) << "not a folder";
    const std::string unusable = blocker + "/data/";

    EXPECT_NO_THROW(initLogger(unusable));
    EXPECT_NO_THROW(PLOG_ERROR << "lost-record");
    EXPECT_NO_THROW(PLOG_ERROR << "another-lost-record");
    EXPECT_EQ(readFile(blocker), "not a folder");

    const std::string usable = temp.child("data", true);
    initLogger(usable);
    PLOG_ERROR << "kept-record";
    const std::string text = readFile(usable + "plugin.log");
    EXPECT_NE(text.find("kept-record"), std::string::npos);
    EXPECT_EQ(text.find("lost-record"), std::string::npos);
}

TEST(Logging, RecordsFromAnotherThreadSurviveRepeatedInitLogger)
{
    TempFolder temp;
    const std::string folder = temp.child("data", true);
    initLogger(folder);

    std::atomic<bool> stop{false};
    std::atomic<int> issued{0};
    std::thread worker([&] {
        while (!stop.load())
        {
            PLOG_WARNING << "[WORKER] record " << issued.load();
            issued.fetch_add(1);
        }
    });
    // Keep replacing until the worker has logged plenty of records across the replacements.
    for (int i = 0; i < 500 || issued.load() < 20000; ++i)
        initLogger(folder);
    stop = true;
    worker.join();

    const auto written = lines(readFile(folder + "plugin.log"));
    const std::regex workerLine(R"(^(\xEF\xBB\xBF)?\d{4}-\d{2}-\d{2} [0-9:.]{12} WARN  \[\d+\] \[.*@\d+\] \[WORKER\] record (\d+)$)");
    int expected = 0;
    for (const auto& line : written)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, workerLine)) << line;
        EXPECT_EQ(std::stoi(match[2]), expected++) << "records lost or reordered across initLogger";
    }
    EXPECT_EQ(expected, issued.load());
}

TEST(Logging, ApplicationDataDirectoryFollowsUserDirsLikeTheFramework)
{
    struct Case
    {
        const char* name;
        const char* userDirs; // nullptr: no user-dirs.dirs
        const char* expectedBelowHome;
    };
    const Case cases[] = {
        {"no user-dirs file", nullptr, "/.config"},
        {"quoted $HOME entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_CONFIG_HOME=\"$HOME/cfg\"\n", "/cfg"},
        {"indented entry with trailing slash", "  XDG_CONFIG_HOME=$HOME/cfg/\n", "/cfg"},
        {"entry naming a missing folder", "XDG_CONFIG_HOME=\"$HOME/missing\"\n", "/.config"},
        {"no config entry", "XDG_DESKTOP_DIR=\"$HOME/cfg\"\n", "/.config"},
    };
    for (const auto& c : cases)
    {
        TempFolder home;
        fs::create_directories(home.path / ".config");
        fs::create_directories(home.path / "cfg");
        if (c.userDirs != nullptr)
            std::ofstream(home.path / ".config" / "user-dirs.dirs") << c.userDirs;
#if defined(__APPLE__)
        EXPECT_EQ(userApplicationDataDirectory(home.path.string()), home.path.string() + "/Library") << c.name;
#else
        EXPECT_EQ(userApplicationDataDirectory(home.path.string()), home.path.string() + c.expectedBelowHome) << c.name;
#endif
    }
}

TEST(Logging, PluginDataFolderIsTheVendorFolderInsideTheApplicationDataDirectory)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        GTEST_SKIP() << "HOME is not set";
    EXPECT_EQ(pluginDataFolder, userApplicationDataDirectory(home) + "/Brimwell GMBH/Tarvex.Plugin/");
}
