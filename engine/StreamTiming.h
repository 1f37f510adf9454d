#pragma once

#include "inference/ModelConfig.h"

#include <cstddef>

/** How far behind the input the plug-in plays, chosen by the user. */
enum class LatencyMode
{
    Standard = 0, ///< the first whole segment's worth, about 6 s
    Low = 1,      ///< the same network grid, as early as it keeps real time: the same stems, sooner
    Live = 2      ///< the same network on a short segment and a fine grid, about a third of a second
};

/** Spectrum frames the network sees per run in Live, and the new frames each run takes (one run every
    0.14 s of audio): of the short segments and grids that kept the vocals within 0.1 dB of Standard's,
    the one that takes the least of a core (model card). A run costs about a sixth of a full one. */
inline constexpr std::size_t liveSegmentFrames = 48;
inline constexpr std::size_t liveFramesPerRun = 6;

/** A real-time stream's framing, its network grid and the latency it plays at, in host samples. */
struct StreamTiming
{
    ModelConfig framing;
    std::size_t framesPerRun;
    std::size_t latency;
};

/** Time allowed on top of the earliest possible latency for a network run, the host's blocks and a
    machine busy elsewhere: with 0.4 s the stems came late when the other of two cores was busy. */
inline constexpr double realtimeMarginSeconds = 0.6;

/** The same allowance in Live, where one run takes about 25 ms instead of 150 ms and covers 0.14 s;
    with 0.09 s a 64-frame run every 8 frames once came late on an idle machine. */
inline constexpr double liveMarginSeconds = 0.12;

/** The framing a mode runs the network with: the standard one, or its short segment in Live. */
ModelConfig framingOf(LatencyMode mode, const ModelConfig& standard);

/** Host samples of input after which every stem sample before them can be out of an engine on a grid
    of framesPerRun: a run's new frames, the frame it holds back, the window, and the resamplers. */
std::size_t earliestLatency(double hostSampleRate, const ModelConfig& config, std::size_t framesPerRun);

/** The framing, grid and latency of a mode at a host rate. */
StreamTiming streamTiming(LatencyMode mode, double hostSampleRate, const ModelConfig& config);
