# cmake -DTTL=<bundle>/dsp.ttl -P lv2-unknown-maintainer.cmake
# JUCE's LV2 client always names the maintainer's homepage and e-mail. We publish neither, and an
# empty IRI (<>) is a relative reference that a Turtle reader resolves to the .ttl file's own
# address, so a host would show a local file as the author's homepage and e-mail. Those statements
# are dropped; the maintainer keeps its name. (Turtle allows the ";" then left before "]".)
if(NOT EXISTS "${TTL}")
    message(FATAL_ERROR "no LV2 description at '${TTL}'")
endif()
file(READ "${TTL}" text)
string(REGEX REPLACE "[ \t]*foaf:(homepage|mbox)[ \t]+<>[ \t]*;[ \t]*\n" "" text "${text}")
if(text MATCHES "<>")
    message(FATAL_ERROR "'${TTL}' still names an empty IRI")
endif()
file(WRITE "${TTL}" "${text}")
