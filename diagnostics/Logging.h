#pragma once

#include <memory>
#include <string>

#include <plog/Appenders/IAppender.h>
#include <plog/Logger.h>

/** Per-user data folder of the plug-in, ending in "/"; the log file lives here. */
extern const std::string pluginDataFolder;

/** Process-wide default logger (plog instance 0). Created by the first initLogger call and kept for
    the life of the process, so a thread that logs while initLogger runs never sees it destroyed. */
extern std::unique_ptr<plog::Logger<0>> g_logger;

/** The current rolling file appender. Replaced by every initLogger call; the logger reaches it only
    through a forwarding appender that serialises the replacement with every write. */
extern std::unique_ptr<plog::IAppender> g_appender;

/** The user's application-data directory below homeDir, without a trailing "/", resolved the way the
    plug-in framework resolves it: on Linux an XDG_CONFIG_HOME line of homeDir/.config/user-dirs.dirs
    that names an existing directory, else homeDir/.config; on macOS homeDir/Library. */
std::string userApplicationDataDirectory(const std::string& homeDir);

/** Sets up logging into pluginDataFolder + "plugin.log". Never throws. */
void initLogger();

/** Sets up logging into dataFolder + "plugin.log" (dataFolder ends in "/"): creates the folder, installs a
    fresh rolling file appender (4 MiB, 5 files) that opens the file on its first record, and lets warnings
    and errors through. Safe while other threads log. Never throws; on failure records are dropped. */
void initLogger(const std::string& dataFolder);
