#pragma once

#include <xtensor/xarray.hpp>

#include <cstddef>
#include <functional>
#include <vector>

// Comparisons of stereo signals, whatever holds them: an xt::xarray {2, n} or (through
// JuceBuffers.h) a juce::AudioBuffer. Each signal is seen through a SampleAt.

/** Sample t of channel c of a stereo signal. */
using SampleAt = std::function<float(std::size_t c, std::size_t t)>;

/** The samples of an xarray {2, n}; it must outlive the result. */
SampleAt sampleOf(const xt::xarray<float>& signal);

/** Whether both channels are exactly 0 over [from, to). */
bool isSilent(const SampleAt& signal, std::size_t from, std::size_t to);

/** Whether a equals b exactly over [from, to) in both channels (NaN equals nothing). */
bool identical(const SampleAt& a, const SampleAt& b, std::size_t from, std::size_t to);

/** Largest |a - b| over both channels and [from, to); infinity where the difference is not finite. */
float largestDifference(const SampleAt& a, const SampleAt& b, std::size_t from, std::size_t to);

/** The first t in [from, to) where either channel is not finite, or to when all are. */
std::size_t firstNonFinite(const SampleAt& signal, std::size_t from, std::size_t to);

/** Root-mean-square of both channels over [from, to). */
double rms(const SampleAt& signal, std::size_t from, std::size_t to);

/** Root-mean-square of a - b over both channels and [from, to). */
double rmsDifference(const SampleAt& a, const SampleAt& b, std::size_t from, std::size_t to);

/**
 * count block sizes for a run through a processor, drawn uniformly from [smallest, largest] with
 * seed, except that the block at firstEmpty and every emptyEvery-th after it is empty: hosts do
 * send empty blocks.
 */
std::vector<int> randomBlockSizes(unsigned seed, int smallest, int largest, std::size_t count, std::size_t firstEmpty,
                                  std::size_t emptyEvery);
