#include "diagnostics/Profiler.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <plog/Log.h>

#include "tests/support/Files.h"
#include "tests/support/TempFolder.h"
#include "diagnostics/Logging.h"

using namespace std::chrono_literals;

TEST(Profiler, MessageIsWholeMicrosecondsTruncated)
{
    struct Case
    {
        std::chrono::nanoseconds elapsed;
        const char* expected;
    };
    const Case cases[] = {
        {1234567ns, "[Profiler] Inference ONNX run took: 1234 \xC2\xB5s"},
        {999ns, "[Profiler] Inference ONNX run took: 0 \xC2\xB5s"},
        {1000ns, "[Profiler] Inference ONNX run took: 1 \xC2\xB5s"},
        {0ns, "[Profiler] Inference ONNX run took: 0 \xC2\xB5s"},
        {3600s, "[Profiler] Inference ONNX run took: 3600000000 \xC2\xB5s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(profilerMessage("Inference ONNX run", c.elapsed), c.expected) << c.elapsed.count();
}

TEST(Profiler, LogsItsScopeAtInfoOnlyWhenInfoIsAdmitted)
{
    TempFolder temp;
    const std::string folder = temp.child("data", true);
    initLogger(folder);

    { Profiler hidden("hidden scope"); }
    plog::get()->setMaxSeverity(plog::info);
    {
        Profiler timed("timed scope");
        std::this_thread::sleep_for(3ms);
    }
    initLogger(folder); // restores the warning threshold
    { Profiler hiddenAgain("hidden again"); }

    const std::string text = readFile(folder + "plugin.log");
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    std::smatch match;
    const std::regex line(R"(\d{2}:\d{2}:\d{2}\.\d{3} INFO  \[\d+\] \[.*@\d+\] \[Profiler\] timed scope took: (\d+) \xC2\xB5s\n)");
    ASSERT_TRUE(std::regex_search(text, match, line)) << text;
    EXPECT_GE(std::stoll(match[1]), 3000) << "the scope slept 3 ms";
}
