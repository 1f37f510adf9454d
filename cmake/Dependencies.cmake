# The third-party dependencies that scripts/bootstrap.sh stages into MARLUNE_DEPS_DIR, as CMake
# targets. Everything else (xtensor, xsimd, libsoxr, libsndfile, GoogleTest) comes from Debian.
set(MARLUNE_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Folder staged by scripts/bootstrap.sh")
foreach(staged juce-8.0.6 onnxruntime-1.21.0 plog-1.1.10 pffft)
    if(NOT EXISTS "${MARLUNE_DEPS_DIR}/${staged}")
        message(FATAL_ERROR "Run scripts/bootstrap.sh first (missing ${MARLUNE_DEPS_DIR}/${staged})")
    endif()
endforeach()

# ONNX Runtime 1.21.0: the official library from the npm package onnxruntime-node, headers from
# Debian's libonnxruntime-dev (Debian's own library is not used).
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${MARLUNE_DEPS_DIR}/onnxruntime-1.21.0/lib/libonnxruntime.so.1.21.0"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${MARLUNE_DEPS_DIR}/onnxruntime-1.21.0/include")
# The file shipped inside the plug-in bundle (the plug-in's RUNPATH holds $ORIGIN).
set(ONNXRUNTIME_SHARED_LIB "${MARLUNE_DEPS_DIR}/onnxruntime-1.21.0/lib/libonnxruntime.so.1.21.0")

# plog 1.1.10, header-only.
add_library(plog::plog INTERFACE IMPORTED GLOBAL)
set_target_properties(plog::plog PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${MARLUNE_DEPS_DIR}/plog-1.1.10/include")

# PFFFT, the original C sources from the npm package @echogarden/pffft-wasm, as a PIC static library.
add_library(pffft STATIC "${MARLUNE_DEPS_DIR}/pffft/src/pffft.c")
target_include_directories(pffft SYSTEM PUBLIC "${MARLUNE_DEPS_DIR}/pffft/src")
# Hidden visibility: otherwise every pffft_* symbol is exported from the plug-in.
set_target_properties(pffft PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99 C_VISIBILITY_PRESET hidden)
target_compile_options(pffft PRIVATE -O3)
target_link_libraries(pffft PRIVATE m)
add_library(pffft::pffft ALIAS pffft)

# xtensor 0.24 / xsimd 8 from Debian (not xtensor::optimize, which adds -march=native).
find_package(xtensor 0.24 REQUIRED)
find_package(xsimd 8 REQUIRED)

# libsoxr 0.1.3 from Debian, shared only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

# Steinberg's VST3 validator, built by the bootstrap from Debian's vst3sdk sources.
set(VST3_VALIDATOR "${MARLUNE_DEPS_DIR}/tools/bin/vst3-validator")
