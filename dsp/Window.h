#pragma once

#include <vector>

/** Analysis/synthesis window shapes; the integer values are part of the interface. */
enum class WindowType : int
{
    Hann = 0,     ///< symmetric Hann
    Hamming = 1,  ///< symmetric Hamming
    Blackman = 2, ///< periodic Blackman
};

/** Window of N values of the given type; an unknown type prints a message on
 *  stderr and yields an empty vector. Negative N throws std::length_error. */
std::vector<float> getWindow(WindowType type, int N);

/** Symmetric Hann window, 0.5 - 0.5 cos(2 pi n / (N - 1)). */
std::vector<float> hannWindow(int N);

/** Symmetric Hamming window, 0.54 - 0.46 cos(2 pi n / (N - 1)). */
std::vector<float> hammingWindow(int N);

/** Periodic Blackman window (denominator N), evaluated in single precision. */
std::vector<float> blackmanWindow(int N);
