# cmake -DIN=manifest.toml -DOUT=file.cpp -P embed_manifest.cmake
# The manifest text as EMBEDDED_MANIFEST, byte for byte.
file(READ ${IN} text HEX)
string(LENGTH "${text}" hex_len)
math(EXPR len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${text}")
file(WRITE ${OUT}.tmp
"// Generated from ${IN}.\n#include \"sandbox/manifest.hpp\"\nnamespace ferrowlight_sandbox {\nnamespace {\nconst char kText[] = {${bytes} 0};\n}\nconst std::string_view EMBEDDED_MANIFEST{kText, ${len}};\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
