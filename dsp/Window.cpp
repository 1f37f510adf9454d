#include "dsp/Window.h"

#include <cmath>
#include <iostream>
#include <numbers>

namespace {

// A raised-cosine window with the symmetric denominator N - 1, evaluated in
// double precision. N = 1 would divide by zero; we return the single peak 1.
std::vector<float> symmetricCosineWindow(int N, double a0, double a1)
{
    std::vector<float> w(static_cast<std::size_t>(N)); // negative N: length_error
    if (N == 1)
    {
        w[0] = 1.0f;
        return w;
    }
    const double denominator = double(N - 1);
    for (int n = 0; n < N; ++n)
        w[std::size_t(n)] = float(a0 - a1 * std::cos(2.0 * std::numbers::pi * double(n) / denominator));
    return w;
}

} // namespace

std::vector<float> hannWindow(int N)
{
    return symmetricCosineWindow(N, 0.5, 0.5);
}

std::vector<float> hammingWindow(int N)
{
    return symmetricCosineWindow(N, 0.54, 0.46);
}

std::vector<float> blackmanWindow(int N)
{
    std::vector<float> w(static_cast<std::size_t>(N));
    // Deliberately single precision throughout: the trained network saw exactly
    // these values, so the rounding (w[0] slightly below zero, a peak just under
    // one) is part of the contract.
    const float c = float(2.0 * std::numbers::pi / double(float(N)));
    const float c2 = c + c;
    for (int n = 0; n < N; ++n)
    {
        const float fn = float(n);
        w[std::size_t(n)] = (std::cos(c * fn) * -0.5f + 0.42f) + std::cos(c2 * fn) * 0.08f;
    }
    return w;
}

std::vector<float> getWindow(WindowType type, int N)
{
    switch (type)
    {
    case WindowType::Hann: return hannWindow(N);
    case WindowType::Hamming: return hammingWindow(N);
    case WindowType::Blackman: return blackmanWindow(N);
    }
    std::cerr << "Unknown window type: " << static_cast<int>(type) << std::endl;
    return {};
}
