#include "inference/ModelResource.h"

#include <string>

#include "inference/ModelScramble.h"

// Defined in the generated resource source next to the model bytes.
extern const char modelKey[modelKeyLength];

std::vector<std::uint8_t> descrambleModel()
{
    const std::string key(modelKey, modelKeyLength);
    std::vector<std::uint8_t> plain(separator_model, separator_model + separator_model_size);
    applyModelKey(plain, key);
    return plain;
}
