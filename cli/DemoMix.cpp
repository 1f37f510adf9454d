/*
 * Generates the demo mix one frame at a time: render turns a running frame counter into a time in
 * seconds and sums the voice, bass, drum and pad samples for that time into an interleaved
 * left/right pair. Beat, bar, chord and syllable positions are worked out from that absolute time.
 * The voice, bass and pad oscillators instead accumulate phase in member fields, so pitch changes
 * such as vibrato and chord changes stay continuous. Successive render calls continue from the
 * stored position and phases, so the output for a given rate does not depend on how the frames are
 * split into blocks.
 */
#include "cli/DemoMix.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double beatSeconds = 0.6;       // 100 bpm
constexpr double maxPartialHz = 9000.0;   // keeps every rate's content identical
constexpr int chordRoots[4] = {48, 45, 41, 43};  // C, Am, F, G (MIDI notes), two bars each
constexpr int chordThirds[4] = {4, 3, 4, 4};

struct Vowel
{
    double formants[3];
    double gains[3];
};
constexpr Vowel vowels[5] = {
    {{800, 1150, 2900}, {1.0, 0.6, 0.25}}, {{400, 1600, 2700}, {1.0, 0.5, 0.3}}, {{300, 2300, 3000}, {1.0, 0.4, 0.3}},
    {{450, 800, 2830}, {1.0, 0.7, 0.15}},  {{330, 700, 2530}, {1.0, 0.5, 0.1}}};

// One syllable per beat over an eight-beat phrase: MIDI note, vowel, and whether it is sung at all.
constexpr int melodyNotes[8] = {67, 69, 72, 69, 67, 64, 65, 62};
constexpr int melodyVowels[8] = {0, 1, 3, 2, 0, 4, 1, 3};
// Indexed by beat modulo 16, so over a two-phrase cycle the rests fall on indices 3, 9 and 15.
constexpr bool melodySung[16] = {true, true, true, false, true, true, true, true,
                                 true, false, true, true, true, true, true, false};

double midiToHz(double note)
{
    // Equal temperament around note 69: note 69 gives 440 Hz, note 81 gives 880 Hz, and note 67
    // gives about 392 Hz.
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

/** Soft syllable shape: 30 ms attack, sustain, 80 ms release before the next beat. */
double syllableEnvelope(double inBeat)
{
    // The attack ramps from 0 to 1 over the first 0.03 s. The release stays at 1 until 0.50 s into
    // the beat and reaches 0 at 0.58 s. For example, at 0.54 s the envelope is 0.5.
    const double attack = std::min(1.0, inBeat / 0.03);
    const double release = std::clamp((beatSeconds - 0.02 - inBeat) / 0.08, 0.0, 1.0);
    return attack * release;
}

// Each formant adds its gain divided by 1+d², where d is the distance in bandwidths, and the
// bandwidth widens with the formant frequency: a formant at 800 Hz has a 128 Hz bandwidth, so a
// harmonic 128 Hz away gets half that formant's gain.
double formantGain(const Vowel& vowel, double hz)
{
    double gain = 0.0;
    for (int f = 0; f < 3; ++f)
    {
        const double bandwidth = 80.0 + 0.06 * vowel.formants[f];
        const double d = (hz - vowel.formants[f]) / bandwidth;
        gain += vowel.gains[f] / (1.0 + d * d);
    }
    return gain;
}
} // namespace

DemoMixSynth::DemoMixSynth(double sampleRate) : rate(sampleRate) {}

float DemoMixSynth::voiceSample(double t)
{
    const double beat = t / beatSeconds;
    // For example, t = 1.5 s gives beat 2.5, index 2, 0.3 s into the beat, and syllable 2 (note
    // 72).
    const auto beatIndex = static_cast<long>(beat);
    const double inBeat = (beat - static_cast<double>(beatIndex)) * beatSeconds;
    const int syllable = static_cast<int>(beatIndex % 8);
    const bool sung = melodySung[beatIndex % 16];

    // Vibrato fades in over each syllable, like a held sung note.
    const double vibratoDepth = 0.35 * std::min(1.0, inBeat / 0.25);
    const double note = melodyNotes[syllable] + vibratoDepth * std::sin(2.0 * pi * 5.5 * t);
    const double f0 = midiToHz(note);
    // The phase advances before the rest check, so it keeps running through silent beats. The fmod
    // keeps it within one cycle, so precision does not drift over long renders.
    voicePhase = std::fmod(voicePhase + 2.0 * pi * f0 / rate, 2.0 * pi);
    if (!sung)
        return 0.0f;

    const Vowel& vowel = vowels[melodyVowels[syllable]];
    double sum = 0.0;
    // Harmonics stop below the lower of 9000 Hz and 0.45 times the rate. At 44100 Hz a 392 Hz
    // voice gets 22 harmonics (22 × 392 = 8624), while an 8000 Hz rate limits them to 3600 Hz.
    // Each harmonic is weighted by its formant gain and by 1/√k.
    for (int k = 1; k * f0 < std::min(maxPartialHz, 0.45 * rate); ++k)
        sum += formantGain(vowel, k * f0) / std::sqrt(static_cast<double>(k)) * std::sin(k * voicePhase);
    return static_cast<float>(0.09 * syllableEnvelope(inBeat) * sum);
}

