#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

/** A fresh folder under the system temp directory, removed with everything in it at scope end. */
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "marlune-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    /** Path of a child, as a string ending in "/" when folder is set. */
    std::string child(const std::string& name, bool folder = false) const
    {
        return (path / name).string() + (folder ? "/" : "");
    }

    std::filesystem::path path;
};
