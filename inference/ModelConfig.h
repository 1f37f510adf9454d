#pragma once

#include "inference/IInference.h"

#include <cstddef>
#include <string>

/** Sizes of the separation network's STFT and the rate it runs at. */
struct ModelConfig
{
    std::size_t fftSize;
    std::size_t hopSize;
    std::size_t segmentFrames;
    std::size_t sampleRate;
};

/** The configuration the shipped separator network was trained with. */
inline constexpr ModelConfig separatorModelConfig{4096, 1024, 256, 44100};

/** The keys under which an exported model records the framing it was trained with (ONNX metadata). */
inline const std::string framingKeyFftSize = "marlune_fft_size";
inline const std::string framingKeyHopSize = "marlune_hop_size";
inline const std::string framingKeySegmentFrames = "marlune_segment_frames";
inline const std::string framingKeySampleRate = "marlune_sample_rate";

/** Stereo: the network sees a real and an imaginary plane per channel. */
inline constexpr std::size_t separatorChannels = 2;

/** The network tensor: (1, real/imaginary planes of both channels, frames per segment, bins). */
inline constexpr Shape separatorShape(const ModelConfig& config)
{
    return Shape{{1, 2 * separatorChannels, config.segmentFrames, config.fftSize / 2}};
}

/** Most new frames one network run can take: the segment shares two frames with the previous run
    and holds its newest one back. */
inline constexpr std::size_t maxFramesPerRun(const ModelConfig& config)
{
    return config.segmentFrames - 3;
}

/** Network stride of the real-time engine: about 1.4 s of audio per run, so a run's cost is spread
    evenly and the output runs far ahead of the reported latency. */
inline constexpr std::size_t realtimeFramesPerRun = 60;

/** Network stride of offline separation: every run takes as many new frames as the segment allows. */
inline constexpr std::size_t offlineFramesPerRun = maxFramesPerRun(separatorModelConfig);
