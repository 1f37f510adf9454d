# Our warning set as an interface target: link it privately to every target of ours.
# -Warray-bounds stays off: xtensor 0.24 with g++ 12 trips it falsely inside xstorage.hpp.
add_library(marlune_warnings INTERFACE)
target_compile_options(marlune_warnings INTERFACE -Wall -Wextra -Wno-array-bounds)
