#pragma once

#include "tests/support/BoundedHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

/**
 * A fixture whose tests share one JUCE message thread, one copy of the built bundle
 * (MARLUNE_VST3_BUNDLE) and one BoundedHost on it: the bundle is scanned once per suite, as a DAW
 * scans once per session. A derived fixture's SetUpTestSuite calls startHost.
 */
class SharedHostTest : public ::testing::Test
{
protected:
    static void startHost(std::chrono::seconds processingDeadline)
    {
        app = std::make_unique<JuceTestApp>();
        copy = std::make_unique<TemporaryBundleCopy>(juce::File(MARLUNE_VST3_BUNDLE));
        host = std::make_unique<BoundedHost>(*app, copy->bundle(), processingDeadline);
    }

    static void TearDownTestSuite()
    {
        host.reset();
        copy.reset();
        app.reset();
    }

    static inline std::unique_ptr<JuceTestApp> app;
    static inline std::unique_ptr<TemporaryBundleCopy> copy;
    static inline std::unique_ptr<BoundedHost> host;
};
