# Writes a C++ source holding the bytes of INPUT as `extern "C" const unsigned char NAME[]` and its
# length as `NAME_size`. Included by ui/CMakeLists.txt with INPUT, OUTPUT and NAME set.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <cstdint>

extern \"C\" {
extern const unsigned char ${NAME}[];
extern const std::uint64_t ${NAME}_size;
const unsigned char ${NAME}[] = {
    ${bytes}
};
const std::uint64_t ${NAME}_size = ${byteCount};
}
")
# Only a changed content touches the output, so reconfiguring does not force a rebuild.
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
