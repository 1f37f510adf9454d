#pragma once

#include "inference/ModelConfig.h"

#include <cstddef>

/** How far behind the input the plug-in plays, chosen by the user. */
enum class LatencyMode
{
    Standard = 0, ///< the first whole segment's worth, about 6 s
    Low = 1,      ///< the same network grid, as early as it keeps real time: the same stems, sooner
    Lowest = 2    ///< a four times finer grid: four times the network runs, under a second
};

/** A real-time stream's network grid and the latency it plays at, in host samples. */
struct StreamTiming
{
    std::size_t framesPerRun;
    std::size_t latency;
};

/** Network runs in the Lowest mode: one per this many new frames. */
inline constexpr std::size_t lowestFramesPerRun = 16;

/** Time allowed on top of the earliest possible latency for a network run and the host's blocks. */
inline constexpr double realtimeMarginSeconds = 0.4;

/** Host samples of input after which every stem sample before them can be out of an engine on a grid
    of framesPerRun: a run's new frames, the frame it holds back, the window, and the resamplers. */
std::size_t earliestLatency(double hostSampleRate, const ModelConfig& config, std::size_t framesPerRun);

/** The grid and latency of a mode at a host rate. */
StreamTiming streamTiming(LatencyMode mode, double hostSampleRate, const ModelConfig& config);