float DemoMixSynth::bassSample(double t)
{
    // The chord changes every eight beats (4.8 s) and cycles through four roots. The bass plays
    // one octave below the root and is re-struck each beat with a 5 ms attack and a 0.35 s
    // exponential decay.
    const int chord = static_cast<int>(t / (8 * beatSeconds)) % 4;
    const double inBeat = std::fmod(t, beatSeconds);
    bassPhase = std::fmod(bassPhase + 2.0 * pi * midiToHz(chordRoots[chord] - 12) / rate, 2.0 * pi);
    const double envelope = std::exp(-inBeat / 0.35) * std::min(1.0, inBeat / 0.005);
    return static_cast<float>(0.22 * envelope * (std::sin(bassPhase) + 0.3 * std::sin(2.0 * bassPhase)));
}

void DemoMixSynth::padSample(double t, float& left, float& right)
{
    const int chord = static_cast<int>(t / (8 * beatSeconds)) % 4;
    // The pad notes are the root an octave up, the third from chordThirds above that, and the
    // fifth (root + 19 semitones).
    const int notes[3] = {chordRoots[chord] + 12, chordRoots[chord] + 12 + chordThirds[chord], chordRoots[chord] + 19};
    const double detune[2] = {-0.06, 0.06}; // semitones; the two channels beat slowly against each other
    double out[2] = {0.0, 0.0};
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < 3; ++n)
        {
            const double f = midiToHz(notes[n] + detune[ch]);
            double& phase = padPhases[ch][n];
            phase = std::fmod(phase + 2.0 * pi * f / rate, 2.0 * pi);
            // Up to six harmonics with 1/k amplitudes, all below maxPartialHz.
            for (int k = 1; k <= 6 && k * f < maxPartialHz; ++k)
                out[ch] += std::sin(k * phase) / k;
        }
    // The swell repeats once per chord (4.8 s) and scales the pad between 0.5 and 1.0.
    const double swell = 0.75 + 0.25 * std::sin(2.0 * pi * t / (8 * beatSeconds));
    left = static_cast<float>(0.035 * swell * out[0]);
    right = static_cast<float>(0.035 * swell * out[1]);
}

float DemoMixSynth::drumSample(double t)
{
    const double inBar = std::fmod(t, 4 * beatSeconds);
    const double inKick = std::fmod(inBar, 2 * beatSeconds); // beats one and three
    const double kickHz = 45.0 + 75.0 * std::exp(-inKick / 0.03);
    // The kick phase is the closed-form integral of the falling kickHz sweep, computed directly
    // from time, so the kick needs no stored phase.
    const double kickPhase = 2.0 * pi * (45.0 * inKick + 75.0 * 0.03 * (1.0 - std::exp(-inKick / 0.03)));
    const double kick = 0.5 * std::exp(-inKick / 0.16) * std::sin(kickPhase) * (kickHz > 0 ? 1.0 : 0.0);

    // Hi-hat on every eighth note: inharmonic partials like a metal plate, very short decay.
    const double inHat = std::fmod(t, beatSeconds / 2);
    static constexpr double hatHz[6] = {3140.0, 4270.0, 5230.0, 6410.0, 7690.0, 8830.0};
    double hat = 0.0;
    for (double hz : hatHz)
        hat += std::sin(2.0 * pi * hz * inHat);
    // The hat has a 1 ms attack and a 35 ms decay, restarting every quarter of a beat.
    hat *= 0.012 * std::exp(-inHat / 0.035) * std::min(1.0, inHat / 0.001);
    return static_cast<float>(kick + hat);
}

void DemoMixSynth::render(float* interleaved, std::size_t frames)
{
    // position persists across calls, which is how a later render call continues the song.
    for (std::size_t i = 0; i < frames; ++i, ++position)
    {
        const double t = static_cast<double>(position) / rate;
        const float voice = voiceSample(t);
        const float bass = bassSample(t);
        const float drums = drumSample(t);
        float padLeft = 0.0f;
        float padRight = 0.0f;
        padSample(t, padLeft, padRight);
        interleaved[2 * i] = voice + bass + drums + padLeft;
        // Voice and bass are equal in both channels and so stay centred; the drums are slightly
        // lower on the right, and the pad supplies the stereo difference.
        interleaved[2 * i + 1] = voice + bass + 0.9f * drums + padRight;
    }
}
