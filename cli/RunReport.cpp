/*
 * Turns each input's result into one line of JSON and appends it to the report file. jsonString
 * escapes text and replaces bytes that are not well-formed UTF-8, and reportLine assembles the
 * fields in a fixed order. RunReport::add writes and flushes each line under a mutex, so lines
 * from parallel jobs never mix.
 */
#include "cli/RunReport.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace
{
const char* outcomeName(InputOutcome outcome)
{
    switch (outcome)
    {
    case InputOutcome::Separated: return "separated";
    case InputOutcome::Skipped: return "skipped";
    default: return "failed";
    }
}

/** Length of the well-formed UTF-8 sequence starting at text[i], or 0 when there is none. */
std::size_t utf8SequenceLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // Lead bytes 0xc2 to 0xdf start two bytes, 0xe0 to 0xef three and 0xf0 to 0xf4 four; 0x80 to
    // 0xc1 and 0xf5 upward start none.
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
        high = lead == 0xed ? 0x9f : 0xbf; // no surrogates
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        // A 0xf0 lead needs a second byte of at least 0x90 to rule out overlong forms, and a 0xf4
        // lead one of at most 0x8f so nothing passes U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    // The length is checked before any continuation byte is read, so a sequence cut off by the end
    // of the string is rejected without reading past it.
    if (length == 0 || i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf)
            return 0;
    return length;
}

std::string jsonNumber(double value)
{
    // NaN and infinities are not valid JSON numbers, so they are written as 0; other values get
    // three decimals, e.g. 12.5 becomes 12.500.
    if (!std::isfinite(value))
        return "0";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}
} // namespace

std::string jsonString(const std::string& text)
{
    std::string result = "\"";
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80)
        {
            // A file name need not be UTF-8, but JSON must be: a stray byte becomes U+FFFD.
            const std::size_t length = utf8SequenceLength(text, i);
            result += length ? text.substr(i, length) : std::string("\\ufffd");
            i += length ? length - 1 : 0;
            continue;
        }
        switch (c)
        {
        case '"': result += "\\\""; break;
        case '\\': result += "\\\\"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                result += escaped;
            }
            else
                result += c;
        }
    }
    return result + "\"";
}

std::string reportLine(const InputRecord& record)
{
    std::string outputs = "[";
    for (std::size_t i = 0; i < record.outputs.size(); ++i)
        outputs += (i ? "," : "") + jsonString(record.outputs[i]);
    outputs += "]";
    // The keys always appear in this order; an input with no outputs gets an empty array.
    return "{\"path\":" + jsonString(record.path) + ",\"outcome\":\"" + outcomeName(record.outcome) +
           "\",\"message\":" + jsonString(record.message) + ",\"outputs\":" + outputs +
           ",\"audio_seconds\":" + jsonNumber(record.audioSeconds) +
           ",\"wall_seconds\":" + jsonNumber(record.wallSeconds) + "}";
}

RunReport::RunReport(const std::string& fileIn) : file(fileIn)
{
    stream = std::fopen(file.c_str(), "w");
    if (!stream)
        throw std::runtime_error("cannot write the report " + file + ": " + std::strerror(errno));
}

RunReport::~RunReport()
{
    std::fclose(stream);
}

void RunReport::add(const InputRecord& record)
{
    // The line is built before the lock is taken, so only the write itself is serialised.
    const std::string line = reportLine(record) + "\n";
    const std::lock_guard<std::mutex> lock(mutex);
    // Flushed to the kernel at once: what a killed run finished is in the file.
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0)
        throw std::runtime_error("cannot write the report " + file + ": " + std::strerror(errno));
}
