/*
 * Tests the keyed byte scrambling of the embedded model and the resource built on it. Applying the
 * key to zero bytes must yield the key characters cycling every 30 positions, and a second
 * application must restore the bytes. descrambleModel must reproduce the build's model file
 * exactly, while the stored bytes must differ from it. The result must load at the full segment
 * shape and give finite output for random input.
 */
#include "inference/ModelResource.h"
#include "inference/ModelConfig.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelScramble.h"

namespace
{
// Thirty characters, the length checked against modelKeyLength below. No case here depends on
// anything but that length and its characters being non-zero.
const std::string testKey = "Kf8#Qz1!Wm4@Rt7$Yp0%Uc3^Hb6&Ln";
}

TEST(ModelScramble, ByteIUsesKeyPositionIModulo30)
{
    ASSERT_EQ(testKey.size(), modelKeyLength);
    // 27157612 = 905253 * 30 + 22: the size of the shipped network, ending in a partial key cycle.
    for (const std::size_t size : {std::size_t{1}, std::size_t{29}, std::size_t{30}, std::size_t{31}, std::size_t{30 * 3 + 22}, std::size_t{27157612}})
    {
        std::vector<std::uint8_t> zeros(size, 0);
        applyModelKey(zeros, testKey);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i)
            wrong += zeros[i] != static_cast<std::uint8_t>(testKey[i % 30]);
        EXPECT_EQ(wrong, 0u) << "size " << size;
        EXPECT_EQ(zeros.back(), static_cast<std::uint8_t>(testKey[(size - 1) % 30])) << "size " << size;
    }
    // Spot checks on the full size: index 29 ends the first cycle, 30 wraps to key position 0, and
    // 27157611 mod 30 = 21.
    std::vector<std::uint8_t> partial(27157612, 0);
    applyModelKey(partial, testKey);
    EXPECT_EQ(partial[29], static_cast<std::uint8_t>(testKey[29]));
    EXPECT_EQ(partial[30], static_cast<std::uint8_t>(testKey[0]));
    EXPECT_EQ(partial[27157611], static_cast<std::uint8_t>(testKey[21]));
}

TEST(ModelScramble, ScramblingTwiceRestoresTheBytes)
{
    std::mt19937 generator(11);
    // 30022 seeded random bytes, ending in a partial cycle of 22.
    std::vector<std::uint8_t> original(30 * 1000 + 22);
    std::generate(original.begin(), original.end(), [&] { return static_cast<std::uint8_t>(generator()); });

    auto bytes = original;
    applyModelKey(bytes, testKey);
    std::size_t unchanged = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        unchanged += bytes[i] == original[i];
    EXPECT_EQ(unchanged, 0u) << "every key character is non-zero, so every byte must change";
    applyModelKey(bytes, testKey);
    EXPECT_EQ(bytes, original);
}

// An empty key is rejected with invalid_argument rather than applied.
TEST(ModelScramble, EmptyKeyIsRejected)
{
    std::vector<std::uint8_t> bytes(4, 1);
    EXPECT_THROW(applyModelKey(bytes, ""), std::invalid_argument);
}

TEST(ModelResource, DescramblesToTheModelFileOfTheBuild)
{
    const std::string file = readFile(MARLUNE_MODEL_FILE);
    ASSERT_FALSE(file.empty());
    const auto plain = descrambleModel();

    ASSERT_EQ(plain.size(), separator_model_size);
    EXPECT_EQ(plain, std::vector<std::uint8_t>(file.begin(), file.end()));
    const std::size_t sameAsStored = std::equal(plain.begin(), plain.end(), separator_model) ? 1 : 0;
    EXPECT_EQ(sameAsStored, 0u) << "the embedded bytes must be scrambled";
}

TEST(ModelResource, EmbeddedModelMeetsTheNetworkContract)
{
    const auto plain = descrambleModel();
    const Shape segment = separatorShape(separatorModelConfig);
    // Fixed float dimensions with 1x4x256x2048 elements in and out, loadable on the CPU provider.
    const auto inference = InferenceONNX::create(plain.data(), plain.size(), "", segment);

    std::mt19937 generator(5);
    std::normal_distribution<float> spectrum(0.0f, 20.0f);
    std::vector<float> input(segment.elementCount());
    std::generate(input.begin(), input.end(), [&] { return spectrum(generator); });
    // NaN prefill means any element the run leaves unwritten fails the isfinite check.
    std::vector<float> output(input.size(), std::nanf(""));
    ASSERT_TRUE(inference->run(input.data(), output.data(), segment));
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float v) { return std::isfinite(v); }));
}
