# marlune_embed_file(<input> <output source> <symbol>) writes, at configure time, a C++ source that
# holds the bytes of <input> as `extern "C" const unsigned char <symbol>[]` and their count as
# `<symbol>_size`, and re-runs the configure step when <input> changes. (The separator model is
# embedded differently, scrambled at build time: resources/CMakeLists.txt.)
function(marlune_embed_file INPUT OUTPUT NAME)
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
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${INPUT}")
endfunction()
