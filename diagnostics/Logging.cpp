#include "diagnostics/Logging.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <plog/Appenders/RollingFileAppender.h>
#include <plog/Formatters/TxtFormatter.h>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace
{
constexpr std::size_t maxLogFileSize = 4194304;
constexpr int maxLogFiles = 5;

using LogFileAppender = plog::RollingFileAppender<plog::TxtFormatter, plog::NativeEOLConverter<plog::UTF8Converter>>;

/** Sits between the logger and the current file appender. Replacing the file appender and writing a
    record take the same mutex, so a record is written either to the old file appender or to the new
    one, never to one that is being destroyed. */
class ForwardingAppender final : public plog::IAppender
{
public:
    void write(const plog::Record& record) override
    {
        std::lock_guard lock(mutex);
        if (target != nullptr)
            target->write(record);
    }

    /** Installs a new file appender into owner and returns the previous one for destruction outside the lock. */
    std::unique_ptr<plog::IAppender> replace(std::unique_ptr<plog::IAppender>& owner, std::unique_ptr<plog::IAppender> next)
    {
        std::lock_guard lock(mutex);
        std::swap(owner, next);
        target = owner.get();
        return next;
    }

private:
    std::mutex mutex;
    plog::IAppender* target = nullptr;
};

std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"))
        return home;
#if !defined(_WIN32)
    if (const passwd* entry = getpwuid(getuid()))
        return entry->pw_dir;
#endif
    return {};
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string unquoted(std::string text)
{
    if (!text.empty() && (text.front() == '"' || text.front() == '\''))
        text.erase(0, 1);
    if (!text.empty() && (text.back() == '"' || text.back() == '\''))
        text.pop_back();
    return text;
}

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

/** Mirrors how the framework reads user-dirs.dirs: the first line starting with the key whose value,
    with $HOME expanded, is an existing directory. */
std::string xdgFolderFromUserDirs(const std::string& homeDir, const std::string& key)
{
    std::ifstream file(homeDir + "/.config/user-dirs.dirs");
    std::string line;
    while (std::getline(file, line))
    {
        line = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
        if (line.rfind(key, 0) != 0)
            continue;
        for (auto at = line.find("$HOME"); at != std::string::npos; at = line.find("$HOME", at + homeDir.size()))
            line.replace(at, 5, homeDir);
        const auto equals = line.find('=');
        const std::string value = equals == std::string::npos ? std::string() : unquoted(trimmed(line.substr(equals + 1)));
        std::error_code error;
        if (!value.empty() && value.front() == '/' && std::filesystem::is_directory(value, error))
            return withoutTrailingSlash(value);
    }
    return {};
}

std::string computePluginDataFolder()
{
    try
    {
        return userApplicationDataDirectory(homeDirectory()) + "/Brimwell GMBH/Tarvex.Plugin/";
    }
    catch (...)
    {
        return "/Brimwell GMBH/Tarvex.Plugin/";
    }
}

std::mutex& initMutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

// Definition order matters for teardown at unload: the logger goes first (which also clears plog's
// default-logger pointer), then the file appender, and the forwarder it points through last.
static ForwardingAppender forwardingAppender;
std::unique_ptr<plog::IAppender> g_appender;
std::unique_ptr<plog::Logger<0>> g_logger;

const std::string pluginDataFolder = computePluginDataFolder();

std::string userApplicationDataDirectory(const std::string& homeDir)
{
#if defined(__APPLE__)
    return withoutTrailingSlash(homeDir) + "/Library";
#else
    const std::string home = withoutTrailingSlash(homeDir);
    const std::string configured = xdgFolderFromUserDirs(home, "XDG_CONFIG_HOME");
    return configured.empty() ? home + "/.config" : configured;
#endif
}

void initLogger()
{
    initLogger(pluginDataFolder);
}

// The logger itself is created once and never replaced: plog's log statements read the default-logger
// pointer without a lock, so destroying it while the previous engine's worker still logs would be a
// use-after-free. Only the file appender behind the forwarder is swapped, under the forwarder's mutex,
// which keeps "a new appender opens the file again on its first record" and appending across calls.
void initLogger(const std::string& dataFolder)
{
    try
    {
        std::lock_guard lock(initMutex());

        std::error_code ignored;
        std::filesystem::create_directories(dataFolder, ignored);

        const std::string logPath = dataFolder + "plugin.log";
        auto previous = forwardingAppender.replace(g_appender, std::make_unique<LogFileAppender>(logPath.c_str(), maxLogFileSize, maxLogFiles));
        previous.reset();

        if (!g_logger)
        {
            g_logger = std::make_unique<plog::Logger<0>>(plog::warning);
            g_logger->addAppender(&forwardingAppender);
        }
        // Written only when it differs: log statements on other threads read it without a lock.
        if (g_logger->getMaxSeverity() != plog::warning)
            g_logger->setMaxSeverity(plog::warning);
    }
    catch (...)
    {
        // Logging is best effort: a failed setup leaves the previous appender (or none) in place.
    }
}
