#pragma once

#include <cstdint>

/** Four tensor dimension sizes, outermost first. */
struct Shape
{
    std::uint64_t dims[4];

    /** Product of the four dimensions. */
    std::uint64_t elementCount() const { return dims[0] * dims[1] * dims[2] * dims[3]; }
};

/** Runs the separation network once over caller-owned float buffers. */
class IInference
{
public:
    virtual ~IInference() = default;

    /** Reads shape.elementCount() floats from input and writes the network's answer into output.
        Returns false only when the inference failed outright. */
    virtual bool run(const float* input, float* output, const Shape& shape) = 0;
};
