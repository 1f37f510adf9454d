# MARLUNE_SANITIZE=address (with undefined) or thread instruments every target of the build tree.
set(MARLUNE_SANITIZE "" CACHE STRING "Sanitizer build: address (with undefined), thread or empty")
set_property(CACHE MARLUNE_SANITIZE PROPERTY STRINGS "" address thread)

if(MARLUNE_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(MARLUNE_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT MARLUNE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "MARLUNE_SANITIZE must be address, thread or empty, not '${MARLUNE_SANITIZE}'")
endif()
