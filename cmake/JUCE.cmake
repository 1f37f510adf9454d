# JUCE 8.0.6 as staged by scripts/bootstrap.sh: modules and CMake helpers from Debian trixie's
# juce-modules-source{,-data} 8.0.6+ds-2, juceaide from Debian bookworm's 7.0.5 (it runs on this
# glibc; JUCE 8 on Linux calls it only for binary data and JuceHeader). Debian's VST3/LV2 helper
# imports are left out, so JUCE builds juce_vst3_helper from source.
set(_juce_root "${MARLUNE_DEPS_DIR}/juce-8.0.6")
if(NOT TARGET juce::juceaide)
    add_executable(juce::juceaide IMPORTED GLOBAL)
    set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION "${_juce_root}/bin/juceaide")
endif()
set(JUCE_MODULES_DIR "${_juce_root}/modules" CACHE INTERNAL "The path to JUCE modules")
include("${_juce_root}/cmake/JUCEModuleSupport.cmake")
include("${_juce_root}/cmake/JUCEUtils.cmake")
file(GLOB _juce_modules LIST_DIRECTORIES true RELATIVE "${JUCE_MODULES_DIR}" "${JUCE_MODULES_DIR}/juce_*")
foreach(_juce_module IN LISTS _juce_modules)
    if(NOT TARGET ${_juce_module})
        juce_add_module("${JUCE_MODULES_DIR}/${_juce_module}" ALIAS_NAMESPACE juce)
    endif()
endforeach()
unset(_juce_modules)
unset(_juce_root)
