#pragma once

#include "inference/ModelConfig.h"

#include <cstddef>

/** How far behind the input the plug-in plays, chosen by the user. */
enum class LatencyMode
{
    Standard = 0, ///< the first whole segment's worth, about 6 s
    Low = 1       ///< the same network grid, as early as it keeps real time: the same stems, sooner
};

/** A real-time stream's network grid and the latency it plays at, in host samples. */
struct StreamTiming
{
    std::size_t framesPerRun;
    std::size_t latency;
};

/** Time allowed on top of the earliest possible latency for a network run, the host's blocks and a
    machine busy elsewhere: with 0.4 s the stems came late when the other of two cores was busy. */
inline constexpr double realtimeMarginSeconds = 0.6;

/** Host samples of input after which every stem sample before them can be out of an engine on a grid
    of framesPerRun: a run's new frames, the frame it holds back, the window, and the resamplers. */
std::size_t earliestLatency(double hostSampleRate, const ModelConfig& config, std::size_t framesPerRun);

/** The grid and latency of a mode at a host rate. */
StreamTiming streamTiming(LatencyMode mode, double hostSampleRate, const ModelConfig& config);
